#include "os/ProcessLauncher.h"

#include <windows.h>

#include <string>
#include <vector>

namespace sys {

namespace {

// Closes a kernel handle when it goes out of scope.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void reset(HANDLE h = nullptr)
    {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(h_);
        h_ = h;
    }
    HANDLE get() const { return h_; }
    HANDLE* out() { return &h_; }

private:
    HANDLE h_ = nullptr;
};

class Library {
public:
    explicit Library(const char* name) : module_(::LoadLibraryA(name)) {}
    ~Library()
    {
        if (module_ != nullptr)
            ::FreeLibrary(module_);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    HMODULE get() const { return module_; }

private:
    HMODULE module_;
};

using CreateProcessWithTokenWFunc = BOOL(WINAPI*)(HANDLE, DWORD, LPCWSTR, LPWSTR, DWORD, LPVOID, LPCWSTR,
                                                  LPSTARTUPINFOW, LPPROCESS_INFORMATION);

bool fail(LaunchFailure& failure, const char* call, DWORD error)
{
    failure = {call, static_cast<long>(error)};
    return false;
}

void waitFor(HANDLE process, const std::function<void()>& pump)
{
    if (pump)
        pump();
    while (::WaitForSingleObject(process, 100) == WAIT_TIMEOUT) {
        if (pump)
            pump();
    }
}

std::wstring widen(const std::string& text)
{
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, nullptr, 0);
    std::wstring wide(n > 0 ? static_cast<std::size_t>(n) : 1, L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_ACP, 0, text.c_str(), -1, wide.data(), n);
    return wide;
}

bool startOrdinary(std::vector<char>& commandLine, WORD showState, const std::function<void()>& pump,
                   LaunchFailure& failure)
{
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = showState;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_NEW_CONSOLE | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si, &pi))
        return fail(failure, "CreateProcess()", ::GetLastError());
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    waitFor(process.get(), pump);
    return true;
}

bool startUnelevated(std::vector<char>& commandLine, WORD showState, const std::function<void()>& pump,
                     LaunchFailure& failure)
{
    {
        Handle own;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, own.out()))
            return fail(failure, "OpenProcessToken()", ::GetLastError());
        TOKEN_PRIVILEGES privileges{};
        privileges.PrivilegeCount = 1;
        privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        ::LookupPrivilegeValueW(nullptr, L"SeIncreaseQuotaPrivilege", &privileges.Privileges[0].Luid);
        ::AdjustTokenPrivileges(own.get(), FALSE, &privileges, 0, nullptr, nullptr);
        const DWORD error = ::GetLastError();
        if (error != 0)
            return fail(failure, "AdjustTokenPrivileges()", error);
    }
    const HWND shell = ::FindWindowA("Progman", nullptr);
    if (shell == nullptr)
        return fail(failure, "FindWindow('Progman', nil)", ::GetLastError());
    DWORD shellProcessId = 0;
    ::GetWindowThreadProcessId(shell, &shellProcessId);
    if (shellProcessId == 0)
        return fail(failure, "GetWindowThreadProcessId()", ::GetLastError());
    Handle shellProcess(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, shellProcessId));
    if (shellProcess.get() == nullptr)
        return fail(failure, "OpenProcess(PROCESS_QUERY_INFORMATION)", ::GetLastError());
    Handle shellToken;
    if (!::OpenProcessToken(shellProcess.get(), TOKEN_DUPLICATE, shellToken.out()))
        return fail(failure, "OpenProcessToken(TOKEN_DUPLICATE)", ::GetLastError());
    Handle primary;
    const DWORD access =
        TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID;
    if (!::DuplicateTokenEx(shellToken.get(), access, nullptr, SecurityImpersonation, TokenPrimary, primary.out()))
        return fail(failure, "DuplicateTokenEx()", ::GetLastError());
    Library advapi("Advapi32.dll");
    if (reinterpret_cast<UINT_PTR>(advapi.get()) <= 31)
        return fail(failure, "LoadLibrary('Advapi32.dll')", ::GetLastError());
    const auto createWithToken = reinterpret_cast<CreateProcessWithTokenWFunc>(
        reinterpret_cast<void*>(::GetProcAddress(advapi.get(), "CreateProcessWithTokenW")));
    if (createWithToken == nullptr)
        return fail(failure, "GetProcAddress('CreateProcessWithTokenW')", ::GetLastError());

    std::wstring wideCommand = widen(commandLine.data());
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = showState;
    PROCESS_INFORMATION pi{};
    if (!createWithToken(primary.get(), LOGON_WITH_PROFILE, nullptr, wideCommand.data(), 0, nullptr, nullptr, &si, &pi))
        return fail(failure, "CreateProcessWithTokenWFuncPtr()", ::GetLastError());
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    waitFor(process.get(), pump);
    return true;
}

} // namespace

bool runAndWait(const LaunchRequest& request, const std::function<void()>& pump, LaunchFailure& failure)
{
    // 512 characters and a terminating zero, as the callers keep to.
    std::vector<char> commandLine(513, '\0');
    request.commandLine.copy(commandLine.data(), 512);
    const WORD showState = static_cast<WORD>(request.showState);
    return request.unelevated ? startUnelevated(commandLine, showState, pump, failure)
                              : startOrdinary(commandLine, showState, pump, failure);
}

} // namespace sys

/*
 * Starts a program and blocks until it exits, using either this process's own token or a primary
 * token duplicated from the desktop shell's process. Each start creates the process suspended and
 * hands its pid and creation time to an optional recordStart callback. The main thread resumes
 * only once that callback agrees; a refusal terminates the process. While waiting, a pump callback
 * runs about every 100 ms. Failures land in LaunchFailure as the failing call's name and its error
 * code. A pid plus creation time later identifies the same process in processRunning and
 * waitForProcessEnd.
 */
#include "os/ProcessLauncher.h"

#include "os/CommandLine.h"

#include "Win32Handles.h"
#include "WideText.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <string>
#include <vector>

namespace sys {

namespace {

using Handle = win32::UniqueHandle;
using Library = win32::UniqueLibrary;

using CreateProcessWithTokenWFunc = BOOL(WINAPI*)(HANDLE, DWORD, LPCWSTR, LPWSTR, DWORD, LPVOID, LPCWSTR,
                                                  LPSTARTUPINFOW, LPPROCESS_INFORMATION);

// Records the failing call and error with an empty message and returns false, so callers can write
// return fail(...).
bool fail(LaunchFailure& failure, const char* call, DWORD error)
{
    failure = {call, static_cast<long>(error), {}};
    return false;
}

// Runs the pump once before waiting, then again after each 100 ms timeout. It stops when the
// handle signals or the wait fails.
void waitFor(HANDLE process, const std::function<void()>& pump)
{
    if (pump)
        pump();
    while (::WaitForSingleObject(process, 100) == WAIT_TIMEOUT) {
        if (pump)
            pump();
    }
}

using RecordStart = std::function<bool(const StartedProcess&)>;

// Returns the creation time as raw FILETIME ticks of 100 ns. It returns 0 when the times cannot be
// read.
unsigned long long creationTime(HANDLE process)
{
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user))
        return 0;
    return (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// The process was created suspended: it runs only once its start is recorded.
bool resumeRecorded(const PROCESS_INFORMATION& pi, const RecordStart& recordStart, LaunchFailure& failure)
{
    // Without a callback the process simply resumes. A false return kills the still-suspended
    // process with exit code 1 before its main thread ever runs.
    if (recordStart && !recordStart({static_cast<long>(pi.dwProcessId), creationTime(pi.hProcess)})) {
        ::TerminateProcess(pi.hProcess, 1);
        fail(failure, "recording the start", ERROR_WRITE_FAULT);
        failure.message = "ERROR: The installer's start could not be recorded; it was not started";
        return false;
    }
    ::ResumeThread(pi.hThread);
    return true;
}

bool startOrdinary(const std::wstring& program, std::wstring& commandLine, WORD showState,
                   const std::function<void()>& pump, const RecordStart& recordStart, LaunchFailure& failure)
{
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = showState;
    PROCESS_INFORMATION pi{};
    // CREATE_SUSPENDED is what lets resumeRecorded record the start before the program runs. The
    // command line buffer must be writable, which is why the wstring is non-const.
    if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                          CREATE_NEW_CONSOLE | CREATE_SUSPENDED | NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si, &pi))
        return fail(failure, "CreateProcess()", ::GetLastError());
    // The handles are owned here so they close on every return path, including a refused start.
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    if (!resumeRecorded(pi, recordStart, failure))
        return false;
    waitFor(process.get(), pump);
    return true;
}

bool startUnelevated(const std::wstring& program, std::wstring& commandLine, WORD showState,
                     const std::function<void()>& pump, const RecordStart& recordStart, LaunchFailure& failure)
{
    {
        // SeIncreaseQuotaPrivilege is enabled on this process's token first. AdjustTokenPrivileges
        // can succeed without assigning the privilege, so the last error is checked instead of its
        // result.
        Handle own;
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, own.receive()))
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
    win32::ShellStep step = win32::ShellStep::None;
    DWORD error = 0;
    // Each ShellStep names where the search for the shell's process token stopped; None means a
    // token was obtained.
    const Handle shellToken = win32::openShellToken(PROCESS_QUERY_INFORMATION, TOKEN_DUPLICATE, step, error);
    switch (step) {
    case win32::ShellStep::None:
        break;
    case win32::ShellStep::FindWindow:
        return fail(failure, "FindWindow('Progman', nil)", error);
    case win32::ShellStep::ProcessId:
        return fail(failure, "GetWindowThreadProcessId()", error);
    case win32::ShellStep::OpenProcess:
        return fail(failure, "OpenProcess(PROCESS_QUERY_INFORMATION)", error);
    case win32::ShellStep::OpenToken:
        return fail(failure, "OpenProcessToken(TOKEN_DUPLICATE)", error);
    }
    Handle primary;
    const DWORD access =
        TOKEN_ASSIGN_PRIMARY | TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID;
    // CreateProcessWithTokenW needs a primary token, so the shell's token is duplicated as one
    // with the rights to assign and adjust it.
    if (!::DuplicateTokenEx(shellToken.get(), access, nullptr, SecurityImpersonation, TokenPrimary, primary.receive()))
        return fail(failure, "DuplicateTokenEx()", ::GetLastError());
    Library advapi("Advapi32.dll");
    if (!advapi)
        return fail(failure, "LoadLibrary('Advapi32.dll')", ::GetLastError());
    // The function is resolved at run time through advapi, which stays loaded until the call below
    // has returned.
    const auto createWithToken = advapi.function<CreateProcessWithTokenWFunc>("CreateProcessWithTokenW");
    if (createWithToken == nullptr)
        return fail(failure, "GetProcAddress('CreateProcessWithTokenW')", ::GetLastError());

    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = showState;
    PROCESS_INFORMATION pi{};
    // LOGON_WITH_PROFILE loads the desktop user's profile, so the program sees that user's
    // registry hive.
    if (!createWithToken(primary.get(), LOGON_WITH_PROFILE, program.c_str(), commandLine.data(), CREATE_SUSPENDED,
                         nullptr, nullptr, &si, &pi))
        return fail(failure, "CreateProcessWithTokenWFuncPtr()", ::GetLastError());
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    if (!resumeRecorded(pi, recordStart, failure))
        return false;
    waitFor(process.get(), pump);
    return true;
}

} // namespace

// True when the shell window exists and its owning process id can be found; the process itself is
// not opened.
bool desktopUserKnown()
{
    const HWND shell = ::FindWindowA("Progman", nullptr);
    if (shell == nullptr)
        return false;
    DWORD shellProcessId = 0;
    ::GetWindowThreadProcessId(shell, &shellProcessId);
    return shellProcessId != 0;
}

bool runAndWait(const LaunchRequest& request, const std::function<void()>& pump, LaunchFailure& failure)
{
    failure = {};
    if (request.program.find('"') != std::string::npos)
        return fail(failure, "CreateProcess()", ERROR_INVALID_NAME);
    // The command line is built, never cut: one that does not fit is refused.
    const std::wstring program = win32::wide(request.program).c_str();
    std::wstring commandLine = win32::wide(joinCommandLine(request.program, request.arguments)).c_str();
    if (commandLine.size() > MaxCommandLineCharacters)
        return fail(failure, "CreateProcess()", static_cast<DWORD>(CommandLineTooLongError));

    // The file stays open, not writable for others, from the check until
    // the program has been started.
    int descriptor = -1;
    if (request.verify) {
        // _SH_DENYWR denies other writers, and _O_NOINHERIT keeps the descriptor out of the child.
        // verify inspects the open file while writes are denied.
        if (::_wsopen_s(&descriptor, program.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT, _SH_DENYWR, 0) != 0)
            return fail(failure, "CreateProcess()", ::GetLastError());
        if (!request.verify(descriptor)) {
            ::_close(descriptor);
            return fail(failure, "verify()", ERROR_ACCESS_DENIED);
        }
    }
    const WORD showState = static_cast<WORD>(request.showState);
    const bool started = request.unelevated
                             ? startUnelevated(program, commandLine, showState, pump, request.recordStart, failure)
                             : startOrdinary(program, commandLine, showState, pump, request.recordStart, failure);
    // The descriptor is closed only after the start helper returns, and that happens after the
    // wait for the program's end.
    if (descriptor >= 0)
        ::_close(descriptor);
    return started;
}

unsigned long long processStartTime(long pid)
{
    Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
    return process.get() ? creationTime(process.get()) : 0;
}

bool processRunning(const StartedProcess& process)
{
    Handle handle(
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(process.pid)));
    // A pid alone may have been reused. Matching the recorded creation time confirms it is the
    // same process.
    if (!handle.get() || creationTime(handle.get()) != process.startTime)
        return false;
    // A zero-timeout wait that times out means the process has not exited.
    return ::WaitForSingleObject(handle.get(), 0) == WAIT_TIMEOUT;
}

void waitForProcessEnd(const StartedProcess& process, const std::function<void()>& pump)
{
    if (pump)
        pump();
    // Polls every 100 ms, reopening the process each time because no handle is held between calls.
    // It ends once the pid is gone, reused by another process, or exited.
    while (processRunning(process)) {
        ::Sleep(100);
        if (pump)
            pump();
    }
}

} // namespace sys

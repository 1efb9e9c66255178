// Makes a top-level window of the given class (for the tests: the desktop
// shell's "Progman" or the development environment's "TAppBuilder") and keeps
// it until its input says "stop" or ends. Prints "ready" once the window exists.
// With "restricted" after the class, the window is made by a copy of this
// program that runs with this token's Administrators group made deny-only:
// a stand-in for a desktop user who is no administrator.

#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

int runRestricted(const char* windowClass)
{
    HANDLE own = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY, &own)) {
        std::cout << "failed: token " << ::GetLastError() << std::endl;
        return 1;
    }
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size);
    SID_AND_ATTRIBUTES denyOnly{administrators, 0};
    HANDLE restricted = nullptr;
    if (!::CreateRestrictedToken(own, 0, 1, &denyOnly, 0, nullptr, 0, nullptr, &restricted)) {
        std::cout << "failed: restricted token " << ::GetLastError() << std::endl;
        return 1;
    }
    char program[MAX_PATH];
    ::GetModuleFileNameA(nullptr, program, MAX_PATH);
    std::string commandLine = std::string("\"") + program + "\" " + windowClass;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessAsUserA(restricted, program, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                &startup, &info)) {
        std::cout << "failed: start " << ::GetLastError() << std::endl;
        return 1;
    }
    ::WaitForSingleObject(info.hProcess, INFINITE);
    DWORD status = 1;
    ::GetExitCodeProcess(info.hProcess, &status);
    return static_cast<int>(status);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[2]) == "restricted")
        return runRestricted(argv[1]);
    if (argc != 2) {
        std::cerr << "usage: window_owner CLASS [restricted]\n";
        return 2;
    }
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = ::DefWindowProcA;
    windowClass.hInstance = ::GetModuleHandleA(nullptr);
    windowClass.lpszClassName = argv[1];
    if (::RegisterClassA(&windowClass) == 0) {
        std::cout << "failed: class" << std::endl;
        return 1;
    }
    const HWND window = ::CreateWindowExA(0, argv[1], argv[1], WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                          windowClass.hInstance, nullptr);
    if (window == nullptr) {
        std::cout << "failed: window " << ::GetLastError() << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line.rfind("stop", 0) != 0) {
    }
    ::DestroyWindow(window);
    return 0;
}

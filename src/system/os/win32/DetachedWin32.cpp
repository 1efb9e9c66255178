/*
 * Starts a program as a hidden, separate process without waiting for it, and supplies the system
 * command interpreter's path and the current process id.
 */
#include "os/Detached.h"

#include <windows.h>

namespace sys {

std::string commandInterpreter()
{
    char folder[MAX_PATH + 1] = {};
    const UINT n = ::GetSystemDirectoryA(folder, MAX_PATH);
    // A result above MAX_PATH means the buffer was too small; then, as on failure, the bare name
    // "cmd.exe" is returned.
    if (n == 0 || n > MAX_PATH)
        return "cmd.exe";
    return std::string(folder, n) + "\\cmd.exe";
}

long currentProcessId()
{
    return static_cast<long>(::GetCurrentProcessId());
}

bool startDetached(const std::vector<std::string>& words, const std::string& workingFolder, LaunchFailure& failure)
{
    failure = {};
    // An empty word list is reported as if CreateProcessA had refused an invalid parameter.
    if (words.empty()) {
        failure = {"CreateProcessA", ERROR_INVALID_PARAMETER, {}};
        return false;
    }
    // Only the first word is quoted; the others are joined with single spaces as given, so callers
    // must quote any argument that contains spaces.
    std::string commandLine = "\"" + words[0] + "\"";
    for (std::size_t i = 1; i < words.size(); ++i)
        commandLine += " " + words[i];

    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    // CreateProcessA may write into the command line.
    std::string buffer = commandLine;
    if (!::CreateProcessA(words[0].c_str(), buffer.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP, nullptr,
                          workingFolder.empty() ? nullptr : workingFolder.c_str(), &startup, &process)) {
        // The failure records the call's name and the system error code.
        failure = {"CreateProcessA", static_cast<long>(::GetLastError()), {}};
        return false;
    }
    ::CloseHandle(process.hThread);
    ::CloseHandle(process.hProcess);
    // Both handles are closed at once and the new process is never waited on.
    return true;
}

} // namespace sys

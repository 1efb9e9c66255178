/*
 * Prepares the process at start: it limits where libraries loaded by name are searched for, then
 * checks the process token for elevation. When elevated, it clears each variable that
 * untrustedStartVariables names from both environment copies. It then points OPENSSL_CONF,
 * OPENSSL_MODULES and OPENSSL_ENGINES at entries beside the executable. The returned StartHygiene
 * records whether the search was limited, whether the process is elevated, and which variables
 * were removed.
 */
#include "os/StartHygiene.h"

#include "Win32Handles.h"
#include "os/ProcessEnvironment.h"

#include <windows.h>

#include <cstdlib>

namespace sys {

namespace {

bool tokenElevated()
{
    win32::UniqueHandle token;
    HANDLE raw = nullptr;
    // When the token cannot be opened, the process counts as not elevated, so the environment is
    // left alone.
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
        return false;
    // From here the token is owned by UniqueHandle and is closed on every return.
    token.reset(raw);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    // A failed query also yields false, not elevated.
    return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
           elevation.TokenIsElevated != 0;
}

std::string programFolder()
{
    const std::string program = executablePath();
    const std::size_t slash = program.find_last_of("\\/");
    // Keeps the trailing separator, so "C:\App\prog.exe" gives "C:\App\", ready for a file name to
    // be appended; with no separator the result is empty.
    return slash == std::string::npos ? std::string() : program.substr(0, slash + 1);
}

} // namespace

StartHygiene secureProcessStart()
{
    StartHygiene result;
    // The current folder, PATH and the Windows folder leave the search for
    // libraries loaded by name; what the program loads sits beside it.
    result.librarySearchRestricted =
        ::SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE &&
        ::SetDllDirectoryW(L"") != FALSE;
    result.elevated = tokenElevated();
    // A non-elevated start keeps its environment, and removed stays empty.
    if (!result.elevated)
        return result;
    for (const std::string& name : untrustedStartVariables()) {
        // A name counts as set when either the C run-time or the process block holds it.
        const bool set =
            std::getenv(name.c_str()) != nullptr || ::GetEnvironmentVariableA(name.c_str(), nullptr, 0) != 0;
        if (!set)
            continue;
        // The C run-time's copy (getenv) and the process's block both.
        ::_putenv_s(name.c_str(), "");
        ::SetEnvironmentVariableA(name.c_str(), nullptr);
        result.removed.push_back(name);
    }
    const std::string folder = programFolder();
    // An empty folder skips the OpenSSL variables, which would otherwise name bare relative files.
    if (!folder.empty()) {
        setEnvironmentValue("OPENSSL_CONF", (folder + "openssl.cnf").c_str());
        setEnvironmentValue("OPENSSL_MODULES", (folder + "ossl-modules").c_str());
        setEnvironmentValue("OPENSSL_ENGINES", (folder + "engines-3").c_str());
    }
    return result;
}

} // namespace sys

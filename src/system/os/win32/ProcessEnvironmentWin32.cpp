#include "os/ProcessEnvironment.h"

#include "os/CommandLine.h"

#include <windows.h>

#include <cstdlib>

namespace sys {

std::string executablePath()
{
    std::string buffer(MAX_PATH, '\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameA(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0)
            return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return buffer;
        }
        if (buffer.size() >= 32768)
            return {};
        buffer.resize(buffer.size() * 2);
    }
}

bool setCurrentDirectory(const std::string& path)
{
    return ::SetCurrentDirectoryA(path.c_str()) != FALSE;
}

std::string currentDirectory()
{
    const DWORD needed = ::GetCurrentDirectoryA(0, nullptr);
    if (needed == 0)
        return {};
    std::string buffer(needed, '\0');
    const DWORD n = ::GetCurrentDirectoryA(needed, buffer.data());
    if (n == 0 || n >= needed)
        return {};
    buffer.resize(n);
    return buffer;
}

std::vector<std::string> commandLineArguments(int /*argc*/, char** /*argv*/)
{
    // The raw command line, split by the host launcher's rule; the first word
    // is the program itself.
    const char* raw = ::GetCommandLineA();
    std::vector<std::string> words = splitCommandLine(raw != nullptr ? raw : "");
    if (!words.empty())
        words.erase(words.begin());
    return words;
}

bool developmentEnvironmentRunning()
{
    return ::FindWindowA("TAppBuilder", nullptr) != nullptr;
}

bool isVistaOrHigher()
{
    OSVERSIONINFOA version{};
    version.dwOSVersionInfoSize = sizeof version;
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#endif
    const BOOL ok = ::GetVersionExA(&version);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    return ok != FALSE && version.dwPlatformId == VER_PLATFORM_WIN32_NT && version.dwMajorVersion > 5;
}

std::string shortPathName(const std::string& path)
{
    char buffer[255];
    const DWORD n = ::GetShortPathNameA(path.c_str(), buffer, sizeof buffer);
    // 0 is failure; a length of the buffer or more means the short form did
    // not fit and nothing usable was written.
    if (n == 0 || n >= sizeof buffer)
        return path;
    return std::string(buffer, n);
}

std::string environmentValue(const char* name)
{
    const DWORD needed = ::GetEnvironmentVariableA(name, nullptr, 0);
    if (needed == 0)
        return {};
    std::string buffer(needed, '\0');
    const DWORD n = ::GetEnvironmentVariableA(name, buffer.data(), needed);
    if (n == 0 || n >= needed)
        return {};
    buffer.resize(n);
    return buffer;
}

bool setEnvironmentDefault(const char* name, const char* value)
{
    if (::GetEnvironmentVariableA(name, nullptr, 0) != 0)
        return true;
    return ::SetEnvironmentVariableA(name, value) != 0;
}

bool setEnvironmentValue(const char* name, const char* value)
{
    // Through the C run-time, which keeps its own copy that Qt reads, and
    // which also sets the process's environment block.
    return ::_putenv_s(name, value) == 0;
}

bool displayAvailable()
{
    return true;
}

const char* headlessWindowSystem()
{
    return "offscreen";
}

char nativeSeparator()
{
    return '\\';
}

void disableCoreDumps()
{
    ::SetErrorMode(::GetErrorMode() | SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

void restrictFileCreationMask()
{
}

int callerFileCreationMask()
{
    return -1;
}

} // namespace sys

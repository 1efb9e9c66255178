/*
 * Answers process and environment questions with POSIX calls. It remembers the umask in effect
 * before this process first tightened it to 077, so that callers can hand it back to children.
 */
#include "os/ProcessEnvironment.h"

#include <climits>
#include <cstdlib>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sys {

std::string executablePath()
{
    char buffer[PATH_MAX + 1];
    // readlink adds no terminating NUL; the string is built from the returned length.
    const ssize_t n = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (n <= 0)
        return {};
    return std::string(buffer, static_cast<std::size_t>(n));
}

bool setCurrentDirectory(const std::string& path)
{
    return ::chdir(path.c_str()) == 0;
}

std::string currentDirectory()
{
    char buffer[PATH_MAX + 1];
    if (::getcwd(buffer, sizeof buffer) == nullptr)
        return {};
    return buffer;
}

std::vector<std::string> commandLineArguments(int argc, char** argv)
{
    std::vector<std::string> args;
    // Index 0, the program name, is left out.
    for (int i = 1; i < argc; ++i)
        args.emplace_back(argv[i]);
    return args;
}

bool developmentEnvironmentRunning()
{
    // The caller of sudo or pkexec may set the variable: a process running
    // as root never takes it.
    if (::geteuid() == 0)
        return false;
    return environmentValue("MARLOWEN_DEVELOPMENT") == "1";
}

bool isVistaOrHigher()
{
    return ::geteuid() == 0;
}

std::string shortPathName(const std::string& path)
{
    return path;
}

std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    // An unset variable and an empty one both give "".
    return value ? value : "";
}

bool setEnvironmentDefault(const char* name, const char* value)
{
    // Overwrite flag 0: an existing value is kept.
    return ::setenv(name, value, 0) == 0;
}

bool setEnvironmentValue(const char* name, const char* value)
{
    return ::setenv(name, value, 1) == 0;
}

bool displayAvailable()
{
    return !environmentValue("DISPLAY").empty() || !environmentValue("WAYLAND_DISPLAY").empty();
}

const char* headlessWindowSystem()
{
    return "minimal";
}

char nativeSeparator()
{
    return '/';
}

namespace {
int callerMask = -1;
} // namespace

void restrictFileCreationMask()
{
    const mode_t previous = ::umask(077);
    // Only the first call's previous mask is kept; later calls would see 077.
    if (callerMask < 0)
        callerMask = static_cast<int>(previous);
}

int callerFileCreationMask()
{
    // -1 until restrictFileCreationMask has run.
    return callerMask;
}

void disableCoreDumps()
{
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    // Both non-dumpable and a zero core limit stop core files; failures of either are ignored.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_CORE, &none);
}

} // namespace sys

#include "os/ProcessLauncher.h"

#include "os/ProcessEnvironment.h"
#include "os/posix/DesktopUserPosix.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sys {

namespace {

using posix::DesktopUser;
using posix::DropStep;

// What the child reports through its status pipe when a step before exec fails.
enum ChildStep : int { StepSetgroups = 1, StepSetgid, StepSetuid, StepDropCheck, StepChdir, StepExec, StepRecord };

const char* stepCall(int step)
{
    switch (step) {
    case StepSetgroups: return "setgroups()";
    case StepSetgid: return "setgid()";
    case StepSetuid: return "setuid()";
    case StepDropCheck: return "setuid(0) after the drop";
    case StepChdir: return "chdir()";
    case StepRecord: return "recording the start";
    default: return "execv()";
    }
}

// Lends the settings file to the desktop user while the program runs, and
// takes it back however the start ends.
class LentSettings {
public:
    LentSettings(const SettingsLoan& loan, const DesktopUser& user) : loan_(loan)
    {
        lent_ = lendSettings(loan, static_cast<unsigned>(user.uid));
        error_ = errno;
    }
    ~LentSettings()
    {
        if (lent_)
            takeBackSettings(loan_);
    }
    LentSettings(const LentSettings&) = delete;
    LentSettings& operator=(const LentSettings&) = delete;
    bool lent() const { return lent_; }
    int error() const { return error_; }

private:
    SettingsLoan loan_;
    bool lent_ = false;
    int error_ = 0;
};

class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

bool fail(LaunchFailure& failure, const char* call, int error, std::string message = {})
{
    failure = {call, error, std::move(message)};
    return false;
}

// A downloaded installer: opened once without following links, checked on
// that descriptor, made 0755, and started by its path only if the path still
// names the same file. On success, program holds the path to execute.
bool prepareDownloaded(const LaunchRequest& request, std::string& program, LaunchFailure& failure)
{
    const std::size_t slash = program.rfind('/');
    const std::string parent = slash == std::string::npos ? std::string(".") : program.substr(0, slash);
    const std::string name = program.substr(slash == std::string::npos ? 0 : slash + 1);
    char* resolvedParent = ::realpath(parent.c_str(), nullptr);
    char* resolvedFolder = ::realpath(request.downloadFolder.c_str(), nullptr);
    const bool inside = resolvedParent && resolvedFolder && std::strcmp(resolvedParent, resolvedFolder) == 0;
    const std::string folder = resolvedFolder ? resolvedFolder : "";
    std::free(resolvedParent);
    std::free(resolvedFolder);
    if (!inside || name.empty() || name == "." || name == "..") {
        // Not a downloaded file: started as it is, without the run bit.
        if (request.verify)
            return fail(failure, "open()", EACCES,
                        "ERROR: The file to start is not in the download folder: " + program);
        return true;
    }

    Descriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.get() < 0)
        return fail(failure, "open()", errno);
    Descriptor file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0)
        return fail(failure, errno == ELOOP ? "open(O_NOFOLLOW)" : "open()", errno);
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0)
        return fail(failure, "fstat()", errno);
    if (!S_ISREG(opened.st_mode))
        return fail(failure, "fstat()", EACCES, "ERROR: The file to start is not a regular file: " + program);
    if (::geteuid() == 0 && opened.st_uid != 0)
        return fail(failure, "fstat()", EPERM, "ERROR: The file to start is not owned by root: " + program);
    if (request.verify && !request.verify(file.get()))
        return fail(failure, "verify()", EPERM);
    // The desktop user starts it after the drop: read and run for everyone,
    // writable for its owner alone.
    if (::fchmod(file.get(), 0755) != 0)
        return fail(failure, "fchmod()", errno);
    program = folder + "/" + name;
    struct stat named {};
    if (::lstat(program.c_str(), &named) != 0)
        return fail(failure, "lstat()", errno);
    if (named.st_dev != opened.st_dev || named.st_ino != opened.st_ino)
        return fail(failure, "lstat()", ESTALE,
                    "ERROR: The file to start was replaced after it was checked: " + program);
    return true;
}

// Where the child looks for the program: the path itself, or each folder of
// PATH for a bare name (never through a shell: execvp would hand a file
// without a known format to /bin/sh).
std::vector<std::string> candidatesFor(const std::string& program)
{
    if (program.find('/') != std::string::npos)
        return {program};
    std::vector<std::string> candidates;
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t stop = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, stop - start);
        candidates.push_back((dir.empty() ? std::string(".") : dir) + "/" + program);
        start = stop + 1;
    }
    return candidates;
}

void execCandidates(const std::vector<std::string>& candidates, char* const argv[], char* const envp[])
{
    int firstError = ENOENT;
    for (const std::string& candidate : candidates) {
        ::execve(candidate.c_str(), argv, envp);
        if (errno != ENOENT && errno != ENOTDIR && firstError == ENOENT)
            firstError = errno;
    }
    errno = firstError;
}

[[noreturn]] void childFails(int pipeFd, int step, int error)
{
    const int report[2] = {step, error};
    [[maybe_unused]] const ssize_t n = ::write(pipeFd, report, sizeof report);
    ::_exit(127);
}

// Reads the child's report: 0 bytes when exec succeeded. Waits at most
// limitSeconds, pumping meanwhile; -2 when the limit passed.
ssize_t readReport(int fd, int (&report)[2], int limitSeconds, const std::function<void()>& pump)
{
    timespec start{};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready > 0) {
            ssize_t got = 0;
            do {
                got = ::read(fd, report, sizeof report);
            } while (got < 0 && errno == EINTR);
            return got;
        }
        if (ready < 0 && errno != EINTR)
            return -1;
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const long long elapsedMs = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (elapsedMs >= limitSeconds * 1000LL)
            return -2;
        if (pump)
            pump();
    }
}

// Waits for the child, pumping between waits of at most 100 ms.
void waitFor(pid_t pid, const std::function<void()>& pump)
{
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pump)
        pump();
    for (;;) {
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, 100);
        } else {
            ::usleep(100 * 1000);
        }
        int status = 0;
        const pid_t r = ::waitpid(pid, &status, WNOHANG);
        if (r == pid || (r < 0 && errno != EINTR))
            break;
        if (pump)
            pump();
    }
    if (pidfd >= 0)
        ::close(pidfd);
}

} // namespace

bool desktopUserKnown()
{
    return posix::findDesktopUser().has_value();
}

unsigned long long processStartTime(long pid)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char buffer[1024];
    ssize_t got = 0;
    do {
        got = ::read(fd, buffer, sizeof buffer - 1);
    } while (got < 0 && errno == EINTR);
    ::close(fd);
    if (got <= 0)
        return 0;
    buffer[got] = '\0';
    // The name (field 2) may hold blanks and parentheses: count from its end.
    const char* field = std::strrchr(buffer, ')');
    if (!field)
        return 0;
    // field: the blank before field 3; from there 19 more blanks to field 22.
    ++field;
    for (int skipped = 0; skipped < 19 && field; ++skipped)
        field = std::strchr(field + 1, ' ');
    return field ? std::strtoull(field + 1, nullptr, 10) : 0;
}

bool processRunning(const StartedProcess& process)
{
    if (process.pid <= 0)
        return false;
    const unsigned long long now = processStartTime(process.pid);
    if (now == 0 || now != process.startTime)
        return false;
    // A zombie has ended, though its entry is still there.
    const std::string path = "/proc/" + std::to_string(process.pid) + "/stat";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[512];
    const ssize_t got = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (got <= 0)
        return false;
    buffer[got] = '\0';
    const char* close = std::strrchr(buffer, ')');
    return close && close[1] == ' ' && close[2] != 'Z' && close[2] != 'X';
}

void waitForProcessEnd(const StartedProcess& process, const std::function<void()>& pump)
{
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process.pid), 0));
    if (pump)
        pump();
    while (processRunning(process)) {
        if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            ::poll(&p, 1, 100);
        } else {
            ::usleep(100 * 1000);
        }
        if (pump)
            pump();
    }
    if (pidfd >= 0)
        ::close(pidfd);
}

bool runAndWait(const LaunchRequest& request, const std::function<void()>& pump, LaunchFailure& failure)
{
    failure = {};
    if (request.program.empty())
        return fail(failure, "execv()", ENOENT);

    // Everything the child needs is resolved here, before fork.
    std::optional<DesktopUser> user;
    if (request.unelevated) {
        user = posix::findDesktopUser();
        if (!user) // Nobody owns the desktop: nothing is started.
            return fail(failure, "FindWindow('Progman', nil)", 0);
    }
    std::string program = request.program;
    if (!request.downloadFolder.empty() && !prepareDownloaded(request, program, failure))
        return false;

    std::vector<std::string> words{program};
    words.insert(words.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv = posix::pointerList(words);
    std::vector<std::string> environment;
    std::vector<char*> envp;
    if (user) {
        environment = posix::desktopEnvironment(*user);
        envp = posix::pointerList(environment);
    }
    const std::vector<std::string> candidates = candidatesFor(program);

    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0)
        return fail(failure, "pipe2()", errno);
    // The child runs the program only after a byte on this pipe: its start is
    // recorded first. When this process dies before, the child reads the end
    // of the pipe and exits without running anything.
    int go[2];
    if (::pipe2(go, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(status[0]);
        ::close(status[1]);
        return fail(failure, "pipe2()", error);
    }
    std::optional<LentSettings> shared;
    if (user && !request.sharedSettings.path.empty()) {
        shared.emplace(request.sharedSettings, *user);
        if (!shared->lent()) {
            const int error = shared->error();
            ::close(status[0]);
            ::close(status[1]);
            ::close(go[0]);
            ::close(go[1]);
            return fail(failure, "fchown()", error,
                        "ERROR: The settings file could not be handed to the installer: " +
                            request.sharedSettings.path);
        }
    }

    // The installer creates the host's files with the caller's mask, not
    // with this process's private one.
    const int callerMask = callerFileCreationMask();
    const pid_t pid = ::fork();
    if (pid < 0) {
        const int error = errno;
        ::close(status[0]);
        ::close(status[1]);
        ::close(go[0]);
        ::close(go[1]);
        return fail(failure, "fork()", error);
    }
    if (pid == 0) {
        posix::closeOthersOnExec();
        if (callerMask >= 0)
            ::umask(static_cast<mode_t>(callerMask));
        if (user) {
            DropStep step{};
            if (const int error = posix::dropToUser(*user, &step))
                childFails(status[1], static_cast<int>(step), error);
        }
        if (!request.workingFolder.empty() && ::chdir(request.workingFolder.c_str()) != 0)
            childFails(status[1], StepChdir, errno);
        ::close(go[1]);
        char byte = 0;
        ssize_t n = 0;
        do {
            n = ::read(go[0], &byte, 1);
        } while (n < 0 && errno == EINTR);
        if (n != 1)
            childFails(status[1], StepRecord, n < 0 ? errno : EPIPE);
        execCandidates(candidates, argv.data(), user ? envp.data() : environ);
        childFails(status[1], StepExec, errno);
    }

    ::close(status[1]);
    ::close(go[0]);
    const bool recorded = !request.recordStart || request.recordStart({pid, processStartTime(pid)});
    if (recorded) {
        const char byte = 1;
        [[maybe_unused]] const ssize_t n = ::write(go[1], &byte, 1);
    }
    ::close(go[1]);
    if (!recorded) {
        ::close(status[0]);
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        return fail(failure, "recording the start", EIO,
                    "ERROR: The installer's start could not be recorded; it was not started");
    }
    int report[2] = {0, 0};
    const int limit = std::max(1, request.startLimitSeconds);
    const ssize_t got = readReport(status[0], report, limit, pump);
    ::close(status[0]);
    if (got == -2) {
        ::kill(pid, SIGKILL);
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        return fail(failure, "execv()", ETIMEDOUT,
                    "ERROR: The installer was not started within " + std::to_string(limit) +
                        (limit == 1 ? " second" : " seconds"));
    }
    if (got == static_cast<ssize_t>(sizeof report)) {
        // The child could not become the program: collect it and report why.
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        return fail(failure, stepCall(report[0]), report[1]);
    }
    waitFor(pid, pump);
    return true;
}

} // namespace sys

/*
 * Starts a program fully detached by forking twice and learns through a close-on-exec pipe whether
 * it started. The parent reaps the middle child, then reads the pipe: a successful exec closes the
 * grandchild's write end, so the read sees end of file, while a failure before exec writes a
 * Report with its stage and errno.
 */
#include "os/Detached.h"

#include "os/ProcessEnvironment.h"
#include "os/posix/DesktopUserPosix.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sys {

namespace {

// What the grandchild reports through its close-on-exec pipe: nothing when
// exec succeeded.
struct Report {
    int stage = 0; // 1 fork, 2 exec
    int error = 0;
};

void report(int fd, int stage, int error)
{
    const Report r{stage, error};
    [[maybe_unused]] const ssize_t n = ::write(fd, &r, sizeof r);
}

} // namespace

std::string commandInterpreter()
{
    return "/bin/sh";
}

long currentProcessId()
{
    return static_cast<long>(::getpid());
}

bool startDetached(const std::vector<std::string>& words, const std::string& workingFolder, LaunchFailure& failure)
{
    return posix::startDetachedAs(words, workingFolder, nullptr, nullptr, failure);
}

bool posix::startDetachedAs(const std::vector<std::string>& words, const std::string& workingFolder,
                            const DesktopUser* user, const std::vector<std::string>* environment,
                            LaunchFailure& failure)
{
    failure = {};
    if (words.empty()) {
        failure = {"execv", EINVAL, {}};
        return false;
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);
    // envp is used only with execve, when environment is given; otherwise execv keeps this
    // process's environment.
    std::vector<std::string> envStrings = environment ? *environment : std::vector<std::string>{};
    std::vector<char*> envp = pointerList(envStrings);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        failure = {"pipe2", errno, {}};
        return false;
    }

    // Fork twice: the program belongs to no one here and never becomes a
    // zombie of this process; the middle child ends at once.
    const int callerMask = callerFileCreationMask();
    const pid_t child = ::fork();
    if (child < 0) {
        failure = {"fork", errno, {}};
        ::close(pipeFds[0]);
        ::close(pipeFds[1]);
        return false;
    }
    if (child == 0) {
        ::close(pipeFds[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            report(pipeFds[1], 1, errno);
            ::_exit(1);
        }
        if (grandchild > 0)
            ::_exit(0);
        // Standard streams go to /dev/null, away from the caller's terminal.
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
            if (devNull > STDERR_FILENO)
                ::close(devNull);
        }
        // Marked, not closed, so pipeFds[1] still carries reports until exec.
        closeOthersOnExec();
        if (callerMask >= 0)
            ::umask(static_cast<mode_t>(callerMask));
        if (user) {
            DropStep step{};
            if (const int error = dropToUser(*user, &step)) {
                report(pipeFds[1], 4, error);
                ::_exit(127);
            }
        }
        // The folder is entered after the drop, so the desktop user's rights must reach it.
        if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) {
            report(pipeFds[1], 3, errno);
            ::_exit(127);
        }
        if (environment)
            ::execve(argv[0], argv.data(), envp.data());
        else
            ::execv(argv[0], argv.data());
        report(pipeFds[1], 2, errno);
        ::_exit(127);
    }

    ::close(pipeFds[1]);
    int status = 0;
    // Reaps the middle child, which exits right after its fork, and retries when a signal
    // interrupts.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    Report r;
    ssize_t n = 0;
    do {
        n = ::read(pipeFds[0], &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    ::close(pipeFds[0]);
    // Only a full Report counts as failure: stage 1 maps to fork, 3 to chdir, 4 to setuid and any
    // other stage to execv.
    if (n == static_cast<ssize_t>(sizeof r)) {
        failure = {r.stage == 1 ? "fork" : r.stage == 3 ? "chdir" : r.stage == 4 ? "setuid" : "execv", r.error, {}};
        return false;
    }
    return true;
}

} // namespace sys

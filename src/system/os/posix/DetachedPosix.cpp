#include "os/Detached.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

namespace sys {

namespace {

// Marks every descriptor from 3 on close-on-exec, so that exec leaves the
// started program only its standard streams.
void closeOthersOnExec()
{
#if defined(CLOSE_RANGE_CLOEXEC)
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    long limit = ::sysconf(_SC_OPEN_MAX);
    if (limit < 0 || limit > 65536)
        limit = 65536;
    for (int fd = 3; fd < limit; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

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
    failure = {};
    if (words.empty()) {
        failure = {"execv", EINVAL};
        return false;
    }
    std::vector<char*> argv;
    argv.reserve(words.size() + 1);
    for (const std::string& w : words)
        argv.push_back(const_cast<char*>(w.c_str()));
    argv.push_back(nullptr);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        failure = {"pipe2", errno};
        return false;
    }

    // Fork twice: the program belongs to no one here and never becomes a
    // zombie of this process; the middle child ends at once.
    const pid_t child = ::fork();
    if (child < 0) {
        failure = {"fork", errno};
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
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
            ::dup2(devNull, STDOUT_FILENO);
            ::dup2(devNull, STDERR_FILENO);
            if (devNull > STDERR_FILENO)
                ::close(devNull);
        }
        closeOthersOnExec();
        if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) {
            report(pipeFds[1], 3, errno);
            ::_exit(127);
        }
        ::execv(argv[0], argv.data());
        report(pipeFds[1], 2, errno);
        ::_exit(127);
    }

    ::close(pipeFds[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    Report r;
    ssize_t n = 0;
    do {
        n = ::read(pipeFds[0], &r, sizeof r);
    } while (n < 0 && errno == EINTR);
    ::close(pipeFds[0]);
    if (n == static_cast<ssize_t>(sizeof r)) {
        failure = {r.stage == 1 ? "fork" : r.stage == 3 ? "chdir" : "execv", r.error};
        return false;
    }
    return true;
}

} // namespace sys

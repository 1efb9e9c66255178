#include "os/Shell.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sys {

namespace {

// Reads the exec error a grandchild reports through its close-on-exec pipe;
// 0 when the pipe closed without a word, which means exec succeeded.
int readExecError(int fd)
{
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, &error, sizeof error);
        if (n == static_cast<ssize_t>(sizeof error))
            return error;
        if (n < 0 && errno == EINTR)
            continue;
        return 0;
    }
}

} // namespace

bool openDocument(const std::string& path, const std::string& workingFolder)
{
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0)
        return false;

    // Fork twice so that the viewer belongs to no one here and never
    // becomes a zombie of this process; the middle child ends at once.
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return false;
    }
    if (child == 0) {
        ::close(report[0]);
        ::setsid();
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            const int error = errno;
            [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
            ::_exit(1);
        }
        if (grandchild > 0)
            ::_exit(0);
        const int devNull = ::open("/dev/null", O_RDWR);
        if (devNull >= 0) {
            ::dup2(devNull, STDIN_FILENO);
            if (devNull > STDERR_FILENO)
                ::close(devNull);
        }
        if (!workingFolder.empty() && ::chdir(workingFolder.c_str()) != 0) {
            // The viewer still gets a full path; the folder is a courtesy.
        }
        const char* const argv[] = {"xdg-open", path.c_str(), nullptr};
        ::execvp(argv[0], const_cast<char* const*>(argv));
        const int error = errno;
        [[maybe_unused]] const ssize_t n = ::write(report[1], &error, sizeof error);
        ::_exit(127);
    }

    ::close(report[1]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    const int error = readExecError(report[0]);
    ::close(report[0]);
    return error == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace sys

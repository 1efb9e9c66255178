#include "os/ProcessLauncher.h"

#include "os/CommandLine.h"
#include "os/ProcessEnvironment.h"

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace sys {

namespace {

struct DesktopUser {
    uid_t uid;
    gid_t gid;
    std::string name;
};

std::optional<DesktopUser> desktopUser()
{
    for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
        const std::string text = environmentValue(variable);
        if (text.empty())
            continue;
        char* end = nullptr;
        errno = 0;
        const unsigned long uid = std::strtoul(text.c_str(), &end, 10);
        if (errno != 0 || *end != '\0' || uid > UINT_MAX || uid == 0)
            return std::nullopt;
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            return std::nullopt;
        return DesktopUser{found->pw_uid, found->pw_gid, found->pw_name};
    }
    return std::nullopt;
}

// What the child reports through its status pipe when a step before exec fails.
enum ChildStep : int { StepSetgroups = 1, StepSetgid, StepSetuid, StepDropCheck, StepChdir, StepExec };

const char* stepCall(int step)
{
    switch (step) {
    case StepSetgroups: return "initgroups()";
    case StepSetgid: return "setgid()";
    case StepSetuid: return "setuid()";
    case StepDropCheck: return "setuid(0) after the drop";
    case StepChdir: return "chdir()";
    default: return "execv()";
    }
}

// Makes one file writable for the desktop user while the program runs.
class SharedFile {
public:
    SharedFile(const std::string& path, const DesktopUser& user) : path_(path)
    {
        if (path.empty() || ::stat(path.c_str(), &original_) != 0)
            return;
        changed_ = ::chown(path.c_str(), user.uid, original_.st_gid) == 0;
        ::chmod(path.c_str(), (original_.st_mode & 07777) | S_IRUSR | S_IWUSR);
    }
    ~SharedFile()
    {
        if (!changed_)
            return;
        [[maybe_unused]] const int a = ::chown(path_.c_str(), original_.st_uid, original_.st_gid);
        ::chmod(path_.c_str(), original_.st_mode & 07777);
    }
    SharedFile(const SharedFile&) = delete;
    SharedFile& operator=(const SharedFile&) = delete;

private:
    std::string path_;
    struct stat original_ {};
    bool changed_ = false;
};

// A downloaded installer arrives without its run bit.
void setRunBit(const std::string& program, const std::string& downloadFolder)
{
    if (downloadFolder.empty())
        return;
    char* resolved = ::realpath(program.c_str(), nullptr);
    char* folder = ::realpath(downloadFolder.c_str(), nullptr);
    struct stat info{};
    if (resolved && folder && std::string(resolved).rfind(std::string(folder) + "/", 0) == 0 &&
        ::stat(resolved, &info) == 0 && S_ISREG(info.st_mode))
        ::chmod(resolved, (info.st_mode & 07777) | S_IXUSR | S_IXGRP | S_IXOTH | S_IRGRP | S_IROTH);
    std::free(resolved);
    std::free(folder);
}

// execv, with a search of PATH for a bare name; never through a shell
// (execvp would hand a file without a known format to /bin/sh).
void execProgram(char* const argv[])
{
    const std::string program = argv[0];
    if (program.find('/') != std::string::npos) {
        ::execv(argv[0], argv);
        return;
    }
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    int firstError = ENOENT;
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t stop = std::min(dirs.find(':', start), dirs.size());
        std::string dir = dirs.substr(start, stop - start);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
        ::execv(candidate.c_str(), argv);
        if (errno != ENOENT && errno != ENOTDIR && firstError == ENOENT)
            firstError = errno;
        start = stop + 1;
    }
    errno = firstError;
}

[[noreturn]] void childFails(int pipeFd, int step)
{
    const int report[2] = {step, errno};
    [[maybe_unused]] const ssize_t n = ::write(pipeFd, report, sizeof report);
    ::_exit(127);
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

bool runAndWait(const LaunchRequest& request, const std::function<void()>& pump, LaunchFailure& failure)
{
    std::vector<std::string> words = splitCommandLine(request.commandLine);
    if (words.empty()) {
        failure = {"execv()", ENOENT};
        return false;
    }

    std::optional<DesktopUser> user;
    if (request.unelevated) {
        user = desktopUser();
        if (!user) {
            // Nobody owns the desktop: nothing is started.
            failure = {"FindWindow('Progman', nil)", 0};
            return false;
        }
    }
    setRunBit(words.front(), request.downloadFolder);

    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int status[2];
    if (::pipe2(status, O_CLOEXEC) != 0) {
        failure = {"pipe2()", errno};
        return false;
    }
    std::optional<SharedFile> shared;
    if (user)
        shared.emplace(request.sharedFile, *user);

    const pid_t pid = ::fork();
    if (pid < 0) {
        failure = {"fork()", errno};
        ::close(status[0]);
        ::close(status[1]);
        return false;
    }
    if (pid == 0) {
        ::close(status[0]);
        if (user) {
            if (::initgroups(user->name.c_str(), user->gid) != 0)
                childFails(status[1], StepSetgroups);
            if (::setgid(user->gid) != 0)
                childFails(status[1], StepSetgid);
            if (::setuid(user->uid) != 0)
                childFails(status[1], StepSetuid);
            // The drop must hold: no way back to the elevated user.
            if (::getuid() != user->uid || ::geteuid() != user->uid || ::getegid() != user->gid ||
                ::setuid(0) == 0) {
                errno = EPERM;
                childFails(status[1], StepDropCheck);
            }
        }
        if (!request.workingFolder.empty() && ::chdir(request.workingFolder.c_str()) != 0)
            childFails(status[1], StepChdir);
        execProgram(argv.data());
        childFails(status[1], StepExec);
    }

    ::close(status[1]);
    int report[2] = {0, 0};
    ssize_t got = 0;
    do {
        got = ::read(status[0], report, sizeof report);
    } while (got < 0 && errno == EINTR);
    ::close(status[0]);
    if (got == static_cast<ssize_t>(sizeof report)) {
        // The child could not become the program: collect it and report why.
        int ignored = 0;
        ::waitpid(pid, &ignored, 0);
        failure = {stepCall(report[0]), report[1]};
        return false;
    }
    waitFor(pid, pump);
    return true;
}

} // namespace sys

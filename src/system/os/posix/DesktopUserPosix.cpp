/*
 * Finds the desktop user named by the elevating tool and prepares what a forked child needs to
 * become that user. The account, its groups and a small environment are built in the parent;
 * dropToUser, closeOthersOnExec and pointerList's lists are what the child uses before exec.
 */
#include "os/posix/DesktopUserPosix.h"

#include "os/ProcessEnvironment.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#if __has_include(<linux/close_range.h>)
#include <linux/close_range.h>
#endif

extern char** environ;

namespace sys::posix {

std::optional<DesktopUser> findDesktopUser()
{
    // SUDO_UID is tried first; once a variable is set, a bad value gives nullopt instead of trying
    // the next one.
    for (const char* variable : {"SUDO_UID", "PKEXEC_UID"}) {
        const std::string text = environmentValue(variable);
        if (text.empty())
            continue;
        char* end = nullptr;
        errno = 0;
        const unsigned long uid = std::strtoul(text.c_str(), &end, 10);
        // Rejects trailing characters, overflow, values beyond UINT_MAX and uid 0: "1000" passes,
        // "1000x" and "0" do not.
        if (errno != 0 || *end != '\0' || uid > UINT_MAX || uid == 0)
            return std::nullopt;
        std::vector<char> buffer(16384);
        passwd entry{};
        passwd* found = nullptr;
        if (::getpwuid_r(static_cast<uid_t>(uid), &entry, buffer.data(), buffer.size(), &found) != 0 || !found)
            return std::nullopt;
        DesktopUser user;
        user.uid = found->pw_uid;
        user.gid = found->pw_gid;
        user.name = found->pw_name;
        user.home = found->pw_dir ? found->pw_dir : "/";
        user.shell = found->pw_shell && *found->pw_shell ? found->pw_shell : "/bin/sh";
        int count = 32;
        for (;;) {
            user.groups.resize(static_cast<std::size_t>(count));
            int n = count;
            // When the list is too small, getgrouplist returns -1 and sets n to the count it
            // needs; the loop retries with that size and gives up when n does not grow or passes
            // 65536.
            if (::getgrouplist(user.name.c_str(), user.gid, user.groups.data(), &n) >= 0) {
                user.groups.resize(static_cast<std::size_t>(n));
                break;
            }
            if (n <= count || n > 65536)
                return std::nullopt;
            count = n;
        }
        return user;
    }
    return std::nullopt;
}

std::vector<std::string> desktopEnvironment(const DesktopUser& user, const std::vector<const char*>& passOn)
{
    std::vector<std::string> env{"HOME=" + user.home, "USER=" + user.name, "LOGNAME=" + user.name,
                                 "SHELL=" + user.shell, "PATH=/usr/local/bin:/usr/bin:/bin"};
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // Copies LANG, LANGUAGE and each LC_ variable such as LC_ALL, but not a bare LC_.
        if (name == "LANG" || name == "LANGUAGE" || (name.rfind("LC_", 0) == 0 && name != "LC_"))
            env.push_back(text);
    }
    for (const char* name : passOn) {
        if (const char* value = std::getenv(name))
            env.push_back(std::string(name) + "=" + value);
    }
    return env;
}

int dropToUser(const DesktopUser& user, DropStep* failedStep)
{
    // failedStep must not be null; a call that left errno at 0 reports EPERM.
    auto fail = [failedStep](DropStep step) {
        *failedStep = step;
        return errno != 0 ? errno : EPERM;
    };
    // Groups and group change first, while the process still has root's rights, which setuid takes
    // away.
    if (::setgroups(user.groups.size(), user.groups.data()) != 0)
        return fail(DropStep::Setgroups);
    if (::setgid(user.gid) != 0)
        return fail(DropStep::Setgid);
    if (::setuid(user.uid) != 0)
        return fail(DropStep::Setuid);
    // The drop must hold: no way back to the elevated user.
    if (::getuid() != user.uid || ::geteuid() != user.uid || ::getegid() != user.gid || ::setuid(0) == 0) {
        errno = EPERM;
        return fail(DropStep::Check);
    }
    return 0;
}

void closeOthersOnExec()
{
#if defined(CLOSE_RANGE_CLOEXEC)
    // Descriptors are marked, not closed, so they stay usable until exec; close_range is used
    // where the headers define its flag.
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

std::vector<char*> pointerList(std::vector<std::string>& strings)
{
    std::vector<char*> list;
    list.reserve(strings.size() + 1);
    // Pointers into each string's buffer: changing or destroying strings afterwards leaves them
    // dangling. The final null ends the list, as execv and execve require.
    for (std::string& s : strings)
        list.push_back(s.data());
    list.push_back(nullptr);
    return list;
}

} // namespace sys::posix

#pragma once
// POSIX only: the user who owns the desktop while this program runs
// elevated (SUDO_UID, else PKEXEC_UID), and a child's switch to that user.
// Everything that can block or allocate (the account and its groups, the
// environment) is resolved before fork; the child only makes system calls.

#include "os/ProcessLauncher.h"

#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace sys::posix {

struct DesktopUser {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
    std::string shell;
    std::vector<gid_t> groups; // supplementary groups, the primary one included
};

// The desktop user, with the account's groups resolved; nullopt when none is
// named or the account cannot be found.
std::optional<DesktopUser> findDesktopUser();

// A fresh environment for a program started as user: HOME, USER, LOGNAME,
// SHELL, a clean PATH, the locale, and those of passOn that this process has.
// Nothing else of this process's environment (no loader variables) goes on.
std::vector<std::string> desktopEnvironment(const DesktopUser& user, const std::vector<const char*>& passOn = {});

// What the child does between fork and exec. Each returns 0, or the errno of
// the failed call.
enum class DropStep { Setgroups = 1, Setgid, Setuid, Check };
// Switches groups, group and user; the last check makes sure there is no way
// back. On failure, failedStep says which step failed.
int dropToUser(const DesktopUser& user, DropStep* failedStep);

// Marks every descriptor from 3 on close-on-exec.
void closeOthersOnExec();

// argv/envp vectors that point into strings (the strings must outlive them).
std::vector<char*> pointerList(std::vector<std::string>& strings);

// Starts words[0] (a full path) detached, as startDetached does; with user,
// as that user, and with environment (when given) as its whole environment.
bool startDetachedAs(const std::vector<std::string>& words, const std::string& workingFolder, const DesktopUser* user,
                     const std::vector<std::string>* environment, LaunchFailure& failure);

} // namespace sys::posix

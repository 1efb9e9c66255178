#include "os/Shell.h"

#include "os/Detached.h"
#include "os/ProcessEnvironment.h"
#include "os/posix/DesktopUserPosix.h"

#include <algorithm>
#include <unistd.h>

namespace sys {

namespace {

// The desktop's opener, found on this program's own PATH (before any change
// of user) as a shell would find it; empty when there is none.
std::string findOnPath(const std::string& name)
{
    std::string dirs = environmentValue("PATH");
    if (dirs.empty())
        dirs = "/usr/bin:/bin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t stop = std::min(dirs.find(':', start), dirs.size());
        const std::string dir = dirs.substr(start, stop - start);
        const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        start = stop + 1;
    }
    return {};
}

} // namespace

bool openDocument(const std::string& path, const std::string& workingFolder)
{
    const std::string opener = findOnPath("xdg-open");
    if (opener.empty())
        return false;
    LaunchFailure failure;
    // Elevated, the desktop's viewer runs as the desktop user, able to reach
    // that user's display and session and nothing of root's.
    if (::geteuid() == 0) {
        if (const auto user = posix::findDesktopUser()) {
            const auto environment = posix::desktopEnvironment(
                *user, {"DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "XDG_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"});
            return posix::startDetachedAs({opener, path}, workingFolder, &*user, &environment, failure);
        }
    }
    return startDetached({opener, path}, workingFolder, failure);
}

} // namespace sys

#include "os/FileAccess.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sys {

namespace {

int openNoFollow(const std::string& path, int extra = 0)
{
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC | extra);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Sticky: a folder above the installation (such as /tmp), where the sticky
// bit keeps others from replacing what root made in it. The installation's
// own folders never pass with it: others could add files there.
void check(const std::string& path, bool stickyAllowed, std::vector<AccessFault>& faults)
{
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return; // nothing there: nothing to change
    if (S_ISLNK(info.st_mode)) {
        // A link's own bits say nothing; what it names, and who may replace
        // the link in its folder, does.
        if (::stat(path.c_str(), &info) != 0)
            return;
    }
    if (info.st_uid != 0) {
        faults.push_back({path, "is owned by another user than root"});
        return;
    }
    const bool sticky = stickyAllowed && S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX);
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) && !sticky)
        faults.push_back({path, "is writable by group or others"});
}

} // namespace

bool removeReadAccessOfOthers(const std::string& path, bool* removed)
{
    if (removed)
        *removed = false;
    const int fd = openNoFollow(path);
    if (fd < 0)
        return false;
    struct stat info {};
    bool ok = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (ok && (info.st_mode & (S_IRGRP | S_IROTH)) && removed)
        *removed = true;
    if (ok && (info.st_mode & (S_IRGRP | S_IROTH)))
        ok = ::fchmod(fd, info.st_mode & 07777 & ~(S_IRGRP | S_IROTH)) == 0;
    ::close(fd);
    return ok;
}

KeptFile judgeKeptFile(const std::string& path)
{
    KeptFile kept;
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return kept;
    kept.exists = true;
    if (S_ISLNK(info.st_mode)) {
        kept.fault = "is a link";
        return kept;
    }
    // Judged on the file itself: what the name holds now, never followed.
    const int fd = openNoFollow(path);
    if (fd < 0) {
        kept.exists = errno != ENOENT;
        kept.fault = errno == ELOOP ? "is a link" : "cannot be opened";
        return kept;
    }
    const bool statted = ::fstat(fd, &info) == 0;
    ::close(fd);
    if (!statted)
        kept.fault = "cannot be examined";
    else if (!S_ISREG(info.st_mode))
        kept.fault = "is not a regular file";
    else if (info.st_uid != ::geteuid())
        kept.fault = "is owned by another user";
    else if ((info.st_mode & 07777) != (S_IRUSR | S_IWUSR))
        kept.fault = "does not have mode 0600";
    else if (info.st_nlink != 1)
        kept.fault = "has more than one link";
    return kept;
}

std::vector<AccessFault> findAccessFaults(const std::vector<std::string>& files,
                                          const std::vector<std::string>& folders)
{
    std::vector<AccessFault> faults;
    for (const std::string& file : files)
        check(file, false, faults);
    for (const std::string& folder : folders)
        check(folder, false, faults);
    if (folders.empty())
        return faults;
    // Every folder above the first one, up to the root.
    std::string above = folders.front();
    while (above.size() > 1 && above.back() == '/')
        above.pop_back();
    for (;;) {
        const std::size_t slash = above.rfind('/');
        if (slash == std::string::npos)
            break;
        above = slash == 0 ? std::string("/") : above.substr(0, slash);
        check(above, true, faults);
        if (above == "/")
            break;
    }
    return faults;
}

} // namespace sys

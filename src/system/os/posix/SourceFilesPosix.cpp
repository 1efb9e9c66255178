/*
 * Opens source files and folders without following links, either with this process's rights or,
 * through a forked child, with the desktop user's, and then lists folders and reads or copies
 * chunks through the descriptors. openEntry is the shared path for files and folders: it picks
 * openHere or openAsUser and turns a negative code into an error text. A file opened with
 * openSourceFile is read or copied and then closed with closeSourceFile, while listSourceFolder
 * opens, lists and closes in one call.
 */
#include "os/SourceFiles.h"

#include "DesktopUserPosix.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sys {

namespace {

// Kept apart from the negated errno values that openHere and openAsUser also return, so openEntry
// can choose the link-aware message.
constexpr int NotRegularError = -1000; // the entry is a link or no regular file / folder

// Opens path without following a link at its end, non-blocking (a pipe must
// not hold the open), and keeps it only when it is of the kind asked for.
// Returns the descriptor, or minus the errno (NotRegularError for a wrong
// kind). Only system calls: it also runs in a forked child.
int openHere(const char* path, bool folder)
{
    // The entry is inspected before it is opened, so a device or pipe is rejected before open
    // could act on it.
    struct stat before {};
    if (::fstatat(AT_FDCWD, path, &before, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    // Devices and the like are never opened at all.
    if (folder ? !S_ISDIR(before.st_mode) : !S_ISREG(before.st_mode))
        return NotRegularError;
    int fd = -1;
    do {
        // O_NOFOLLOW refuses a link swapped in after the fstatat, which shows up as ELOOP.
        fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | (folder ? O_DIRECTORY : 0));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return errno == ELOOP ? NotRegularError : -errno;
    struct stat opened {};
    // A matching device and inode prove that the opened object is the entry inspected above and
    // not one renamed into its place in between.
    if (::fstat(fd, &opened) != 0 || opened.st_dev != before.st_dev || opened.st_ino != before.st_ino ||
        (folder ? !S_ISDIR(opened.st_mode) : !S_ISREG(opened.st_mode))) {
        ::close(fd);
        return NotRegularError;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    // Blocking mode is restored so that later reads wait for data instead of failing with EAGAIN.
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(fd);
        return -error;
    }
    return fd;
}

// The same open in a child that has become the desktop user; the descriptor
// comes back over a socket pair.
int openAsUser(const char* path, bool folder, const posix::DesktopUser& user)
{
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return -errno;
    // The kernel then checks the path against the desktop user's rights rather than this
    // process's.
    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        ::close(pair[0]);
        ::close(pair[1]);
        return -error;
    }
    if (child == 0) {
        ::close(pair[0]);
        posix::DropStep step{};
        // A failed drop does not fall back to opening with the parent's rights; the parent gets
        // -EPERM.
        int result = posix::dropToUser(user, &step) == 0 ? openHere(path, folder) : -EPERM;
        char control[CMSG_SPACE(sizeof(int))];
        std::memset(control, 0, sizeof control);
        iovec part{&result, sizeof result};
        msghdr message{};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        if (result >= 0) {
            message.msg_control = control;
            message.msg_controllen = sizeof control;
            cmsghdr* header = CMSG_FIRSTHDR(&message);
            header->cmsg_level = SOL_SOCKET;
            header->cmsg_type = SCM_RIGHTS;
            header->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(header), &result, sizeof(int));
        }
        // _exit leaves the forked copy of the parent's state alone; the exit code is 0 only when
        // the whole int was sent.
        const bool sent = ::sendmsg(pair[1], &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof result);
        ::_exit(sent ? 0 : 1);
    }
    ::close(pair[1]);
    int result = -EIO;
    char control[CMSG_SPACE(sizeof(int))];
    iovec part{&result, sizeof result};
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got = -1;
    do {
        got = ::recvmsg(pair[0], &message, MSG_CMSG_CLOEXEC);
    } while (got < 0 && errno == EINTR);
    int fd = -1;
    for (cmsghdr* header = got > 0 ? CMSG_FIRSTHDR(&message) : nullptr; header; header = CMSG_NXTHDR(&message, header))
        if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS)
            std::memcpy(&fd, CMSG_DATA(header), sizeof(int));
    ::close(pair[0]);
    int status = 0;
    // The child is reaped on every path, even when nothing arrived, so no zombie remains.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Example: a child that died before sending leaves got at 0 and result at -EIO, so -EIO comes
    // back; a full message carrying -ENOENT passes -ENOENT on.
    if (got != static_cast<ssize_t>(sizeof result) || result < 0 || fd < 0) {
        if (fd >= 0)
            ::close(fd);
        return got == static_cast<ssize_t>(sizeof result) && result < 0 ? result : -EIO;
    }
    return fd;
}

int openEntry(const std::string& path, bool folder, bool asDesktopUser, std::string& error)
{
    int result = 0;
    if (asDesktopUser) {
        if (const auto user = posix::findDesktopUser())
            result = openAsUser(path.c_str(), folder, *user);
        else
            result = openHere(path.c_str(), folder);
    } else {
        result = openHere(path.c_str(), folder);
    }
    if (result >= 0)
        return result;
    // Example: a result of -ENOENT gives strerror(ENOENT), while NotRegularError gives the text
    // for the kind of entry asked for.
    error = result == NotRegularError
                ? (folder ? "not a folder (links are not followed)" : "not a regular file (links are not followed)")
                : std::strerror(-result);
    return -1;
}

std::int64_t milliseconds(const statx_timestamp& t)
{
    // Example: tv_sec 2 and tv_nsec 345678901 give 2000 + 345 = 2345 milliseconds.
    return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

} // namespace

int openSourceFile(const std::string& path, bool asDesktopUser, std::string& error)
{
    return openEntry(path, false, asDesktopUser, error);
}

void closeSourceFile(int descriptor)
{
    ::close(descriptor);
}

std::int64_t copySourceChunk(int from, int to, std::int64_t count, std::string& error)
{
    for (;;) {
        // Null offsets advance both descriptors' own file positions; a return of 0 means the
        // source has no more bytes.
        const ssize_t n = ::copy_file_range(from, nullptr, to, nullptr, static_cast<size_t>(count), 0);
        if (n >= 0)
            return n;
        const int code = errno;
        if (code == EINTR)
            continue;
        // These codes are reported as CopyUnsupported with error left untouched, unlike any other
        // failure.
        if (code == ENOSYS || code == EXDEV || code == EINVAL || code == EOPNOTSUPP || code == EBADF || code == EPERM ||
            code == ETXTBSY)
            return CopyUnsupported;
        error = std::strerror(code);
        return CopyError;
    }
}

bool listSourceFolder(const std::string& folder, bool asDesktopUser, std::vector<SourceEntry>& entries,
                      std::string& error)
{
    entries.clear();
    const int fd = openEntry(folder, true, asDesktopUser, error);
    if (fd < 0)
        return false;
    // On success the DIR takes over fd and closedir closes it; on failure fd is still owned here.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..")
            continue;
        struct statx info {};
        // Each entry is examined relative to the folder's descriptor without following links or
        // triggering automounts; an entry that vanished or fails is skipped.
        if (::statx(fd, name.c_str(), AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT, STATX_BASIC_STATS | STATX_BTIME, &info) !=
            0)
            continue;
        const bool isFolder = S_ISDIR(info.stx_mode);
        if (!isFolder && !S_ISREG(info.stx_mode))
            continue; // links, devices, pipes and sockets are not update files
        SourceEntry entry;
        entry.name = name;
        entry.folder = isFolder;
        entry.size = isFolder ? 0 : static_cast<std::int64_t>(info.stx_size);
        entry.lastRead = milliseconds(info.stx_atime);
        entry.lastModified = milliseconds(info.stx_mtime);
        // Birth time is set only when the file system reports it; otherwise created is 0.
        entry.created = (info.stx_mask & STATX_BTIME) ? milliseconds(info.stx_btime) : 0;
        entry.ownerWritable = (info.stx_mode & S_IWUSR) != 0;
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return true;
}

long readSourceChunk(int descriptor, char* buffer, std::size_t size)
{
    for (;;) {
        // Returns the bytes read, 0 at end of file, or -1 with errno set.
        const auto n = ::read(descriptor, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        return static_cast<long>(n);
    }
}

} // namespace sys

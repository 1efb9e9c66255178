/*
 * Locks single bytes of a shared control file with Linux open-file-description locks, reads it,
 * and creates it so that the desktop user owns it. Locks belong to the open file that open() made,
 * so a second open of the file in this process conflicts with them and close() drops them all.
 */
#include "os/ControlFile.h"

#include "os/posix/DesktopUserPosix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sys {

namespace {

// Takes or releases the lock without waiting: F_OFD_SETLK fails at once on a conflict, and OFD
// locks require l_pid to be 0.
bool setLock(int fd, short type, std::int64_t offset, std::int64_t length)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = static_cast<off_t>(offset);
    lock.l_len = static_cast<off_t>(length);
    lock.l_pid = 0;
    return ::fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

} // namespace

ControlFile::~ControlFile()
{
    close();
}

// Closes any earlier file first; O_NOFOLLOW refuses a link as the last part of the path.
bool ControlFile::open(const std::string& path, std::string* error)
{
    close();
    fd_ = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd_ < 0 && error)
        *error = std::strerror(errno);
    return fd_ >= 0;
}

bool ControlFile::create(const std::string& path, const std::string& content, std::string* errorText)
{
    // File-system ids are switched only as root with a desktop user found; otherwise the file is
    // made with this process's own ids.
    std::optional<posix::DesktopUser> user;
    if (::geteuid() == 0)
        user = posix::findDesktopUser();
    // The file system sees this thread as the desktop user for the creation.
    int oldGid = -1;
    int oldUid = -1;
    if (user) {
        oldGid = ::setfsgid(user->gid);
        oldUid = ::setfsuid(user->uid);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0666);
    const int code = errno;
    if (user) {
        ::setfsuid(static_cast<uid_t>(oldUid));
        ::setfsgid(static_cast<gid_t>(oldGid));
    }
    if (fd < 0) {
        if (errorText && code != EEXIST)
            *errorText = std::strerror(code);
        // A file that already exists counts as success and sets no error text.
        return code == EEXIST;
    }
    // The mode is set again because the umask may have cleared bits of the mode given to open.
    bool ok = ::fchmod(fd, 0666) == 0;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write that returns 0 ends the loop as a failure instead of repeating forever.
        ok = n > 0;
        done += ok ? static_cast<std::size_t>(n) : 0;
    }
    ok = ::close(fd) == 0 && ok;
    if (!ok && errorText)
        *errorText = std::strerror(errno != 0 ? errno : EIO);
    return ok;
}

void ControlFile::close()
{
    if (fd_ >= 0) {
        ::close(fd_); // drops every lock held through this open file
        fd_ = -1;
    }
}

bool ControlFile::isOpen() const
{
    return fd_ >= 0;
}

bool ControlFile::lockByte(std::int64_t offset)
{
    return fd_ >= 0 && setLock(fd_, F_WRLCK, offset, 1);
}

bool ControlFile::unlockByte(std::int64_t offset)
{
    return fd_ >= 0 && setLock(fd_, F_UNLCK, offset, 1);
}

int ControlFile::readAt(std::int64_t offset, int length, char* buffer)
{
    if (fd_ < 0 || length < 0)
        return -1;
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
        return -1;
    // Example: a 10-byte file read at offset 8 for 5 bytes gives count 2; an offset at or past the
    // end gives 0, with no probe and no read.
    const std::int64_t available = std::max<std::int64_t>(0, static_cast<std::int64_t>(info.st_size) - offset);
    const int count = static_cast<int>(std::min<std::int64_t>(available, length));
    if (count > 0) {
        // Advisory locks do not stop a read, so ask whether another open file
        // holds a lock over the bytes the read covers; ours never conflict.
        struct flock probe {};
        probe.l_type = F_RDLCK;
        probe.l_whence = SEEK_SET;
        probe.l_start = static_cast<off_t>(offset);
        probe.l_len = count;
        // A read-lock probe conflicts only with write locks, so the read fails when another open
        // file write-locks any byte in range.
        if (::fcntl(fd_, F_OFD_GETLK, &probe) != 0 || probe.l_type != F_UNLCK)
            return -1;
    }
    ssize_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd_, buffer + done, static_cast<std::size_t>(count - done), offset + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return static_cast<int>(done);
}

} // namespace sys

/*
 * Writes files so that a crash leaves the old content or the complete new one. createBeside makes
 * an exclusive hidden temporary beside the target, the content is written and fsynced into it, and
 * commitBeside renames it over the target and flushes the folder. replaceFileContent carries over
 * an existing file's mode and owner. It falls back to a truncating in-place write when the folder
 * refuses a new file or the owner cannot be kept. publishFile and publishFileCopy create 0644
 * files.
 */
#include "os/FileSync.h"
#include "os/posix/NewFilePosix.h"

#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace sys {

namespace {

// Retries only on EINTR; any other failure returns -1 with errno as open left it.
int openRetrying(const char* path, int flags, mode_t mode = 0)
{
    int fd = -1;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// write may store fewer bytes than asked: for 10 bytes with a first write of 6, the next call is
// asked for the remaining 4. A zero-byte write counts as failure so the loop cannot spin.
bool writeAll(int fd, std::string_view content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The old way, for a file whose folder this process cannot write: the file
// keeps its inode, so a crash half-way can leave it partial.
bool rewriteInPlace(const std::string& path, const std::string& content)
{
    // Without O_CREAT the file must already exist; O_NOFOLLOW fails the open when the last path
    // component is a symbolic link.
    const int fd = openRetrying(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::ftruncate(fd, 0) == 0 && writeAll(fd, content) && ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

} // namespace

namespace posix {

std::string folderOf(const std::string& Path)
{
    const std::size_t slash = Path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // Only the last slash counts: "a/b/c" gives "a/b", "/etc" gives "/", and a bare "c" gives ".".
    return slash == 0 ? std::string("/") : Path.substr(0, slash);
}

std::string nameOf(const std::string& Path)
{
    const std::size_t slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

void flushFolder(const std::string& Folder)
{
    const int fd = openRetrying(Folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

int createBeside(const std::string& Path, std::string& Temporary)
{
    // For "/d/f.txt" the stem is "/d/.f.txt.", a hidden name in the same folder, so the later
    // rename stays within one file system.
    const std::string stem = folderOf(Path) + "/." + nameOf(Path) + ".";
    std::random_device random;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        Temporary = stem + std::to_string(random()) + ".new";
        fd = openRetrying(Temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        // EEXIST only means the random name was taken and another is drawn, up to 16 tries; any
        // other error stops at once.
        if (fd < 0 && errno != EEXIST)
            return -1;
    }
    return fd;
}

bool commitBeside(int Fd, bool Ready, const std::string& Temporary, const std::string& Path, const std::string& Content)
{
    // Ready carries the caller's earlier steps, so their failure also removes the temporary here.
    bool ok = Ready && writeAll(Fd, Content) && ::fsync(Fd) == 0;
    ok = ::close(Fd) == 0 && ok;
    if (ok && ::rename(Temporary.c_str(), Path.c_str()) == 0) {
        flushFolder(folderOf(Path));
        return true;
    }
    // errno is kept across unlink so the caller sees the error that caused the rollback.
    const int error = errno;
    ::unlink(Temporary.c_str());
    errno = error;
    return false;
}

bool writeNewFile(const std::string& Path, const std::string& Content, mode_t Mode)
{
    std::string temporary;
    const int fd = createBeside(Path, temporary);
    if (fd < 0)
        return false;
    return commitBeside(fd, ::fchmod(fd, Mode) == 0, temporary, Path, Content);
}

} // namespace posix

using posix::flushFolder;
using posix::folderOf;

bool flushFileToDisk(const std::string& path)
{
    const int fd = openRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync(fd) == 0;
    ::close(fd);
    return ok;
}

bool replaceFileContent(const std::string& path, const std::string& content)
{
    struct stat old {};
    const bool exists = ::lstat(path.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode)) {
        errno = EINVAL; // a link or anything but a plain file is not replaced
        return false;
    }
    std::string temporary;
    const int fd = posix::createBeside(path, temporary);
    if (fd < 0) {
        // EACCES, EPERM or EROFS on the folder switch an existing file to an in-place write; a
        // file not there yet just fails.
        if (exists && (errno == EACCES || errno == EPERM || errno == EROFS))
            return rewriteInPlace(path, content);
        return false;
    }
    // 07777 keeps the permission, setuid, setgid and sticky bits without the file-type bits; a new
    // file gets 0600.
    const bool ok = ::fchmod(fd, exists ? (old.st_mode & 07777) : 0600) == 0;
    if (ok && exists && (old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
        ::fchown(fd, old.st_uid, old.st_gid) != 0) {
        // Another's file that this process may write but not give away: it
        // keeps its owner only when written in place.
        ::close(fd);
        ::unlink(temporary.c_str());
        return rewriteInPlace(path, content);
    }
    return posix::commitBeside(fd, ok, temporary, path, content);
}

bool publishFile(const std::string& path, const std::string& content)
{
    return posix::writeNewFile(path, content, 0644);
}

bool publishFileCopy(const std::string& path, const std::string& source)
{
    const int from = openRetrying(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (from < 0)
        return false;
    std::string temporary;
    const int to = posix::createBeside(path, temporary);
    if (to < 0) {
        const int error = errno;
        ::close(from);
        errno = error;
        return false;
    }
    struct stat info {};
    bool ok = ::fstat(from, &info) == 0 && S_ISREG(info.st_mode) && ::fchmod(to, 0644) == 0;
    std::string piece(std::size_t(1) << 16, '\0');
    while (ok) {
        const ssize_t n = ::read(from, piece.data(), piece.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // End of file (0) ends the copy with success; a read error ends it with failure.
            ok = n == 0;
            break;
        }
        ok = writeAll(to, std::string_view(piece.data(), static_cast<std::size_t>(n)));
    }
    const int error = errno;
    ::close(from);
    errno = error;
    // The pieces are written; the commit adds nothing and renames into place.
    return posix::commitBeside(to, ok, temporary, path, std::string());
}

} // namespace sys

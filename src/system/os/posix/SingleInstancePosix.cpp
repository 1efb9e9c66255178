#include "os/SingleInstance.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace sys {

namespace {

sockaddr_un abstractAddress(const std::string& name, socklen_t& size)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Abstract namespace: a leading NUL, no file behind it.
    const std::size_t length = std::min(name.size(), sizeof(address.sun_path) - 1);
    std::memcpy(address.sun_path + 1, name.data(), length);
    size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length);
    return address;
}

// Whether the socket of that name is held by a process running as root:
// only such a holder is another elevated copy. A holder that does not
// accept a connection at once (not listening, or its queue full) proves
// nothing, and never makes this wait.
bool heldByRoot(const sockaddr_un& address, socklen_t size)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return false;
    bool root = false;
    int rc = -1;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), size);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        ucred peer{};
        socklen_t length = sizeof peer;
        root = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && length == sizeof peer && peer.uid == 0;
    }
    ::close(fd);
    return root;
}

} // namespace

NamedMutex::~NamedMutex()
{
    release();
}

bool NamedMutex::create(const std::string& name, const std::string& rootFolder)
{
    release();
    const bool elevated = ::geteuid() == 0 && !rootFolder.empty();
    if (elevated) {
        // A lock on a file of root's in the program folder: no other user
        // can make, hold or replace it there.
        std::string path = rootFolder;
        if (path.back() != '/')
            path += '/';
        path += "." + name + ".lock";
        int fd = -1;
        do {
            fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0600);
        } while (fd < 0 && errno == EINTR);
        struct stat info {};
        if (fd >= 0 && ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 && info.st_nlink == 1) {
            int rc = -1;
            do {
                rc = ::flock(fd, LOCK_EX | LOCK_NB);
            } while (rc != 0 && errno == EINTR);
            if (rc != 0 && errno == EWOULDBLOCK) {
                ::close(fd);
                return false;
            }
            if (rc == 0)
                lockFd_ = fd;
            else
                ::close(fd);
        } else if (fd >= 0) {
            // Not a file of root's: the start checks refuse such a folder.
            ::close(fd);
        }
    }

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true;
    socklen_t size = 0;
    const sockaddr_un address = abstractAddress(name, size);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), size) != 0) {
        const int error = errno;
        ::close(fd);
        if (error != EADDRINUSE)
            return true;
        // Elevated, only another copy running as root stops this one; any
        // user can bind the name.
        if (elevated && !heldByRoot(address, size))
            return true;
        release();
        return false;
    }
    // Listening, so that an elevated copy can ask who holds it.
    ::listen(fd, 1);
    fd_ = fd;
    return true;
}

void NamedMutex::release()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (lockFd_ >= 0) {
        ::close(lockFd_);
        lockFd_ = -1;
    }
}

} // namespace sys

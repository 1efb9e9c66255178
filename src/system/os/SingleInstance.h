#pragma once
// The system-wide named guard that allows one copy of the program per machine.
// Windows: a named mutex. Linux: an abstract-namespace Unix socket of the
// same name, which the kernel releases when the process ends in any way. Any
// user can bind that name, so a process running as root holds a lock on a
// file of root's in RootFolder instead, and a socket of the name stops it
// only when its holder runs as root too.

#include <string>

namespace sys {

class NamedMutex final {
public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // False exactly when a guard of that name already exists; true otherwise,
    // also when it could not be made for another reason. RootFolder (POSIX,
    // as root): the folder, writable by root alone, of the guard's lock file
    // "." + name + ".lock".
    bool create(const std::string& name, const std::string& rootFolder = std::string());
    void release();

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
    int lockFd_ = -1;
#endif
};

} // namespace sys

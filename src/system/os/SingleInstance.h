#pragma once
// The system-wide named guard that allows one copy of the program per machine.
// Windows: a named mutex. Linux: an abstract-namespace Unix socket of the
// same name, which the kernel releases when the process ends in any way.

#include <string>

namespace sys {

class NamedMutex final {
public:
    NamedMutex() = default;
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    // False exactly when a guard of that name already exists; true otherwise,
    // also when it could not be made for another reason.
    bool create(const std::string& name);
    void release();

private:
#ifdef _WIN32
    void* handle_ = nullptr;
#else
    int fd_ = -1;
#endif
};

} // namespace sys

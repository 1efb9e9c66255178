#pragma once
// A system library loaded while the program runs, for a part that only some
// runs need: the program then starts without it and what it brings in.
// POSIX: dlopen and dlsym; Windows: LoadLibrary and GetProcAddress. The
// library is searched for where the system looks for the program's own
// libraries; a library once loaded stays loaded until the program ends.

#include <string>

namespace sys {

class SharedLibrary {
public:
    // Loads name ("libcurl.so.4"). On failure, valid() is false and error()
    // says why, in the system's words.
    explicit SharedLibrary(const std::string& name);
    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    bool valid() const { return handle_ != nullptr; }
    const std::string& error() const { return error_; }

    // The address of an exported function, or null (then error() says why).
    void* symbol(const char* name);

private:
    void* handle_ = nullptr;
    std::string name_;
    std::string error_;
};

} // namespace sys

/*
 * Opens a shared library with every symbol resolved at load and kept out of the global scope, then
 * looks up symbols in it, keeping the loader's last message in error_.
 */
#include "os/SharedLibrary.h"

#include <dlfcn.h>

namespace sys {

SharedLibrary::SharedLibrary(const std::string& name) : name_(name)
{
    handle_ = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        const char* why = ::dlerror();
        error_ = why ? why : name + ": cannot be loaded";
    }
}

void* SharedLibrary::symbol(const char* name)
{
    if (!handle_)
        return nullptr;
    ::dlerror();
    void* address = ::dlsym(handle_, name);
    if (!address) {
        const char* why = ::dlerror();
        error_ = why ? why : name_ + ": " + name + ": symbol not found";
    }
    return address;
}

} // namespace sys

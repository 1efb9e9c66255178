#include "os/StartHygiene.h"

#include <cstdlib>
#include <unistd.h>

namespace sys {

StartHygiene secureProcessStart()
{
    StartHygiene result;
    // The dynamic loader has read its variables already; a sudo or pkexec
    // start has reset them, and the installer's start clears them again.
    result.librarySearchRestricted = true;
    result.elevated = ::geteuid() == 0;
    if (!result.elevated)
        return result;
    for (const std::string& name : untrustedStartVariables()) {
        if (std::getenv(name.c_str()) == nullptr)
            continue;
        ::unsetenv(name.c_str());
        result.removed.push_back(name);
    }
    return result;
}

} // namespace sys

#include "os/FileAccess.h"

namespace sys {

bool removeReadAccessOfOthers(const std::string&, bool* removed)
{
    if (removed)
        *removed = false;
    return true;
}

std::vector<AccessFault> findAccessFaults(const std::vector<std::string>&, const std::vector<std::string>&)
{
    return {};
}

} // namespace sys

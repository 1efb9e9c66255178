#include "os/StartHygiene.h"

namespace sys {

StartHygiene secureProcessStart()
{
    return {};
}

} // namespace sys

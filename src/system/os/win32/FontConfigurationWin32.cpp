#include "os/FontConfiguration.h"

namespace sys {

// Windows keeps its fonts' list in the system; there is nothing to read ahead.
struct FontConfigurationLoad::Thread {};

FontConfigurationLoad::FontConfigurationLoad() = default;
FontConfigurationLoad::~FontConfigurationLoad() = default;

} // namespace sys

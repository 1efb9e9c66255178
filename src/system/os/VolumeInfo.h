#pragma once
// Volume information. Windows: GetVolumeInformationA of a drive root. POSIX:
// statfs of a path (a bare drive letter means "/"): the file-system type, an
// empty volume name and a serial number folded from the file-system id.

#include <cstdint>
#include <string>

namespace sys {

struct VolumeInfo {
    std::string volumeName;
    std::string fileSystemName;
    std::uint32_t serialNumber = 0;
};

bool getVolumeInfo(const std::string& driveOrPath, VolumeInfo& info);

} // namespace sys

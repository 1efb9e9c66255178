/*
 * Fills a VolumeInfo for a path from statfs: a file system name from the reported type number, and
 * a serial number folded from the file system id.
 */
#include "os/VolumeInfo.h"

#include <cstring>
#include <sys/statfs.h>
#include <sys/vfs.h>

namespace sys {

namespace {

std::string typeName(unsigned long magic)
{
    switch (magic) {
    case 0xEF53: return "ext4";
    case 0x01021994: return "tmpfs";
    case 0x9123683E: return "btrfs";
    case 0x58465342: return "xfs";
    case 0x4d44: return "vfat";
    case 0x5346544e: return "ntfs";
    case 0x6969: return "nfs";
    case 0xFF534D42: return "cifs";
    case 0x794c7630: return "overlay";
    case 0x65735546: return "fuse";
    case 0x2011BAB0: return "exfat";
    default: return "unknown";
    }
}

} // namespace

bool getVolumeInfo(const std::string& driveOrPath, VolumeInfo& info)
{
    // Reset first so that a failed call leaves a default VolumeInfo behind.
    info = VolumeInfo{};
    // An empty argument or a single character, such as a bare drive letter, queries the root "/";
    // for example "C" becomes "/".
    const std::string path = (driveOrPath.empty() || driveOrPath.size() == 1) ? "/" : driveOrPath;
    struct statfs fs{};
    if (::statfs(path.c_str(), &fs) != 0)
        return false;
    // Any type number not listed in typeName gives "unknown".
    info.fileSystemName = typeName(static_cast<unsigned long>(fs.f_type));
    int words[2] = {};
    // The id must be exactly two ints; copying it as raw bytes avoids naming its fields.
    static_assert(sizeof(fs.f_fsid) == sizeof(words));
    std::memcpy(words, &fs.f_fsid, sizeof words);
    // The two words are XORed; for example {1, 2} gives 3.
    info.serialNumber = static_cast<std::uint32_t>(words[0]) ^ static_cast<std::uint32_t>(words[1]);
    return true;
}

} // namespace sys

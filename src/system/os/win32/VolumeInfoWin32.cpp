#include "os/VolumeInfo.h"

#include <windows.h>

namespace sys {

namespace {

// The root that GetVolumeInformationA asks about: a drive letter gives
// "X:\"; a path that starts with a drive gives that drive's root.
std::string volumeRoot(const std::string& driveOrPath)
{
    if (driveOrPath.size() == 1 || (driveOrPath.size() >= 2 && driveOrPath[1] == ':'))
        return driveOrPath.substr(0, 1) + ":\\";
    std::string root = driveOrPath;
    if (!root.empty() && root.back() != '\\')
        root += '\\';
    return root;
}

} // namespace

bool getVolumeInfo(const std::string& driveOrPath, VolumeInfo& info)
{
    info = VolumeInfo{};
    char volumeName[260] = {};
    char fileSystemName[260] = {};
    DWORD serial = 0;
    DWORD maxComponent = 0;
    DWORD flags = 0;
    const std::string root = volumeRoot(driveOrPath);
    if (!::GetVolumeInformationA(root.c_str(), volumeName, sizeof volumeName, &serial, &maxComponent, &flags,
                                 fileSystemName, sizeof fileSystemName))
        return false;
    info.volumeName = volumeName;
    info.fileSystemName = fileSystemName;
    info.serialNumber = serial;
    return true;
}

} // namespace sys

#pragma once
// Version information of a program file. Windows: the version resource.
// POSIX: the block that the build embeds in the program (see
// cmake/version_stamp.cpp.in), found by scanning the file, so a downloaded
// copy can be read as well as the running program.

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace sys {

struct FileVersionInfo {
    // The fixed file version: four 16-bit numbers; absent when the file has none.
    std::optional<std::array<std::uint16_t, 4>> fixed;
    // The "FileVersion" string of the U.S. English, code page 1252 block.
    std::optional<std::string> fileVersionString;
};

// nullopt when the file cannot be read or carries no version information.
std::optional<FileVersionInfo> readFileVersion(const std::string& path);

// The FileVersion that the build put into this program.
const char* embeddedFileVersion();

} // namespace sys

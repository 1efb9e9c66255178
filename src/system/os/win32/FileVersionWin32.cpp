/*
 * Reads an executable's version resource: the fixed four-part file version and the FileVersion
 * string of one language block. Each part is filled on its own, so either may be absent from the
 * result.
 */
#include "os/FileVersion.h"

#include <windows.h>

#include <vector>

namespace sys {

std::optional<FileVersionInfo> readFileVersion(const std::string& path)
{
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeA(path.c_str(), &ignored);
    if (size == 0)
        return std::nullopt;
    std::vector<char> data(size);
    if (!::GetFileVersionInfoA(path.c_str(), 0, size, data.data()))
        return std::nullopt;

    FileVersionInfo info;
    void* value = nullptr;
    UINT length = 0;
    char root[] = "\\";
    // The root query returns the fixed block. Its length is checked before the cast, so a short
    // block is never read past its end.
    if (::VerQueryValueA(data.data(), root, &value, &length) && value != nullptr &&
        length >= sizeof(VS_FIXEDFILEINFO)) {
        const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
        if (fixed->dwSignature == 0xFEEF04BD) {
            // Splits the two 32-bit halves into four 16-bit parts, high word first. For example,
            // MS 0x00020001 and LS 0x00030000 give 2.1.3.0.
            info.fixed = std::array<std::uint16_t, 4>{HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                                                      HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
        }
    }
    // U.S. English, code page 1252; no other language block is tried.
    char fileVersion[] = "\\StringFileInfo\\040904E4\\FileVersion";
    value = nullptr;
    length = 0;
    if (::VerQueryValueA(data.data(), fileVersion, &value, &length) && value != nullptr) {
        // length counts characters and may include the terminating NUL.
        std::string text(static_cast<const char*>(value), length);
        const auto nul = text.find('\0');
        if (nul != std::string::npos)
            text.resize(nul);
        info.fileVersionString = std::move(text);
    }
    return info;
}

} // namespace sys

/*
 * Scans a binary file in 1 MiB chunks for a marker string and returns the text after it, which
 * must end with a NUL within 64 bytes. The text comes back as it is, plus its four numeric fields
 * when it has the exact form a.b.c.d. Chunks overlap by the marker length plus 64 bytes so that a
 * marker and value split by a chunk boundary are still found.
 */
#include "os/FileVersion.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <fstream>
#include <vector>

namespace sys {

namespace {

// Assembled at run time so that this reader's own binary holds no copy of
// the marker next to "FileVersion=".
std::string marker()
{
    std::string m(1, '\x7f');
    m += "MARLOWEN-VERSIONINFO";
    m += '\x7f';
    m += "FileVersion=";
    return m;
}

std::optional<std::array<std::uint16_t, 4>> fixedFrom(const std::string& text)
{
    std::array<std::uint16_t, 4> fields{};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (std::size_t i = 0; i < 4; ++i) {
        unsigned value = 0;
        auto [next, ec] = std::from_chars(p, end, value);
        if (ec != std::errc() || next == p || value > 0xFFFF)
            return std::nullopt;
        fields[i] = static_cast<std::uint16_t>(value);
        p = next;
        if (i < 3) {
            if (p == end || *p != '.')
                return std::nullopt;
            ++p;
        }
    }
    if (p != end)
        return std::nullopt;
    return fields;
}

} // namespace

std::optional<FileVersionInfo> readFileVersion(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    const std::string needle = marker();
    constexpr std::size_t chunk = 1 << 20;
    constexpr std::size_t maxValue = 64;
    std::vector<char> buffer;
    std::size_t carried = 0;
    for (;;) {
        buffer.resize(carried + chunk);
        in.read(buffer.data() + carried, static_cast<std::streamsize>(chunk));
        const std::size_t filled = carried + static_cast<std::size_t>(in.gcount());
        // A read shorter than the buffer means end of file or a read error, so this pass is the
        // last.
        const bool last = filled < buffer.size();
        auto it = std::search(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(filled),
                              needle.begin(), needle.end());
        while (it != buffer.begin() + static_cast<std::ptrdiff_t>(filled)) {
            const std::size_t start = static_cast<std::size_t>(it - buffer.begin()) + needle.size();
            const std::size_t stop = std::min(filled, start + maxValue);
            const auto nul = std::find(buffer.begin() + static_cast<std::ptrdiff_t>(start),
                                       buffer.begin() + static_cast<std::ptrdiff_t>(stop), '\0');
            // A value with no NUL inside its window is rejected and the next occurrence of the
            // marker is tried.
            if (nul != buffer.begin() + static_cast<std::ptrdiff_t>(stop)) {
                FileVersionInfo info;
                info.fileVersionString = std::string(buffer.begin() + static_cast<std::ptrdiff_t>(start), nul);
                info.fixed = fixedFrom(*info.fileVersionString);
                return info;
            }
            // stop == filled puts this marker inside the last marker-plus-64 bytes, which is
            // exactly the carried tail, so it and any later match are searched again next pass.
            if (!last && stop == filled)
                break; // the value runs past this chunk: read on with the overlap
            it = std::search(it + 1, buffer.begin() + static_cast<std::ptrdiff_t>(filled), needle.begin(),
                             needle.end());
        }
        if (last)
            return std::nullopt;
        // Keep enough of the tail that a marker and value across the boundary are seen.
        carried = std::min(filled, needle.size() + maxValue);
        std::memmove(buffer.data(), buffer.data() + filled - carried, carried);
    }
}

} // namespace sys

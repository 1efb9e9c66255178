/*
 * Reads a whole source file through openSourceFile and readSourceChunk in 64 KiB chunks, and
 * closes the descriptor on every path after a successful open.
 */
#include "os/SourceFiles.h"

#include <cerrno>
#include <cstring>

namespace sys {

bool readSourceText(const std::string& path, bool asDesktopUser, std::size_t limit, std::string& content,
                    std::string& error)
{
    content.clear();
    const int fd = openSourceFile(path, asDesktopUser, error);
    if (fd < 0)
        return false;
    char buffer[65536];
    for (;;) {
        const long n = readSourceChunk(fd, buffer, sizeof buffer);
        if (n < 0) {
            error = std::strerror(errno);
            break;
        }
        if (n == 0) {
            closeSourceFile(fd);
            return true;
        }
        // Checked before appending, so content never exceeds limit: with limit 100 and 90 bytes
        // held, a 20-byte chunk gives 110 and fails.
        if (content.size() + static_cast<std::size_t>(n) > limit) {
            error = "is larger than " + std::to_string(limit) + " bytes";
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    closeSourceFile(fd);
    // A failure leaves content empty, never partly filled.
    content.clear();
    return false;
}

} // namespace sys

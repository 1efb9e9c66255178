#pragma once
// Reading a local update source: a folder the desktop user may have picked
// and may write. Only regular files and folders are read; a link or anything
// else (a device, a pipe, a socket) is skipped in a listing and refused when
// opened, and no link is followed at open time. With asDesktopUser (this
// process elevated, a desktop user known) the open happens with that user's
// rights, so the source gives root nothing the user could not read.
// POSIX: a forked child takes the desktop user's groups, group and user and
// hands the open descriptor back over a socket pair (SCM_RIGHTS); the parent
// keeps root's rights for what it writes. Windows: the entry is opened with
// FILE_FLAG_OPEN_REPARSE_POINT and refused when it is a reparse point.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sys {

struct SourceEntry {
    std::string name;
    bool folder = false;
    std::int64_t size = 0;
    // Milliseconds since 1970 (UTC); created is 0 where the system keeps none.
    std::int64_t lastRead = 0;
    std::int64_t lastModified = 0;
    std::int64_t created = 0;
    bool ownerWritable = true;
};

// Opens the regular file at path for reading. Returns a descriptor (POSIX: a
// file descriptor; Windows: a C runtime descriptor), or -1 with error set.
int openSourceFile(const std::string& path, bool asDesktopUser, std::string& error);
// Closes a descriptor openSourceFile returned.
void closeSourceFile(int descriptor);
// Reads up to size bytes from a descriptor openSourceFile returned: the
// bytes read, 0 at the end, or -1 with errno set.
long readSourceChunk(int descriptor, char* buffer, std::size_t size);

// Copies up to count bytes from the current position of descriptor from to
// the current position of descriptor to inside the system, without passing
// them through this process. Returns the bytes copied (0 at the end of from),
// CopyError with error set, or CopyUnsupported when the system cannot copy
// between these two files (then nothing was copied and the caller reads and
// writes itself; always so on Windows).
constexpr std::int64_t CopyError = -1;
constexpr std::int64_t CopyUnsupported = -2;
std::int64_t copySourceChunk(int from, int to, std::int64_t count, std::string& error);

// The whole of a small regular file, opened as openSourceFile opens it (no
// link followed; with asDesktopUser, with that user's rights). False, with
// error set, when it cannot be opened or read, or holds more than limit bytes
// (nothing beyond limit + 1 bytes is read).
bool readSourceText(const std::string& path, bool asDesktopUser, std::size_t limit, std::string& content,
                    std::string& error);

// The regular files and folders directly in folder. False, with error set,
// when folder itself is a link, not a folder, or cannot be read.
bool listSourceFolder(const std::string& folder, bool asDesktopUser, std::vector<SourceEntry>& entries,
                      std::string& error);

} // namespace sys

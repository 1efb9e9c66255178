#pragma once
// Making a file's contents durable. Windows: FlushFileBuffers on a handle
// opened for writing. POSIX: fsync. False when the file cannot be opened or
// the system reports the flush failed.

#include <string>

namespace sys {

bool flushFileToDisk(const std::string& path);

// Replaces the file at path with content as a whole: a new file is written
// next to it, flushed, and renamed over it, and the folder is flushed, so a
// crash or a full disk leaves either the old file or the new one. The old
// file's access rights (POSIX: mode, owner and group) carry over; a new file
// is readable and writable by its owner only. Where no new file can be made
// in the folder (the caller may write the file but not the folder), the file
// is rewritten in place. False when the content could not be written whole.
bool replaceFileContent(const std::string& path, const std::string& content);

// Puts content at path for others to read, in a folder that other users may
// write: a new file is created exclusively in that folder (readable by all,
// writable by its owner: 0644), written, flushed, and renamed onto path, and
// the folder is flushed. Whatever is found at path (a file or a planted link)
// is replaced, never opened or followed. False when anything failed; then
// path is as it was.
bool publishFile(const std::string& path, const std::string& content);
// The same with the content of the file at source, which is read in pieces
// as it is written: the memory used does not grow with the file's size.
// source is opened without following a link (POSIX).
bool publishFileCopy(const std::string& path, const std::string& source);

} // namespace sys

#pragma once
// Making a file's contents durable. Windows: FlushFileBuffers on a handle
// opened for writing. POSIX: fsync. False when the file cannot be opened or
// the system reports the flush failed.

#include <string>

namespace sys {

bool flushFileToDisk(const std::string& path);

} // namespace sys

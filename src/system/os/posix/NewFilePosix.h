#pragma once
// POSIX only: a file written as a new file beside its final name and renamed
// over it, so that a crash leaves the old content or the new, never a part,
// and a link planted under the name is replaced, never followed.

#include <string>
#include <sys/types.h>

namespace sys::posix {

std::string folderOf(const std::string& Path);
std::string nameOf(const std::string& Path);
// Flushes a folder's entries (a rename into it) to disk; failures are ignored.
void flushFolder(const std::string& Folder);

// A new, empty file of mode 0600 beside Path, created exclusively without
// following a link; its descriptor and name, or -1 with errno.
int createBeside(const std::string& Path, std::string& Temporary);
// Writes Content into Fd, flushes and closes it, renames Temporary over Path
// and flushes the folder. When Ready is false or a step fails, Temporary is
// removed and the result is false (errno as the failing step left it).
bool commitBeside(int Fd, bool Ready, const std::string& Temporary, const std::string& Path,
                  const std::string& Content);
// Both steps, the new file getting Mode.
bool writeNewFile(const std::string& Path, const std::string& Content, mode_t Mode);

} // namespace sys::posix

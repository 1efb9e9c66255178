#pragma once
// Opening a document with the program the desktop associates with its kind,
// as the shell does when a user opens the file: Windows ShellExecute "open",
// POSIX xdg-open. The caller does not wait for that program.

#include <string>

namespace sys {

// Starts the desktop's program for the document at path (a full path), with
// workingFolder as its current directory, and returns at once. False when the
// program could not be started.
bool openDocument(const std::string& path, const std::string& workingFolder);

} // namespace sys

#pragma once
// Starting a program that outlives this process: the restart script of a
// self-update. The caller does not wait for it and may end at once.
// Windows: CreateProcess with a hidden window, no console and no inherited
// handles. POSIX: fork twice, a new session without a terminal, the standard
// streams on /dev/null and none of this process's other descriptors (so the
// single-instance socket and the user-control file's locks are not held by
// the script once this process has gone).

#include "os/ProcessLauncher.h"

#include <string>
#include <vector>

namespace sys {

// The system's command interpreter, by full path: Windows the system
// folder's cmd.exe, POSIX /bin/sh.
std::string commandInterpreter();

// Starts words[0] (a full path) in workingFolder and returns at once.
// POSIX: the words reach the program unchanged as its arguments.
// Windows: the words are joined with blanks as they are into the command
// line (words[0] quoted), so the caller quotes them as the program expects.
// True when the program was started; false, with failure set, when not.
bool startDetached(const std::vector<std::string>& words, const std::string& workingFolder, LaunchFailure& failure);

// This process's id, as the restart script waits for it.
long currentProcessId();

} // namespace sys

#pragma once
// Facts about this process and the system it runs on.

#include <string>
#include <vector>

namespace sys {

// Full path of the running program file (links resolved).
std::string executablePath();
bool setCurrentDirectory(const std::string& path);
std::string currentDirectory();

// The arguments after the program name, as the host passed them. On Windows
// the raw command line is split by splitCommandLine; on POSIX the shell or
// exec caller has split it already and argv is taken as given.
std::vector<std::string> commandLineArguments(int argc, char** argv);

// True when the development environment runs (Windows: a "TAppBuilder"
// window; POSIX: MARLOWEN_DEVELOPMENT=1, never for a process running as
// root, whose caller may have set the variable).
bool developmentEnvironmentRunning();

// Windows: NT family with major version above 5. POSIX: running elevated
// (effective user 0), which is what the Windows test stands for here.
bool isVistaOrHigher();

// The short (8.3) form of a path; the path unchanged when there is none.
std::string shortPathName(const std::string& path);

// An environment variable, empty when unset.
std::string environmentValue(const char* name);

// Gives an environment variable a value for this process and the programs
// it starts, unless it already has one; false when it could not be set.
bool setEnvironmentDefault(const char* name, const char* value);
// Gives an environment variable a value for this process and the programs it
// starts, replacing any it has; false when it could not be set.
bool setEnvironmentValue(const char* name, const char* value);

// Whether a window system can be reached. POSIX: DISPLAY or WAYLAND_DISPLAY
// names one. Windows: always.
bool displayAvailable();

// The Qt platform plugin of a run without a user: one that shows nothing.
// POSIX: "minimal", which has no font database, so that neither fontconfig's
// files nor a font file is read (text is measured in uniform boxes, which no
// one sees). Windows: "offscreen", the plugin the package ships.
const char* headlessWindowSystem();

char nativeSeparator();

// Makes every file and folder this process creates its owner's alone
// (POSIX: umask 077); what others must read or run is given its mode
// explicitly. Programs this process starts get the caller's mask back
// (callerFileCreationMask). Windows: nothing to do.
void restrictFileCreationMask();
// The mask this process was started with, once restrictFileCreationMask has
// run; -1 before (POSIX). Windows: -1.
int callerFileCreationMask();

// Keeps this process's memory (passwords included) out of crash dumps.
// POSIX: prctl(PR_SET_DUMPABLE, 0), which also keeps other processes of the
// same user from tracing it, and a core size limit of 0. Windows: no
// Windows Error Reporting dialog or report for this process.
void disableCoreDumps();

} // namespace sys

#pragma once
// Starting an installer and waiting for it while the caller keeps its user
// interface alive. The program and its arguments are passed as a list and
// never joined into a text that is split again.
// Windows: CreateProcessW, or CreateProcessWithTokenW with the desktop
// shell's token for an un-elevated start; the program's path is the
// application name and the command line is built so that CommandLineToArgvW
// gives back the same list. POSIX: fork and exec without a shell; an
// un-elevated start runs the program as the desktop user (SUDO_UID, else
// PKEXEC_UID) with that user's groups, HOME, USER, LOGNAME, a clean PATH and
// no loader variables. Either way the program receives no descriptor but
// its standard input, output and error.

#include "os/SettingsHandOver.h"

#include <functional>
#include <string>
#include <vector>

namespace sys {

// A started process as the next start of this program can find it again:
// its id and the time the system started it (POSIX: /proc/<pid>/stat field
// 22, clock ticks since boot; Windows: the creation time), which tells it from
// a later process that got the same id.
struct StartedProcess {
    long pid = 0;
    unsigned long long startTime = 0;
};

// The start time of process pid; 0 when there is no such process.
unsigned long long processStartTime(long pid);
// True while that very process runs.
bool processRunning(const StartedProcess& process);
// Waits until that process has ended, calling pump once first and then after
// every wait of at most 100 ms. The process need not be this one's child.
void waitForProcessEnd(const StartedProcess& process, const std::function<void()>& pump);

struct LaunchRequest {
    std::string program;                // the program file (a path), or a name looked up on PATH
    std::vector<std::string> arguments; // what follows the program name
    int showState = 5;                  // SW_SHOW
    bool unelevated = false;            // start as the desktop user instead of elevated
    // POSIX, un-elevated: this settings file alone is lent to the desktop
    // user while the program runs (the installer leaves its result in it);
    // see SettingsHandOver.h. When it cannot be lent, nothing is started.
    SettingsLoan sharedSettings;
    std::string workingFolder; // where the program runs; empty: the caller's current folder
    // A program file inside this folder (downloaded installers) is opened
    // once without following links and must be a regular file (root's, when
    // this process is root); verify (when set) checks it from that open
    // descriptor; then it is made 0755 (POSIX) and started only if its path
    // still names the very file that was checked.
    std::string downloadFolder;
    std::function<bool(int descriptor)> verify;
    // POSIX: how long the started child may take to become the program.
    int startLimitSeconds = 30;
    // Called once the process exists and before it runs the program (POSIX:
    // between fork and exec; Windows: created suspended). The program runs
    // only when this returns true; a caller that dies here leaves no program
    // running.
    std::function<bool(const StartedProcess&)> recordStart;
};

// The system call that failed and the error number it reported; message,
// when set, is a line of its own that says what happened.
struct LaunchFailure {
    std::string call;
    long error = 0;
    std::string message;
};

// Windows: at most this many characters in the command line (the program's
// path, quoted, and its arguments); a longer one is refused, never cut.
inline constexpr std::size_t MaxCommandLineCharacters = 512;
inline constexpr long CommandLineTooLongError = 206; // ERROR_FILENAME_EXCED_RANGE

// Whether an un-elevated start would find a desktop user to start as (the
// same lookup runAndWait makes): POSIX, SUDO_UID or PKEXEC_UID naming an
// account; Windows, the desktop shell's window and process.
bool desktopUserKnown();

// Starts the program and waits until it has ended, calling pump once first
// and then after every wait of at most 100 ms. True when it was started (its
// exit status does not matter); false, with failure set, when it was not.
bool runAndWait(const LaunchRequest& request, const std::function<void()>& pump, LaunchFailure& failure);

} // namespace sys

#pragma once
// Starting an installer and waiting for it while the caller keeps its user
// interface alive. Windows: CreateProcessA, or CreateProcessWithTokenW with
// the desktop shell's token for an un-elevated start. POSIX: fork and exec
// without a shell; an un-elevated start runs the program as the desktop
// user (SUDO_UID, else PKEXEC_UID).

#include <functional>
#include <string>

namespace sys {

struct LaunchRequest {
    std::string commandLine; // program and arguments, split like the host's command line
    int showState = 5;       // SW_SHOW
    bool unelevated = false; // start as the desktop user instead of elevated
    // POSIX, un-elevated: this file alone is made writable for the desktop
    // user while the program runs (the installer leaves its result in it);
    // its owner and mode are restored afterwards.
    std::string sharedFile;
    std::string workingFolder; // where the program runs; empty: the caller's current folder
    // A program file inside this folder (downloaded installers) gets its run
    // bit before it is started; empty: none does.
    std::string downloadFolder;
};

// The system call that failed and the error number it reported.
struct LaunchFailure {
    std::string call;
    long error = 0;
};

// Starts the program and waits until it has ended, calling pump once first
// and then after every wait of at most 100 ms. True when it was started (its
// exit status does not matter); false, with failure set, when it was not.
bool runAndWait(const LaunchRequest& request, const std::function<void()>& pump, LaunchFailure& failure);

} // namespace sys

#pragma once
// Runs an installer and waits for it, keeping the window responsive;
// failures are logged in two lines.

#include "os/ProcessLauncher.h"

#include <QString>
#include <QStringList>

#include <optional>

// Starts FileName (the installer's path) with Arguments, never through a
// text that is split again. 0 when the program was started and has ended
// (whatever its exit status), -1 when it could not be started. Elevated, it
// is started as the desktop user, unless DisableVistaOrHigherCheck says
// otherwise. A file in "updates" is checked and started as one open file;
// with update.pub present, its signature is checked on that very file.
int WinExecAndWait(const QString& FileName, const QStringList& Arguments, quint16 ShowState);

// The installer a run has started and not yet seen to its end: recorded in
// INSTALLER.RUN beside TARNWELD.INI (written as a new file, renamed into
// place) after the installer's process exists and before it runs, so a start
// after a crash or a kill finds it. The run removes the record once it has
// read the installer's result.
struct StartedInstaller {
    QString Name; // the update file's name
    sys::StartedProcess Process;
};
QString InstallerRecordFileName();
// True when TARNWELD.INI is still lent after its installer has ended: its
// take-back failed and the file in place may be the desktop user's. The
// next start takes it back from root's kept copy.
bool SettingsStillLent();
std::optional<StartedInstaller> ReadInstallerRecord();
void RemoveInstallerRecord();

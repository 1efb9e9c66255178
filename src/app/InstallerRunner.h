#pragma once
// Runs an installer and waits for it, keeping the window responsive;
// failures are logged in two lines.

#include <QString>
#include <QStringList>

// Starts FileName (the installer's path) with Arguments, never through a
// text that is split again. 0 when the program was started and has ended
// (whatever its exit status), -1 when it could not be started. Elevated, it
// is started as the desktop user, unless DisableVistaOrHigherCheck says
// otherwise. A file in "updates" is checked and started as one open file;
// with update.pub present, its signature is checked on that very file.
int WinExecAndWait(const QString& FileName, const QStringList& Arguments, quint16 ShowState);

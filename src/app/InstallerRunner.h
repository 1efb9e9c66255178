#pragma once
// Runs an installer from its command line and waits for it, keeping the
// window responsive; failures are logged in two lines.

#include <QString>

// 0 when the program was started and has ended (whatever its exit status),
// -1 when it could not be started. Elevated, it is started as the desktop
// user, unless DisableVistaOrHigherCheck says otherwise.
int WinExecAndWait(const QString& FileName, quint16 ShowState);

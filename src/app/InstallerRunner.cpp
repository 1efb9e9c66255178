#include "InstallerRunner.h"

#include "ActivityLog.h"
#include "ProcessStart.h"
#include "Settings.h"
#include "Utilities.h"
#include "os/ProcessLauncher.h"

#include <QCoreApplication>

int WinExecAndWait(const QString& FileName, quint16 ShowState)
{
    sys::LaunchRequest request;
    request.commandLine = toNative(FileName);
    request.showState = ShowState;
    request.unelevated = IsVistaOrHigher() && !Settings.DisableVistaOrHigherCheck;
    request.sharedFile = toNative(SettingsFileName());
    request.workingFolder = toNative(ProgramFolder);
    request.downloadFolder = toNative(ProgramFolder + QStringLiteral("updates"));

    sys::LaunchFailure failure;
    const auto pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
    if (sys::runAndWait(request, pump, failure))
        return 0;
    LogActivity(QStringLiteral("WinExecAndWait: Call to ") + fromNative(failure.call) +
                QStringLiteral(" failed (Error = ") + QString::number(failure.error) + QLatin1Char(')'));
    LogActivity(QString(18, QLatin1Char(' ')) + QStringLiteral("FileName = '") + FileName + QLatin1Char('\''));
    return -1;
}

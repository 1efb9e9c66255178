#include "InstallerRunner.h"

#include "ActivityLog.h"
#include "ProcessStart.h"
#include "Settings.h"
#include "UpdateSignature.h"
#include "Utilities.h"
#include "os/CommandLine.h"
#include "os/ProcessLauncher.h"

#include <QCoreApplication>
#include <QFileInfo>

int WinExecAndWait(const QString& FileName, const QStringList& Arguments, quint16 ShowState)
{
    sys::LaunchRequest request;
    request.program = toNative(FileName);
    for (const QString& argument : Arguments)
        request.arguments.push_back(toNative(argument));
    request.showState = ShowState;
    request.unelevated = IsVistaOrHigher() && !Settings.DisableVistaOrHigherCheck;
    request.sharedSettings = SettingsLoanOf(SettingsFileName());
    request.workingFolder = toNative(ProgramFolder);
    request.downloadFolder = toNative(ProgramFolder + QStringLiteral("updates"));
    if (UpdateSigningRequired(ProgramFolder)) {
        // The file that starts is the file whose signature was checked.
        request.verify = [&FileName](int descriptor) {
            QString reason;
            if (VerifyUpdateSignatureOfDescriptor(descriptor, QFileInfo(FileName).fileName(),
                                                  UpdateSignatureFileName(FileName), UpdatePublicKeyPath(ProgramFolder),
                                                  &reason))
                return true;
            LogActivity(QStringLiteral("ERROR: The update file [") + QFileInfo(FileName).fileName() +
                        QStringLiteral("] is not used: its signature check failed: ") + reason);
            return false;
        };
    }

    sys::LaunchFailure failure;
    const auto pump = [] { QCoreApplication::processEvents(QEventLoop::AllEvents); };
    if (sys::runAndWait(request, pump, failure))
        return 0;
    if (!failure.message.empty())
        LogActivity(fromNative(failure.message));
    LogActivity(QStringLiteral("WinExecAndWait: Call to ") + fromNative(failure.call) +
                QStringLiteral(" failed (Error = ") + QString::number(failure.error) + QLatin1Char(')'));
    LogActivity(QString(18, QLatin1Char(' ')) + QStringLiteral("FileName = '") +
                fromNative(sys::joinCommandLine(request.program, request.arguments)) + QLatin1Char('\''));
    return -1;
}

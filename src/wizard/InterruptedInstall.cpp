// An installer that outlived the run that started it (the program was
// killed, or the session ended, while it ran). Its start was recorded before
// it ran; the next run waits for it rather than start the same update beside
// it, and records the result it left for that update, never as the result
// of another installer. That result is weighed as any installer's: a fatal
// one ends the run before a later update is installed.

#include "ActivityLog.h"
#include "InstallerRunner.h"
#include "ProcessStart.h"
#include "UpdateFiles.h"
#include "UpdateRun.h"
#include "QentFolderScanner.h"
#include "QentStatusBar.h"
#include "ReleaseNotesAssembly.h"
#include "Settings.h"
#include "Utilities.h"

#include <QFile>

void TUpdateRun::WaitForInterruptedInstaller()
{
    const auto installer = ReadInstallerRecord();
    if (!installer || !sys::processRunning(installer->Process))
        return;
    LogActivity(QStringLiteral("Waiting for the installer [") + installer->Name +
                QStringLiteral("] of an interrupted run to end (process ") + QString::number(installer->Process.pid) +
                QLatin1Char(')'));
    SetStatusText(QStringLiteral("Installing update. Please wait ..."));
    StartBusyIndicator();
    FView.SetInstallerRunning(true);
    sys::waitForProcessEnd(installer->Process, [this] { FView.ProcessMessages(); });
    FView.SetInstallerRunning(false);
    LogActivity(QStringLiteral("The installer [") + installer->Name +
                QStringLiteral("] of an interrupted run has ended"));
}

bool TUpdateRun::RecordInterruptedInstaller()
{
    const auto installer = ReadInstallerRecord();
    if (!installer) {
        RemoveInstallerRecord(); // an unreadable record names nothing
        return true;
    }
    // Still running here only if it was started again meanwhile: wait again.
    if (sys::processRunning(installer->Process))
        sys::waitForProcessEnd(installer->Process, [this] { FView.ProcessMessages(); });
    if (!tQentFolderScanner::IsSafeLocalName(installer->Name)) {
        RemoveInstallerRecord();
        return true;
    }
    bool ok = false;
    int code = ReadSetting(QStringLiteral("Update Status"), QStringLiteral("UpdateResult")).trimmed().toInt(&ok);
    if (!ok)
        code = -1;
    // The record goes first: a kill from here on leaves no row for the
    // update rather than two.
    RemoveInstallerRecord();
    FInstallerPath = LocalUpdatePath(installer->Name);
    FResultCodeText = QString::number(code);
    FFinishTime = QDateTime::currentDateTime();
    LogActivity(QStringLiteral("Update file installation completed in an interrupted run: ") + installer->Name +
                QStringLiteral(" [Result = ") + FResultCodeText + QLatin1Char(']'));
    // The row carries that update's own release notes, copied by the run
    // that started it.
    ReleaseNotesAssembly& notes = FView.Notes();
    const QString runNotes = notes.ReleaseNotesFile;
    const QString ownNotes = ReleaseNotesAssembly::NotesFileName(FInstallerPath);
    notes.ReleaseNotesFile = QFile::exists(ownNotes) ? ownNotes : QString();
    LogUpdateResult();
    notes.ReleaseNotesFile = runNotes;
    FInstalledThisRun.insert(installer->Name);
    // What it left is not read again as another installer's result.
    WriteSetting(QStringLiteral("Update Status"), QStringLiteral("UpdateResult"), QStringLiteral("-1"));
    FInstallerPath.clear();
    FCurrentFile = installer->Name;
    if (InstallerResultStopsRun(code))
        return false;
    FCurrentFile.clear();
    FInstalledCount += 1;
    return true;
}

// The Windows host's update sequence of the Connect page: list the update
// folder, take the oldest update the history does not record, download it
// with its release notes, run its installer silently, record the result, and
// start over for the next one until nothing is pending or something fails.
// Each installed update adds one level of nesting.

#include "ActivityLog.h"
#include "Dm.h"
#include "InstallerRunner.h"
#include "PendingUpdates.h"
#include "ProcessStart.h"
#include "QentFolderScanner.h"
#include "ReleaseNotesAssembly.h"
#include "Settings.h"
#include "UpdateFiles.h"
#include "UpdateRun.h"
#include "Utilities.h"

#include <QFile>

bool TUpdateRun::InstallerResultStopsRun(int Code)
{
    // A code outside 0 to 8 stops the run (below -1 too, since the history
    // does not count it as installed and it would be picked again).
    if (Code >= 0 && Code <= 8 && !FCancelRequested)
        return false;
    EndSequence(true, QStringLiteral("UpdateFailed"));
    FView.FocusFinish();
    ShowStatus(QStringLiteral("Failed to install file."));
    return true;
}

bool TUpdateRun::RunWindowsUpdateSequence()
{
    if (FFailed)
        return false;
    FView.SetUpdateEnabled(false);
    FStartTime = QDateTime::currentDateTime();
    ShowStatus(QStringLiteral("Connecting"));
    StartBusyIndicator();
    FView.ProcessMessages();
    WaitForInterruptedInstaller();

    LogActivity(QStringLiteral("Checking for update files"));
    QString N;
    QString L;
    try {
        if (!ApplyConnectionSettings()) {
            ShowConnectFailed();
            StopBusyIndicator();
            return false;
        }
        EnsureUpdatesFolder();

        ConnectToUpdateFolder();

        if (!FFtp->OpenFolder(FRemoteFolder)) {
            ShowConnectFailed(QStringLiteral("UpdateFailed"));
            StopBusyIndicator();
            LogActivity(QStringLiteral("ERROR: Unable to access the SFTP folder [") + FPathSeparator + FRemoteFolder +
                        QStringLiteral("]. ") + FFtp->GetLastServerMessage());
            return false;
        }

        if (!RecordInterruptedInstaller())
            return false;
        FFtp->ScanFolder(FRemoteFolder);
        FFtp->RemoveStalePartials(UpdatesFolder());
        ShowStatus(QStringLiteral("Checking for new files."));
        PendingUpdateFilter filter;
        filter.IgnoreBeforeDate = FIgnoreBeforeDate;
        filter.IgnoreBeforeSequence = FIgnoreBeforeSequence;
        filter.Stopped = [this] { return FCancelRequested || FFailed; };
        filter.InstalledThisRun = FInstalledThisRun;
        filter.WarnedNames = &FWarnedNames;
        if (!SelectPendingUpdates(filter, N)) {
            if (FFailed || FCancelRequested) {
                LogActivity(FFailed ? QStringLiteral("ERROR: Failed attempt to locate update files")
                                    : QStringLiteral("Operation cancelled at user's request"));
                EndSequence(false);
            } else if (FInstalledCount == 0 && !FHistoryLost) {
                LogActivity(QStringLiteral("No update files available"));
                EndSequence(false, QStringLiteral("NoUpdate"));
            } else {
                LogActivity(QStringLiteral("No additional update files available"));
                if (FInstalledCount > 0)
                    FView.ShowReleaseNotesAction();
                // An update missing from the history would run again next time.
                EndSequence(FHistoryLost, FHistoryLost ? QStringLiteral("UpdateFailed") : QStringLiteral("Success"));
            }
            return false;
        }

        // Download N with its release notes.
        FCurrentFile = N;
        ReleaseNotesAssembly& notes = FView.Notes();
        if (FReleaseNotesCount == 0)
            notes.PrepareReleaseNotes();
        FReleaseNotesCount += 1;
        notes.AddReleaseNotesHeading(FReleaseNotesCount, QString());
        notes.AppendReleaseNotes(UpdatesFolder(), N);

        L = LocalUpdatePath(N);
        LogActivity(QStringLiteral("Downloading update file:"));
        LogActivity(QStringLiteral("  ") + N);
        SetStatusText(QStringLiteral("Downloading update ..."));
        const qint64 expected = ListedSize(N);
        BeginTransferDisplay(expected);
        QFile::remove(L); // only a download of this run may be installed
        const QString remote = RemoteName(N);
        FFtp->DownloadFile(remote, L);
        const bool complete = QFile::exists(L) && (expected <= 0 || GetFileSizeByName(L) == expected);
        if (complete && !CheckUpdateSignature(N, L, remote + QStringLiteral(".minisig"))) {
            EndSequence(true, QStringLiteral("ConnectFailed"));
            return false;
        }
        if (!complete && FCancelRequested) {
            // Cancel stopped the transfer: the run is cancelled, not failed to connect.
            EndProgressDisplay();
            StopBusyIndicator();
            LogActivity(QStringLiteral("Download of [") + N + QStringLiteral("] stopped at user's request"));
            return false;
        }
        if (!complete) {
            EndSequence(true, QStringLiteral("ConnectFailed"));
            LogDownloadFailure(N);
            LogActivity(QStringLiteral("ERROR: Local file [") + L + QStringLiteral("] does not exist after download"));
            return false;
        }
    } catch (const SilentAbort&) {
        throw;
    } catch (...) {
        if (FCancelRequested) {
            // Cancel stopped a transfer this step needed (the release notes).
            EndProgressDisplay();
            StopBusyIndicator();
            if (!FExitRequested)
                LogActivity(QStringLiteral("Operation cancelled at user's request"));
            return false;
        }
        const QString reason = CurrentExceptionText();
        EndSequence(true);
        LogActivity(QStringLiteral("ERROR: Exception checking for update files"));
        if (!reason.isEmpty())
            LogActivity(QStringLiteral("ERROR: ") + reason);
        return false;
    }

    if (FCancelRequested)
        return false;

    // Install.
    EndProgressDisplay();
    LogActivity(IsVistaOrHigher() ? QStringLiteral("Installing update file (Windows Vista or higher)")
                                  : QStringLiteral("Installing update file (Windows XP or lower)"));
    SetStatusText(QStringLiteral("Installing update. Please wait ..."));
    FView.SetCancelVisible(false);
    FView.SetInstallerRunning(true);
    FView.ProcessMessages();
    // The previous installer's code and text must not be recorded for this
    // one: when they cannot be cleared, nothing is started.
    if (!WriteSetting(QStringLiteral("Update Status"), QStringLiteral("UpdateResult"), QStringLiteral("-1")) ||
        !WriteSetting(QStringLiteral("Update Status"), QStringLiteral("UpdateError"), QString())) {
        FView.SetInstallerRunning(false);
        FView.SetCancelVisible(true);
        LogActivity(QStringLiteral("ERROR: Unable to record the start of update [") + N + QStringLiteral("] in [") +
                    SettingsFileName() + QStringLiteral("]: the update is not installed"));
        EndSequence(true, QStringLiteral("UpdateFailed"));
        FView.FocusFinish();
        ShowStatus(QStringLiteral("Failed to install file."));
        return false;
    }
    FInstallerPath = L;
    StartBusyIndicator();
    // The installer and its argument as a list: nothing is split again.
    WinExecAndWait(L, {QStringLiteral("/s")}, 5);
    FView.SetInstallerRunning(false);
    // The settings file did not come back from the installer: nothing of it
    // is read and no further installer starts. The installer's record stays,
    // so the next start takes the file back from root's copy and records
    // this result.
    if (SettingsStillLent()) {
        LogActivity(QStringLiteral("ERROR: Unable to take back the settings file [") + SettingsFileName() +
                    QStringLiteral("] from the installer of [") + N +
                    QStringLiteral("]; the run stops, and the next start restores it from root's copy"));
        FInstallerPath.clear();
        FView.SetCancelVisible(true);
        StopBusyIndicator();
        EndSequence(true, QStringLiteral("UpdateFailed"));
        FView.FocusFinish();
        ShowStatus(QStringLiteral("Failed to install file."));
        return false;
    }
    bool ok = false;
    int code = ReadSetting(QStringLiteral("Update Status"), QStringLiteral("UpdateResult")).trimmed().toInt(&ok);
    if (!ok)
        code = -1;
    RemoveInstallerRecord(); // its result is read: no later start takes it up
    FResultCodeText = QString::number(code);
    LogActivity(QStringLiteral("Update file installation completed [Result = ") + FResultCodeText + QLatin1Char(']'));
    FFinishTime = QDateTime::currentDateTime();
    FInstalledThisRun.insert(N);
    LogUpdateResult();
    FView.SetCancelVisible(true);
    FView.ProcessMessages();
    StopBusyIndicator();

    if (InstallerResultStopsRun(code))
        return false;
    if (FFailed) {
        QFile::remove(L);
        QFile::remove(FView.Notes().NotesFileName(L));
        return false;
    }
    FInstalledCount += 1;
    FCurrentFile.clear();
    RunWindowsUpdateSequence();
    if (!FFailed && !FCancelRequested)
        FView.SelectFinishPage(QStringLiteral("Success"));
    FView.ProcessMessages();
    FView.SelectMainPage(QStringLiteral("Finish"));
    FView.ProcessMessages();
    SetStatusText(QString());
    ShowStatus(QString());
    return true;
}

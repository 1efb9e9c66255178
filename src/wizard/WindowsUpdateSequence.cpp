// The Windows host's update sequence of the Connect page: list the update
// folder, take the oldest update the history does not record, download it
// with its release notes, run its installer silently, record the result, and
// start over for the next one until nothing is pending or something fails.
// Each installed update adds one level of nesting.

#include "ActivityLog.h"
#include "CatalogueWriter.h"
#include "Dm.h"
#include "FormMain.h"
#include "InstallerRunner.h"
#include "PendingUpdates.h"
#include "ProcessStart.h"
#include "QentFolderScanner.h"
#include "QentStatusBar.h"
#include "ReleaseNotesAssembly.h"
#include "Settings.h"
#include "UpdateFiles.h"
#include "UpdateResultLog.h"
#include "Utilities.h"

#include <QAction>
#include <QFile>
#include <QPushButton>

namespace {

int portOr(const QString& Text, int Default)
{
    bool ok = false;
    const int port = Text.trimmed().toInt(&ok);
    return ok ? port : Default;
}

} // namespace

bool TFormMain::ApplyConnectionSettings()
{
    FolderScannerOptions options;
    options.StallSeconds = Settings.TransferStallSeconds;
    options.KnownHostsFile = ProgramFolder + QStringLiteral("known_hosts");
    options.ExtraAuthoritiesFile = ProgramFolder + QStringLiteral("https-ca.pem");
    Ftp->SetOptions(options);
    Ftp->FtpServer = ParamValue(QStringLiteral("Ftp"));
    Ftp->FtpUser = ParamValue(QStringLiteral("User"));
    Ftp->ftpPass = ParamValue(QStringLiteral("Pass"));
    if (LocalMode)
        return true;
    if (Settings.UseHTTP) {
        Ftp->SetFolderType(ftHttp);
        Ftp->FtpPort = portOr(ParamValue(QStringLiteral("PortHttp")), 443);
    } else {
        Ftp->SetFolderType(ftFtp);
        int port = portOr(ParamValue(QStringLiteral("Port")), 22);
        if (port == 21)
            port = 22;
        Ftp->FtpPort = port;
        Ftp->FtpPassive = Settings.UsePassiveFTP;
    }
    if (!Ftp->FtpServer.isEmpty() && !Ftp->FtpUser.isEmpty() && !Ftp->ftpPass.isEmpty())
        return true;
    const QString kind = Ftp->FolderType() == ftHttp ? QStringLiteral("HTTPS") : QStringLiteral("SFTP");
    if (Ftp->FtpServer.isEmpty())
        LogActivity(QStringLiteral("ERROR: ") + kind + QStringLiteral(" domain server not specified"));
    if (Ftp->FtpUser.isEmpty())
        LogActivity(QStringLiteral("ERROR: ") + kind + QStringLiteral(" user not specified"));
    if (Ftp->ftpPass.isEmpty())
        LogActivity(QStringLiteral("ERROR: ") + kind + QStringLiteral(" password not specified"));
    if (HostEdition == QLatin1String("keltados"))
        WriteErrorFile(ErrorFileName(), QStringLiteral("Missing FTP control parameters"), false);
    return false;
}

void TFormMain::ConnectToUpdateFolder()
{
    if (Ftp->FolderType() == ftLocal) {
        // A local source mirrors the server's tree below its root.
        RemoteFolder = LocalSourceDir + HostEdition + PathSeparator + ParamValue(QStringLiteral("Dir"));
        return;
    }
    if (Ftp->FolderType() == ftFtp)
        Ftp->Connect(); // logs its own failures; OpenFolder then fails
    ShowStatus(QStringLiteral("Connected"));
    RemoteFolder = PathSeparator + HostEdition + PathSeparator + ParamValue(QStringLiteral("Dir"));
}

void TFormMain::LogUpdateResult()
{
    UpdateResultRecord record;
    record.InstallerPath = InstallerPath;
    record.ResultCodeText = ResultCodeText;
    record.UpdateResultNames = UpdateResultNames;
    record.StartTime = StartTime;
    record.FinishTime = FinishTime;
    record.RemoteFolder = RemoteFolder;
    record.ReleaseNotesFile = Notes->ReleaseNotesFile;
    record.LocalMode = LocalMode;
    record.SequenceWord = SequenceWord;
    record.FolderName = ParamValue(QStringLiteral("Dir"));
    ::LogUpdateResult(record, [](const QString& Text) { ShowStatus(Text); });
}

bool TFormMain::RunWindowsUpdateSequence()
{
    if (Failed)
        return false;
    ActionUpdate->setEnabled(false);
    StartTime = QDateTime::currentDateTime();
    ShowStatus(QStringLiteral("Connecting"));
    StartBusyIndicator();
    ProcessMessages();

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

        if (!Ftp->OpenFolder(RemoteFolder)) {
            ShowConnectFailed(QStringLiteral("UpdateFailed"));
            StopBusyIndicator();
            LogActivity(QStringLiteral("ERROR: Unable to access the SFTP folder [") + PathSeparator + RemoteFolder +
                        QStringLiteral("]. ") + Ftp->GetLastServerMessage());
            return false;
        }

        Ftp->ScanFolder(RemoteFolder);
        ShowStatus(QStringLiteral("Checking for new files."));
        PendingUpdateFilter filter;
        filter.IgnoreBeforeDate = IgnoreBeforeDate;
        filter.IgnoreBeforeSequence = IgnoreBeforeSequence;
        filter.Stopped = [this] { return CancelRequested || Failed; };
        filter.InstalledThisRun = InstalledThisRun;
        if (!SelectPendingUpdates(filter, N)) {
            if (Failed || CancelRequested) {
                LogActivity(Failed ? QStringLiteral("ERROR: Failed attempt to locate update files")
                                   : QStringLiteral("Operation cancelled at user's request"));
                SelectMainPage(QStringLiteral("Finish"));
            } else if (InstalledCount == 0) {
                LogActivity(QStringLiteral("No update files available"));
                SelectFinishPage(QStringLiteral("NoUpdate"));
                SelectMainPage(QStringLiteral("Finish"));
            } else {
                LogActivity(QStringLiteral("No additional update files available"));
                ActionViewReleaseNotes->setVisible(true);
                SelectFinishPage(QStringLiteral("Success"));
                SelectMainPage(QStringLiteral("Finish"));
            }
            StopBusyIndicator();
            return false;
        }

        // Download N with its release notes.
        if (ReleaseNotesCount == 0)
            Notes->PrepareReleaseNotes();
        ReleaseNotesCount += 1;
        Notes->AddReleaseNotesHeading(ReleaseNotesCount, N);
        Notes->AppendReleaseNotes(UpdatesFolder(), N);

        L = LocalUpdatePath(N);
        LogActivity(QStringLiteral("Downloading update file:"));
        LogActivity(QStringLiteral("  ") + N);
        SetStatusText(QStringLiteral("Downloading update ..."));
        const qint64 expected = catalogue::ListedSize(dm->TableFiles, N);
        BeginTransferDisplay(expected);
        QFile::remove(L); // only a download of this run may be installed
        const QString remote = Ftp->FolderType() == ftHttp ? N : RemoteFolder + PathSeparator + N;
        Ftp->DownloadFile(remote, L);
        const bool complete = QFile::exists(L) && (expected <= 0 || GetFileSizeByName(L) == expected);
        if (complete && !CheckUpdateSignature(N, L, remote + QStringLiteral(".minisig"))) {
            EndProgressDisplay();
            Failed = true;
            SelectFinishPage(QStringLiteral("ConnectFailed"));
            SelectMainPage(QStringLiteral("Finish"));
            StopBusyIndicator();
            return false;
        }
        if (!complete && CancelRequested) {
            // Cancel stopped the transfer: the run is cancelled, not failed to connect.
            EndProgressDisplay();
            StopBusyIndicator();
            LogActivity(QStringLiteral("Download of [") + N + QStringLiteral("] stopped at user's request"));
            return false;
        }
        if (!complete) {
            EndProgressDisplay();
            Failed = true;
            SelectFinishPage(QStringLiteral("ConnectFailed"));
            SelectMainPage(QStringLiteral("Finish"));
            StopBusyIndicator();
            LogActivity(QStringLiteral("ERROR: Local file [") + L + QStringLiteral("] does not exist after download"));
            return false;
        }
    } catch (const SilentAbort&) {
        throw;
    } catch (...) {
        EndProgressDisplay();
        Failed = true;
        SelectMainPage(QStringLiteral("Finish"));
        StopBusyIndicator();
        LogActivity(QStringLiteral("ERROR: Exception checking for update files"));
        return false;
    }

    if (CancelRequested)
        return false;

    // Install.
    EndProgressDisplay();
    LogActivity(IsVistaOrHigher() ? QStringLiteral("Installing update file (Windows Vista or higher)")
                                  : QStringLiteral("Installing update file (Windows XP or lower)"));
    SetStatusText(QStringLiteral("Installing update. Please wait ..."));
    ActionCancel->setVisible(false);
    FInstallerRunning = true;
    ProcessMessages();
    WriteSetting(QStringLiteral("Update Status"), QStringLiteral("UpdateResult"), QStringLiteral("-1"));
    // The previous installer's text must not be recorded for this one.
    WriteSetting(QStringLiteral("Update Status"), QStringLiteral("UpdateError"), QString());
    InstallerPath = L;
    StartBusyIndicator();
    // The installer and its argument as a list: nothing is split again.
    WinExecAndWait(L, {QStringLiteral("/s")}, 5);
    FInstallerRunning = false;
    bool ok = false;
    int code = ReadSetting(QStringLiteral("Update Status"), QStringLiteral("UpdateResult")).trimmed().toInt(&ok);
    if (!ok)
        code = -1;
    ResultCodeText = QString::number(code);
    LogActivity(QStringLiteral("Update file installation completed [Result = ") + ResultCodeText + QLatin1Char(']'));
    FinishTime = QDateTime::currentDateTime();
    InstalledThisRun.insert(N);
    LogUpdateResult();
    ActionCancel->setVisible(true);
    ProcessMessages();
    StopBusyIndicator();

    // Evaluate: a code outside 0 to 8 stops the run (below -1 too, since the
    // history does not count it as installed and it would be picked again).
    if (code < 0 || code > 8 || CancelRequested) {
        Failed = true;
        SelectMainPage(QStringLiteral("Finish"));
        SelectFinishPage(QStringLiteral("UpdateFailed"));
        RzToolBarButtonFinish->setFocus();
        ShowStatus(QStringLiteral("Failed to install file."));
        return false;
    }
    if (Failed) {
        QFile::remove(L);
        QFile::remove(Notes->NotesFileName(L));
        return false;
    }
    InstalledCount += 1;
    RunWindowsUpdateSequence();
    if (!Failed && !CancelRequested)
        SelectFinishPage(QStringLiteral("Success"));
    ProcessMessages();
    SelectMainPage(QStringLiteral("Finish"));
    ProcessMessages();
    SetStatusText(QString());
    ShowStatus(QString());
    return true;
}

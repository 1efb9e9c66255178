// The DOS host's download sequence of the Connect page. Marlowen installs
// nothing for the DOS host: it fetches the update archives newer than the
// installed host version, together with the host's upgrade control files,
// and leaves them in "../upgrade", where the DOS program installs them after
// Marlowen has ended. An error that ends the run is left for the host in the
// one-line error file TARNWELD.ERR beside them.
//
// Every file is fetched into "updates" first (the download appears there only
// once the whole of it has arrived) and then renamed into "../upgrade", so
// the host never finds a part of a file.

#include "ActivityLog.h"
#include "Dm.h"
#include "ProcessStart.h"
#include "PendingUpdates.h"
#include "QentFolderScanner.h"
#include "QentStatusBar.h"
#include "ReleaseNotesAssembly.h"
#include "UpdateFiles.h"
#include "UpdateRun.h"
#include "Utilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>

namespace {

// One archive selected for this run.
struct TDownloadEntry {
    QString Name;
    qint64 Size = 0;
};

// The host's upgrade control files, fetched when the folder holds them.
const QStringList UpgradeControlFiles = {QStringLiteral("UPIT.BAT"), QStringLiteral("UPIT2.BAT"),
                                         QStringLiteral("UPGRADE.CTL")};

bool isDecimal(QStringView Text, int& Value)
{
    Value = 0;
    for (const QChar c : Text) {
        if (c < QLatin1Char('0') || c > QLatin1Char('9'))
            return false;
        Value = Value * 10 + (c.unicode() - u'0');
    }
    return !Text.isEmpty();
}

// Removes from the upgrade folder every file named Name, without regard to
// case: the DOS host does not tell "UPIT.BAT" from "upit.bat", so a copy
// under another case must not survive beside the new one.
void removeFromUpgradeFolder(const QString& Name)
{
    const QDir upgrade(TUpdateRun::UpgradeFolder());
    const QStringList present = upgrade.entryList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& entry : present)
        if (entry.compare(Name, Qt::CaseInsensitive) == 0)
            QFile::remove(upgrade.filePath(entry));
    // A dangling link is not listed as a file.
    const QString exact = upgrade.filePath(Name);
    if (QFileInfo(exact).isSymLink())
        QFile::remove(exact);
}

} // namespace

bool TUpdateRun::IsNewerUpdateArchive(const QString& Name)
{
    int version = 0;
    int patch = 0;
    if (Name.size() != 10 || Name.mid(6).toUpper() != QLatin1String(".ZIP"))
        return false;
    // A name that could not be a local file name is passed over.
    if (!tQentFolderScanner::IsSafeLocalName(Name)) {
        WarnUnusableName(Name, nullptr);
        return false;
    }
    if (!isDecimal(QStringView(Name).left(3), version) || !isDecimal(QStringView(Name).mid(4, 2), patch))
        return false;
    return version > ProgramVersionMajor || (version == ProgramVersionMajor && patch > ProgramVersionMinor);
}

bool TUpdateRun::FetchUpgradeControlFiles(bool& Cancelled)
{
    // No copy from an earlier run may survive when the server no longer holds one.
    for (const QString& name : UpgradeControlFiles)
        removeFromUpgradeFolder(name);

    tQentTable* files = dm->TableFiles;
    files->SetIndexName(QStringLiteral("FILE_NAME"));
    QList<TDownloadEntry> found;
    for (const QString& name : UpgradeControlFiles) {
        for (files->First(); !files->Eof(); files->Next()) {
            const QString listed = files->FieldByName(QStringLiteral("FILE_NAME"))->AsString();
            if (listed.compare(name, Qt::CaseInsensitive) == 0) {
                found.append({listed, files->FieldByName(QStringLiteral("SIZE"))->AsLargeInt()});
                break;
            }
        }
    }
    for (const TDownloadEntry& entry : found)
        if (!DownloadUpdateFile(entry.Name, entry.Size, Cancelled) || !MoveToUpgradeFolder(entry.Name))
            return false;
    return true;
}

bool TUpdateRun::DownloadUpdateFile(const QString& Name, qint64 Size, bool& Cancelled)
{
    LogActivity(QStringLiteral("Downloading update file: ") + Name);
    SetStatusText(QStringLiteral("Downloading update ..."));
    BeginTransferDisplay(Size);
    const QString local = LocalUpdatePath(Name);
    try {
        FFtp->DownloadFile(RemoteName(Name), local);
    } catch (const SilentAbort&) {
        throw;
    } catch (...) {
        LogActivity(QStringLiteral("ERROR: Exception downloading file [") + Name + QLatin1Char(']'));
        return false;
    }
    if (!QFileInfo::exists(local)) {
        // Cancel stops a running transfer; what it stopped is not there.
        if (FCancelRequested) {
            LogActivity(QStringLiteral("Download of [") + Name + QStringLiteral("] stopped at user's request"));
            Cancelled = true;
            return false;
        }
        LogDownloadFailure(Name);
        LogActivity(QStringLiteral("ERROR: Local file [") + Name + QStringLiteral("] does not exist after download"));
        return false;
    }
    // Archives and control files are run by the host: signed ones only.
    return CheckUpdateSignature(Name, local, RemoteName(Name) + QStringLiteral(".minisig"));
}

bool TUpdateRun::MoveToUpgradeFolder(const QString& Name)
{
    const QString source = LocalUpdatePath(Name);
    const QString target = UpgradeFolder() + QDir::separator() + Name;
    // The host applies what it finds in its upgrade folder, perhaps after a
    // power loss: an archive goes there only once its bytes are on the disk.
    if (!FlushFileToDisk(source)) {
        LogActivity(QStringLiteral("ERROR: Local file [") + Name + QStringLiteral("] could not be written to disk"));
        return false;
    }
    // Our copy in "updates" is private; the host gets its own, made anew in
    // its folder (which its users may write) and renamed into place. It is
    // streamed: an archive of any size takes the same memory.
    removeFromUpgradeFolder(Name);
    if (!PublishFileCopy(target, source))
        return false;
    QFile::remove(source);
    return true;
}

void TUpdateRun::RunDosDownloadSequence()
{
    if (FFailed)
        return;
    FView.SetUpdateEnabled(false);
    FStartTime = QDateTime::currentDateTime();
    ShowStatus(QStringLiteral("Connecting"));
    StartBusyIndicator();
    FView.ProcessMessages();

    // Each step returns false when the run ends; Cancelled tells a transfer
    // that Cancel stopped from a failure.
    bool cancelled = false;
    auto download = [&]() -> bool {
        LogActivity(QStringLiteral("Checking for update files"));
        if (!ApplyConnectionSettings()) {
            ShowConnectFailed();
            StopBusyIndicator();
            return true;
        }
        EnsureUpdatesFolder();

        ConnectToUpdateFolder();

        if (!FFtp->OpenFolder(FRemoteFolder)) {
            ShowConnectFailed(QStringLiteral("UpdateFailed"));
            StopBusyIndicator();
            WriteErrorFile(ErrorFileName(),
                           QStringLiteral("Unable to access the FTP folder [") + FPathSeparator + FRemoteFolder +
                               QStringLiteral("]. ") + FFtp->GetLastServerMessage(),
                           true);
            return true;
        }

        FFtp->ScanFolder(FRemoteFolder);
        FFtp->RemoveStalePartials(UpdatesFolder());
        ShowStatus(QStringLiteral("Checking for new files."));
        QList<TDownloadEntry> working;
        tQentTable* files = dm->TableFiles;
        files->SetIndexName(QStringLiteral("FILE_NAME"));
        for (files->First(); !files->Eof(); files->Next()) {
            const QString name = files->FieldByName(QStringLiteral("FILE_NAME"))->AsString();
            if (IsNewerUpdateArchive(name))
                working.append({name, files->FieldByName(QStringLiteral("SIZE"))->AsLargeInt()});
        }

        if (!FetchUpgradeControlFiles(cancelled))
            return false;

        if (working.isEmpty()) {
            LogActivity(QStringLiteral("No update files available"));
            EndSequence(false, QStringLiteral("NoUpdate"));
            return true;
        }
        ReleaseNotesAssembly& notes = FView.Notes();
        notes.PrepareReleaseNotes();
        for (const TDownloadEntry& entry : working) {
            if (FCancelRequested)
                break;
            FReleaseNotesCount += 1;
            FCurrentFile = entry.Name;
            QString version;
            QString patch;
            QString caption;
            MakeVersionCaption(entry.Name, version, patch, caption);
            notes.AddReleaseNotesHeading(FReleaseNotesCount, caption);
            try {
                notes.AppendReleaseNotes(UpdatesFolder(), entry.Name);
            } catch (const EReleaseNotesError&) {
                // Notes missing because Cancel stopped their transfer.
                cancelled = FCancelRequested;
                return false;
            }
            if (!DownloadUpdateFile(entry.Name, entry.Size, cancelled) || !MoveToUpgradeFolder(entry.Name))
                return false;
            FInstallerPath = LocalUpdatePath(entry.Name);
            FResultCodeText = QStringLiteral("0");
            FFinishTime = QDateTime::currentDateTime();
            FView.ProcessMessages();
            LogUpdateResult();
            FView.ProcessMessages();
            FInstalledCount += 1;
            FCurrentFile.clear();
        }
        if (FCancelRequested) {
            LogActivity(QStringLiteral("Operation cancelled at user's request"));
            FView.SelectMainPage(QStringLiteral("Finish"));
        } else if (FHistoryLost) {
            // Every archive is in place, but the history misses one of them.
            FFailed = true;
            FView.ShowReleaseNotesAction();
            FView.SelectFinishPage(QStringLiteral("UpdateFailed"));
            FView.SelectMainPage(QStringLiteral("Finish"));
        } else {
            FView.ShowReleaseNotesAction();
            FView.SelectFinishPage(QStringLiteral("Success"));
            FView.SelectMainPage(QStringLiteral("Finish"));
            SetStatusText(QString());
            ShowStatus(QString());
        }
        StopBusyIndicator();
        return true;
    };

    bool ended = false;
    try {
        ended = download();
    } catch (const SilentAbort&) {
        // Exit closed the window: unwind without touching it further.
        throw;
    } catch (...) {
        // An error after Cancel stopped a transfer or listing is the cancel.
        cancelled = FCancelRequested;
    }
    if (ended)
        return;
    if (cancelled) {
        // Cancel stopped a transfer: the run ends as cancelled (Cancel has set
        // Failed and shown Finish), and the host is not told of an error.
        LogActivity(QStringLiteral("Operation cancelled at user's request"));
        EndSequence(false);
        return;
    }
    EndProgressDisplay();
    FFailed = true;
    if (FFailedFile.isEmpty())
        FFailedFile = FCurrentFile;
    FView.SelectMainPage(QStringLiteral("Finish"));
    WriteErrorFile(ErrorFileName(), QStringLiteral("Exception processing update files"), true);
    StopBusyIndicator();
}

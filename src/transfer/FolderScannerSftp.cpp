/*
 * Reads SFTP folders and tracks download progress over one SFTP session. Connect reuses that
 * session while the server, port and user stay the same. ScanSftpFolder opens the folder, lists at
 * most MaxFolderEntries entries and writes one catalogue row per entry. When ScanSubFolders is
 * set, it recurses into each subfolder path not yet in FVisitedFolders. A failed open or listing
 * is tried once more after RenewSftpSession, which reconnects only a reused session whose
 * transport has dropped. SftpProgress batches progress reports and returns whether to cancel.
 */
#include "QentFolderScanner.h"

#include "CatalogueWriter.h"
#include "DownloadTarget.h"
#include "FolderScannerParts.h"
#include "SftpClient.h"
#include "TransferDisplay.h"

#include "ActivityLog.h"
#include "Utilities.h"

#include <sys/stat.h>

// SFTP servers: one session kept open between calls, listings of remote
// directories, downloads with progress reports.

using namespace scannerparts;

bool tQentFolderScanner::OpenSftpFolder(const QString& Folder)
{
    FCurrentFolder = Folder;
    QString path = Folder;
    // Drops a trailing slash except on the root, so "/pub/" is opened as "/pub" while "/" stays.
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path = TextBeforeLastChar(path, QLatin1Char('/'));
    // Runs at most twice. The first failure may renew the session and try again, and a second
    // failure returns false.
    for (bool retry = true;; retry = false) {
        try {
            FSftpClient->StallSeconds = FOptions.StallSeconds;
            FSftpClient->OpenDirectory(path);
            return true;
        } catch (const std::exception&) {
            if (!retry || !RenewSftpSession())
                return false;
        }
    }
}

void tQentFolderScanner::ScanSftpFolder(QString Folder)
{
    Folder = AddTrailingSeparator(Folder);
    // Without a session nothing is recorded, not even the folder.
    if (!FConnected)
        return;
    // The result is not checked. A folder that cannot be opened still gets its path recorded and a
    // listing attempt.
    OpenSftpFolder(Folder);
    RecordFolderLocation();
    RegisterPath();
    if (!DataSetFiles)
        return;

    QList<SftpEntry> entries;
    try {
        try {
            FSftpClient->ListDirectory(Folder, entries, MaxFolderEntries);
        } catch (const ESftpTooManyEntries&) {
            // Rethrown past the renewal handler, so too many entries is never taken for a lost
            // session.
            throw;
        } catch (const std::exception&) {
            if (!RenewSftpSession())
                throw;
            entries.clear();
            FSftpClient->ListDirectory(Folder, entries, MaxFolderEntries);
        }
    } catch (const ESftpTooManyEntries&) {
        // The folder then reads as empty, with an error logged.
        entries.clear();
        LogActivity(QStringLiteral("ERROR: The SFTP folder [%1] holds more than %2 entries; it is not read.")
                        .arg(printable(Folder))
                        .arg(MaxFolderEntries));
    } catch (const std::exception& e) {
        LogActivity(QStringLiteral("Unable to retrieve directory listing due to error \"%1\" - Exception Type: %2")
                        .arg(text(e.what()), exceptionClassName(e)));
        // A listing that did not finish must not read as the whole folder:
        // the error reaches the caller, as a malformed HTTPS listing does.
        if (FSftpClient->ListingCutShort())
            throw;
    }

    const int pathId = CurrentPathRowId();
    for (const SftpEntry& entry : entries) {
        ProcessPendingEvents();
        catalogue::AppendFile(DataSetFiles, pathId, [&] {
            CatalogueFile row;
            row.Name = entry.Name;
            row.Size = entry.Size;
            // An entry without a valid modification time keeps the row's default date.
            if (entry.Modified.isValid())
                row.Date = entry.Modified.toLocalTime();
            row.IsFolder = entry.IsDirectory;
            // Read-only means the owner may read but not write. An entry with neither bit set is
            // not marked read-only.
            row.ReadOnly = (entry.Permissions & S_IRUSR) && !(entry.Permissions & S_IWUSR);
            return row;
        });
        ProcessPendingEvents();
    }

    if (!ScanSubFolders)
        return;
    for (const SftpEntry& entry : entries) {
        if (!entry.IsDirectory || IsDotEntry(entry.Name))
            continue;
        ProcessPendingEvents();
        const QString sub = Folder + entry.Name;
        // Compared without regard to case, so "Sub" and "sub" under the same parent are scanned
        // once per run of FVisitedFolders.
        if (!FVisitedFolders.contains(sub, Qt::CaseInsensitive)) {
            FVisitedFolders << sub;
            ScanSftpFolder(sub);
        }
        // The parent is opened again after each subfolder, because the scan of the subfolder
        // opened that subfolder instead.
        OpenSftpFolder(Folder);
    }
}

bool tQentFolderScanner::SftpProgress(qint64 Total, qint64 Current)
{
    // Pieces of 64 KiB arrive thousands of times a second; the display and
    // the transfer event get them together about every 16 ms, and the last
    // piece at once.
    const bool last = Total >= 0 && Current >= Total;
    // Inside the slice only events run. FAbort is read both before and after them, so an abort
    // raised by an event still cancels.
    if (FLastSftpReport.isValid() && FLastSftpReport.elapsed() < EventSliceMs && !last) {
        const bool cancel = FAbort;
        ProcessPendingEvents();
        return cancel || FAbort;
    }
    FLastSftpReport.start();
    // The bytes since the last report. For example, reports at 65536 and then 458752 give 393216.
    const qint64 bytesSent = Current - FLastPosition;
    // The display is not advanced while FLastPosition is still zero.
    if (FolderScannerStatusBar && FLastPosition > 0) {
        FolderScannerStatusBar->ShowBytesPane();
        FolderScannerStatusBar->AdvanceProgress(bytesSent);
        FProgressShown += bytesSent;
        FolderScannerStatusBar->ShowBytesCount(FLastPosition);
    }
    // The position moves on whether or not anyone listens: a resumed try
    // starts from the bytes held, and each report adds only what is new.
    FLastPosition = Current;
    if (OnTransfer)
        OnTransfer(this, static_cast<qint32>(bytesSent), FLastPosition);
    const bool cancel = FAbort;
    ProcessPendingEvents();
    return cancel || FAbort;
}

// ---------------------------------------------------------------- session

void tQentFolderScanner::Connect()
{
    // One session serves the whole run while the server, its port and the
    // user stay the same; a session the server has already closed is not
    // kept.
    if (FConnected && FSftpClient->Address == FtpServer && FSftpClient->Port == FtpPort &&
        FSftpClient->Username == FtpUser && FSftpClient->TransportUp()) {
        // A reused session takes the current password, known-hosts file and stall time. Clearing
        // its reply flag lets RenewSftpSession tell whether the server has answered since.
        FSftpClient->Password = ftpPass;
        FSftpClient->KnownHostsFile = FOptions.KnownHostsFile;
        FSftpClient->StallSeconds = FOptions.StallSeconds;
        FSftpClient->ClearReplySeen();
        FSftpSessionKept = true;
        return;
    }
    if (FConnected)
        Disconnect();
    if (FRunAborted)
        return;
    OpenSftpSession();
}

bool tQentFolderScanner::RenewSftpSession()
{
    // Renews only a session reused by Connect whose transport has dropped with no reply seen since
    // reuse. A freshly opened session, or one the server has answered on, keeps its failure.
    if (FRunAborted || !FSftpSessionKept || !FConnected || FSftpClient->ReplySeen() || FSftpClient->TransportUp())
        return false;
    // Cleared before reopening, so one call to Connect allows at most one renewal.
    FSftpSessionKept = false;
    Disconnect();
    OpenSftpSession();
    return FConnected;
}

void tQentFolderScanner::OpenSftpSession()
{
    FSftpSessionKept = false;
    FSftpClient->Address = FtpServer;
    FSftpClient->Username = FtpUser;
    FSftpClient->Password = ftpPass;
    FSftpClient->Port = FtpPort;
    FSftpClient->KnownHostsFile = FOptions.KnownHostsFile;
    FSftpClient->StallSeconds = FOptions.StallSeconds;
    try {
        FSftpClient->Open();
        FConnected = true;
    } catch (const std::exception& e) {
        // FLoginFailed, set by SftpAuthenticationFailed, chooses the login wording over the
        // connection wording.
        const QString line =
            FLoginFailed ? QStringLiteral("Login to SFTP server failed due to error \"%1\" - Exception Type: %2")
                         : QStringLiteral("Connection to SFTP server failed due to error \"%1\" - Exception Type: %2");
        LogActivity(line.arg(text(e.what()), exceptionClassName(e)));
        // On failure the client is closed and FConnected stays false.
        FSftpClient->Close();
    }
}

void tQentFolderScanner::Disconnect()
{
    if (!FConnected)
        return;
    FSftpClient->Close();
    FConnected = false;
}

QString tQentFolderScanner::GetLastServerMessage() const
{
    return FSftpClient->LastServerMessage();
}

void tQentFolderScanner::SftpAuthenticationFailed()
{
    FLoginFailed = true;
    LogActivity(QStringLiteral("Login to the SFTP server has failed"));
}

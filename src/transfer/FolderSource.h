#pragma once
// The seam between the folder scanner and a transport. A source opens its
// folder, lists it into the catalogue, makes one try of a fetch, and names
// the remote address of a listed file; the scanner keeps the catalogue, the
// retry and resume loop and Cancel. One class per transport, each in a file
// of its own that owns its client and receives its options once, when the
// scanner creates it:
//   LocalSource.cpp  a local or network folder (ftLocal)
//   SftpSource.cpp   an SFTP server, one session kept open (ftFtp)
//   HttpsSource.cpp  an HTTPS server and its "files.txt" (ftHttp)
// The scanner chooses among them in one place (tQentFolderScanner::Source).
// Not for use outside the scanner.

#include "QentFolderScanner.h"

#include <QString>

#include <memory>

class PartialDownload;
class TransferDisplay;
class tQentTable;

// How one try of a fetch ended.
enum class FetchEnd { Done, Network, Failed, DiskFull, Cancelled };
struct FetchAttempt {
    FetchEnd End = FetchEnd::Failed;
    qint64 Received = 0; // bytes this try brought
    qint64 Began = 0;    // bytes of the file held when it began
    qint64 Held = 0;     // bytes of the file held after it
    QString Reason;      // why it ended early
};

class FolderSource {
public:
    FolderSource(tQentFolderScanner& Scanner, const FolderScannerOptions& Options);
    virtual ~FolderSource();
    FolderSource(const FolderSource&) = delete;
    FolderSource& operator=(const FolderSource&) = delete;

    // ---- the folder
    // Opens Folder for listing and fetching; false when it cannot be read.
    virtual bool OpenFolder(const QString& Folder) = 0;
    // Lists Folder into the catalogue (FILES, PATH).
    virtual void ScanFolder(const QString& Folder) = 0;
    // The key under which partial files of the listed Folder record their
    // source; empty when nothing fetched from it is continued.
    virtual QString ListedFolderKey(const QString& Folder) const = 0;
    // The key of the folder a fetch of Remote comes from.
    virtual QString SourceKey(const QString& Remote) const = 0;
    // What a message calls the listing of Folder.
    virtual QString ListingName(const QString& Folder) const { return Folder; }
    // Whether the source is a folder of the local file system (its location
    // is recorded in DataSetLocalDrive).
    virtual bool IsLocal() const { return false; }

    // ---- names
    // The remote address of the listed file Name of Folder: what DownloadFile
    // takes.
    virtual QString RemoteName(const QString& Folder, const QString& Name) const = 0;
    // The listed name of the file at the remote address Remote.
    virtual QString ListedName(const QString& Remote) const = 0;

    // ---- fetches
    // Before the first try of a file; false when no try can be made.
    virtual bool BeginFetch() { return true; }
    // One try of bringing Remote to Local. May raise EFOpenError or
    // EFCreateError for the local side.
    virtual FetchAttempt Fetch(const QString& Remote, const QString& Local, const QString& ListedName) = 0;
    // After a try that ended for the line: true when it is taken again at
    // once (a kept session the server had closed), with the result in Attempt.
    virtual bool RetryAtOnce(const QString&, const QString&, const QString&, FetchAttempt&) { return false; }
    // Before a later try, after the pause: false ends the tries.
    virtual bool PrepareRetry() { return true; }
    // The tries of Remote have ended without the file.
    virtual void GiveUp(const QString&, const QString&) {}

    // ---- sessions (sources that keep one)
    virtual void Connect() {}
    virtual void Disconnect() {}
    virtual bool Connected() const { return false; }
    virtual QString LastServerMessage() const { return {}; }

    const FolderScannerOptions& Options() const { return FOptions; }

protected:
    // What the sources share of the scanner.
    tQentFolderScanner& Scanner() const { return FScanner; }
    bool Cancelled() const;
    bool RunAborted() const;
    void SetTransferError(const QString& Text);
    // The size the file being fetched must have (-1: none) and the most it
    // may have (-1: no bound, outside DownloadFile).
    qint64 ExpectedSize() const;
    qint64 MaxSize() const;
    QString ExpectedName() const;
    // Logs that the file passed its limit: the listed size, or its kind's.
    void LogTooLarge(const QString& Reason) const;
    TransferDisplay* Display() const;
    tQentTable* Files() const;
    // The folder being listed; recorded in the location data set and PATH.
    void SetCurrentFolder(const QString& Folder);
    void RecordFolder();
    int PathId() const;
    int CurrentPathRowId() const;
    void ProcessPendingEvents(bool Force = false);
    // How far the progress display has been moved for the current file.
    qint64& ProgressShown();
    void ShowHeldBytes(qint64 Held);
    void LogSizeMismatch(qint64 Received) const;
    // Ends a try whose write to the partial file failed: nothing is kept,
    // and only a full disk is called one.
    FetchEnd EndWithWriteFailure(PartialDownload& Part);
    // The retry and resume loop of the scanner, for a source that fetches a
    // file of its own (the HTTPS listing).
    bool FetchWithRetries(const QString& Remote, const QString& Local, const QString& ListedName);
    void SetLoginFailed();
    QString& SslVersionName();

private:
    tQentFolderScanner& FScanner;
    const FolderScannerOptions FOptions;
};

// The sources, one per folder type.
std::unique_ptr<FolderSource> MakeLocalSource(tQentFolderScanner& Scanner, const FolderScannerOptions& Options);
std::unique_ptr<FolderSource> MakeSftpSource(tQentFolderScanner& Scanner, const FolderScannerOptions& Options);
std::unique_ptr<FolderSource> MakeHttpsSource(tQentFolderScanner& Scanner, const FolderScannerOptions& Options);

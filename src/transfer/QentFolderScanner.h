#pragma once
// The folder scanner: hides where the update files live. For the folder type
// in force (an SFTP server, a local or network folder, an HTTPS server) it
// lists one folder into the catalogue tables FILES and PATH, fetches single
// files from it with progress reports and cooperative cancel, and for SFTP
// keeps one session open between calls. Each transport is a source of its
// own behind one seam (FolderSource.h); the scanner keeps the catalogue,
// the retry and resume loop and Cancel. The rows go through the catalogue
// writer (CatalogueWriter.h).
//
// Everything runs on the caller's (the window's) thread; every wait and
// every chunk lets pending events run, about every 16 ms, so the window
// repaints and Cancel can be clicked. Event handlers may only set flags.

#include "SettingsTable.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <stdexcept>

class FolderSource;
struct FetchAttempt;
class tQentTable;
class TransferDisplay;

enum tFolderType { ftFtp = 0, ftLocal = 1, ftHttp = 2 };

// What the scanner's owner decides for it (from the settings and the
// program folder).
struct FolderScannerOptions {
    // A peer silent this long ends a transfer.
    int StallSeconds = DefaultTransferStallSeconds;
    bool ReadAsDesktopUser = false; // local sources: read with the desktop user's rights
    QString KnownHostsFile;         // the SFTP servers' host keys
    QString ExtraAuthoritiesFile;   // certificates trusted for HTTPS beside the system's
    bool operator==(const FolderScannerOptions&) const = default;
};

using tNotifyEvent = std::function<void(QObject* Sender)>;
using tStatusEvent =
    std::function<void(QObject* Sender, quint32 Context, const QString& Status, void* Info, quint32 StatLen)>;
using tTransferEvent = std::function<void(QObject* Sender, qint32 BytesSent, qint64 TotalSent)>;

// A listing line whose size is not a decimal integer.
class EConvertError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
// A local file that cannot be opened or created for a transfer.
class EFOpenError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};
class EFCreateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class tQentFolderScanner final : public QObject {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(tQentFolderScanner)
public:
    explicit tQentFolderScanner(QObject* Owner = nullptr);
    ~tQentFolderScanner() override;

    void SetOptions(const FolderScannerOptions& Options);
    const FolderScannerOptions& Options() const { return FOptions; }

    // Properties, with their values at creation.
    int BufferSize = 4096;   // chunk size of local copies
    bool FtpPassive = false; // kept for the caller; nothing here reads it
    QString ftpPass;         // SFTP login and HTTPS authentication
    QString FtpUser;
    int FtpPort = 0; // SFTP port, or the port of HTTPS addresses
    QString FtpServer;
    QString Mask = QStringLiteral("*.*"); // file mask of local listings
    tFolderType FolderType() const { return FFolderType; }
    void SetFolderType(tFolderType Value);
    bool ShowSubFolders = false; // stored only
    bool ScanSubFolders = true;  // recurse into sub-folders while listing
    TransferDisplay* FolderScannerStatusBar = nullptr;
    tQentTable* DataSetFiles = nullptr;
    tQentTable* DataSetPath = nullptr;
    tQentTable* DataSetLocalDrive = nullptr;
    tQentTable* DataSetFtpSite = nullptr;

    tNotifyEvent OnFolderChange;     // a local folder became current
    tNotifyEvent OnFolderTypeChange; // after every SetFolderType
    tNotifyEvent OnFindFile;         // before each row of a local or HTTPS listing
    tStatusEvent OnStatus;           // declared for status reports; never fired
    tTransferEvent OnTransfer;       // SFTP and HTTPS transfer progress

    // Whether a fetch takes only a file the listing names, at its listed
    // size (SFTP and HTTPS). A local tree is read as it stands.
    bool ListingBoundsFetches();

    // SFTP: opens the folder as a directory. Local: true. HTTPS: fetches the
    // folder's "files.txt" into the program folder; false when that fails.
    bool OpenFolder(const QString& Folder);
    // Lists the folder into FILES (HTTPS: the listing OpenFolder fetched).
    // A malformed HTTPS listing line raises EConvertError; an SFTP listing
    // that broke off after the folder was open raises its error, with
    // nothing of it catalogued.
    void ScanFolder(const QString& Folder);
    void SetAbort(bool Value);
    // Stops the running transfer or SFTP listing and every later one: no
    // request clears it again (the program is closing beneath the run).
    void AbortRun();
    bool RunAborted() const { return FRunAborted; }

    // The session of a source that keeps one (SFTP; the others have none).
    // Failures are logged and absorbed. An open session to the same server,
    // port and user is kept and serves the next calls.
    void Connect();
    void Disconnect();
    QString GetLastServerMessage() const;

    // Brings one file to Local. SFTP and local: Remote is a full path;
    // HTTPS: a name in the folder of the last OpenFolder. The file appears at
    // Local only when the whole of it has arrived.
    bool DownloadFile(const QString& Remote, const QString& Local);
    bool HttpGetFile(const QString& Remote, const QString& Local);
    // Why the last DownloadFile brought no file: the server's or the
    // system's words; empty after a download that worked or was cancelled.
    QString LastTransferError() const { return FLastTransferError; }
    bool CopyLocalFile(const QString& Source, const QString& Dest);

    void RegisterPath();
    void RecordFolderLocation();

    // After a listing: removes in LocalFolder the partial files of the
    // listed folder whose names it no longer lists, and every partial file
    // older than a week (FolderScannerResume.cpp).
    void RemoveStalePartials(const QString& LocalFolder);
    // Limits on what a server may send: the HTTPS listing and the entries of
    // one SFTP folder listing.
    static constexpr qint64 MaxListingBytes = 16 * 1024 * 1024;
    static constexpr int MaxFolderEntries = 100000;
    // Limits of a fetch by the kind of file, where no listed size bounds it:
    // version.txt and signatures, release notes (".rtf"), anything else.
    // version.txt and release notes are bounded by their kind's limit even
    // when listed; a size other than the listed one is only warned about.
    static constexpr qint64 MaxVersionFileBytes = 64 * 1024;
    static constexpr qint64 MaxSignatureBytes = 64 * 1024;
    static constexpr qint64 MaxReleaseNotesBytes = 16 * 1024 * 1024;
    static constexpr qint64 MaxUnlistedBytes = qint64(4) * 1024 * 1024 * 1024;

    // The remote address of the listed file Name of Folder, as DownloadFile
    // takes it: the whole path for SFTP and local folders, the name alone
    // for HTTPS (a name of the folder opened last).
    QString RemoteName(const QString& Folder, const QString& Name);
    // What a message calls the listing of Folder: the folder itself, or
    // "files.txt" for HTTPS.
    QString ListingName(const QString& Folder);
    // The address rule: "https://" + ("www." for a server name with fewer
    // than two dots that does not start with a digit) + server + ":" + port
    // + "/ftproot/" + folder + "/" + file, doubled separators collapsed.
    static QString BuildHttpAddress(const QString& Server, int Port, const QString& Folder, const QString& Remote);
    // Whether a listed name may be fetched or written: a plain file name
    // that Windows accepts as well (FileNameRule.h).
    static bool IsSafeLocalName(const QString& Name);
    // An empty path becomes "/"; otherwise "\" is appended when the path
    // holds one, else "/", unless it already ends with it.
    static QString AddTrailingSeparator(const QString& Path);

    // Session and listing state, for the callers that report on it.
    bool Connected() const;
    bool LoginFailed() const { return FLoginFailed; }
    bool Aborted() const { return FAbort; }
    QString CurrentFolder() const { return FCurrentFolder; }
    int PathId() const { return FPathId; }
    QString SslVersionName() const { return FSslVersionName; }
    // "files.txt" in the current folder, where the HTTPS listing is kept.
    static QString HttpListingFile();

private:
    friend class FolderSource;
    // The source of the folder type in force, created with the options in
    // force when first needed.
    FolderSource& Source();

    // A transfer of one file, tried again on network failures and continued
    // from what earlier tries held (FolderScannerResume.cpp).
    bool TransferWithRetries(const QString& Remote, const QString& Local, const QString& ListedName);
    bool WaitBeforeRetry(int Milliseconds);
    void ShowHeldBytes(qint64 Held);

    void LogSizeMismatch(qint64 Received) const;

    // Lets pending events run, at most about every 16 ms unless Force.
    void ProcessPendingEvents(bool Force = false);
    int CurrentPathRowId() const;

    FolderScannerOptions FOptions;
    tFolderType FFolderType = ftFtp;
    std::unique_ptr<FolderSource> FSource;
    QString FCurrentFolder;
    int FPathId = 0;
    tQentTable* FLocationDataSet = nullptr;
    bool FAbort = false;
    bool FRunAborted = false;
    QString FLastTransferError;
    bool FLoginFailed = false;
    // How far the progress display has been moved for the current file.
    qint64 FProgressShown = 0;
    // The folder of the last listing, as partial files record their source.
    QString FListedFolderKey;
    QString FSslVersionName = QStringLiteral("UNKNOWN");
    QElapsedTimer FLastEvents;
    // The listed size the file being fetched must have (-1: none), the most
    // it may have (-1: no fetch under way), and its name.
    qint64 FExpectedSize = -1;
    qint64 FMaxSize = -1;
    QString FExpectedName;
};

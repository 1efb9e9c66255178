#pragma once
// The folder scanner: hides where the update files live. For the folder type
// in force (an SFTP server, a local or network folder, an HTTPS server) it
// lists one folder into the catalogue tables FILES and PATH, fetches single
// files from it with progress reports and cooperative cancel, and for SFTP
// keeps one session open between calls. Each transport has its own file
// (FolderScannerLocal.cpp, FolderScannerSftp.cpp, FolderScannerHttps.cpp);
// the rows go through the catalogue writer (CatalogueWriter.h).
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

class DownloadTarget;
class PartialDownload;
class QIODevice;
class tQentTable;
class TransferDisplay;
class SftpClient;
class HttpsClient;
class CertificateValidator;

enum tFolderType { ftFtp = 0, ftLocal = 1, ftHttp = 2 };

// What the scanner's owner decides for it (from the settings and the
// program folder).
struct FolderScannerOptions {
    // A peer silent this long ends a transfer.
    int StallSeconds = DefaultTransferStallSeconds;
    bool ReadAsDesktopUser = false; // local sources: read with the desktop user's rights
    QString KnownHostsFile;         // the SFTP servers' host keys
    QString ExtraAuthoritiesFile;   // certificates trusted for HTTPS beside the system's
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

    // The SFTP session. Failures are logged and absorbed. An open session to
    // the same server, port and user is kept and serves the next calls.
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

    // The address of a file of the HTTPS folder in force.
    QString HttpAddress(const QString& Remote) const;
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
    bool Connected() const { return FConnected; }
    bool LoginFailed() const { return FLoginFailed; }
    bool Aborted() const { return FAbort; }
    QString CurrentFolder() const { return FCurrentFolder; }
    int PathId() const { return FPathId; }
    QString SslVersionName() const { return FSslVersionName; }
    // "files.txt" in the current folder, where the HTTPS listing is kept.
    static QString HttpListingFile();

private:
    bool OpenSftpFolder(const QString& Folder);
    bool OpenHttpFolder(const QString& Folder);
    void ScanLocalFolder(QString Folder);
    void ScanSftpFolder(QString Folder);
    void ScanHttpFolder(QString Folder);
    void OpenSftpSession();
    // After a failed call on a kept session that got no answer because the
    // connection was gone: opens a new session (true when it is open).
    bool RenewSftpSession();

    // A transfer of one file, tried again on network failures and continued
    // from what earlier tries held (FolderScannerResume.cpp).
    enum class AttemptEnd { Done, Network, Failed, DiskFull, Cancelled };
    struct Attempt {
        AttemptEnd End = AttemptEnd::Failed;
        qint64 Received = 0; // bytes this try brought
        qint64 Began = 0;    // bytes of the file held when it began
        qint64 Held = 0;     // bytes of the file held after it
        QString Reason;      // why it ended early
    };
    bool TransferWithRetries(const QString& Remote, const QString& Local, const QString& ListedName);
    Attempt SftpAttempt(const QString& Remote, const QString& Local, const QString& ListedName);
    Attempt HttpAttempt(const QString& Remote, const QString& Local, const QString& ListedName);
    Attempt HttpWholeAttempt(const QString& Remote, const QString& Local);
    // Ends a try whose write to the partial file failed: nothing is kept,
    // and only a full disk is called one.
    AttemptEnd EndWithWriteFailure(PartialDownload& Part);
    void LogHttpFailure(const QString& Remote, const QString& Reason);
    bool WaitBeforeRetry(int Milliseconds);
    void ShowHeldBytes(qint64 Held);
    QString SourceKey(const QString& Remote) const;

    // The clients' hooks.
    void SftpAuthenticationFailed();
    bool SftpProgress(qint64 Total, qint64 Current);
    void HttpData(const char* Buffer, qint64 Size);
    void ReportHttpData();
    void FlushHttpData();
    bool HttpProgress();
    void HttpHeaders(int Version);
    void HttpCertificateRejected();
    void HttpError(int Code);

    void LogSizeMismatch(qint64 Received) const;
    void LogTooLong(const QString& Limit) const;
    void WarnAboutExtraAuthorities();

    // Lets pending events run, at most about every 16 ms unless Force.
    void ProcessPendingEvents(bool Force = false);
    int CurrentPathRowId() const;

    FolderScannerOptions FOptions;
    tFolderType FFolderType = ftFtp;
    QString FCurrentFolder;
    int FPathId = 0;
    tQentTable* FLocationDataSet = nullptr;
    QString FHttpFolder;
    QStringList FVisitedFolders;
    bool FAbort = false;
    bool FRunAborted = false;
    QString FLastTransferError;
    bool FConnected = false;
    bool FLoginFailed = false;
    // The session was kept by Connect and has not answered since.
    bool FSftpSessionKept = false;
    qint64 FBytesReceived = 0;
    qint64 FLastPosition = 0;
    std::unique_ptr<DownloadTarget> FDownloadStream;
    // Where HTTPS body bytes go: FDownloadStream or a partial file.
    QIODevice* FHttpSink = nullptr;
    // How far the progress display has been moved for the current file.
    qint64 FProgressShown = 0;
    // The folder of the last listing, as partial files record their source.
    QString FListedFolderKey;
    std::unique_ptr<HttpsClient> FHttpClient;
    std::unique_ptr<SftpClient> FSftpClient;
    std::unique_ptr<CertificateValidator> FCertificateValidator;
    QString FSslVersionName = QStringLiteral("UNKNOWN");
    // Set when OpenFolder has fetched the listing of FHttpFolder.
    bool FHttpListingFetched = false;
    QElapsedTimer FLastEvents;
    // Body bytes received but not yet reported, and when the last report was.
    qint64 FHttpUnreported = 0;
    // Body pieces not yet written to FHttpSink (see HttpData).
    QByteArray FHttpPending;
    QElapsedTimer FLastHttpReport;
    // When an SFTP download last reported its progress.
    QElapsedTimer FLastSftpReport;
    // The listed size of the file being fetched (-1: not listed) and its name.
    qint64 FExpectedSize = -1;
    bool FFetchingListing = false;
    QString FExpectedName;
};

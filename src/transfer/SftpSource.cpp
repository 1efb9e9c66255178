#include "FolderSource.h"

#include "CatalogueWriter.h"
#include "DownloadTarget.h"
#include "FolderScannerParts.h"
#include "PartialDownload.h"
#include "SftpClient.h"
#include "TransferDisplay.h"

#include "ActivityLog.h"
#include "Utilities.h"

#include <QElapsedTimer>
#include <QStringList>

#include <sys/stat.h>

// The source of SFTP servers: one session kept open between calls, listings
// of remote directories, fetches continued from what earlier tries held.

using namespace scannerparts;

namespace {

class SftpSource final : public FolderSource {
public:
    SftpSource(tQentFolderScanner& Scanner, const FolderScannerOptions& Options);

    bool OpenFolder(const QString& Folder) override;
    void ScanFolder(const QString& Folder) override
    {
        FVisitedFolders.clear();
        ScanSftpFolder(Folder);
    }
    QString ListedFolderKey(const QString& Folder) const override
    {
        return SourceKey(tQentFolderScanner::AddTrailingSeparator(Folder) + QStringLiteral("x"));
    }
    QString SourceKey(const QString& Remote) const override
    {
        const tQentFolderScanner& S = Scanner();
        const QString server = S.FtpServer + QLatin1Char(':') + QString::number(S.FtpPort);
        const QString folder = normalizedFolder(Remote.left(Remote.lastIndexOf(QLatin1Char('/')) + 1));
        return QStringLiteral("sftp ") + server + QLatin1Char(' ') + folder;
    }
    QString RemoteName(const QString& Folder, const QString& Name) const override
    {
        return Folder + QLatin1Char('/') + Name;
    }
    QString ListedName(const QString& Remote) const override
    {
        return Remote.mid(Remote.lastIndexOf(QLatin1Char('/')) + 1);
    }

    bool BeginFetch() override
    {
        ProcessPendingEvents(true);
        FLastPosition = 0;
        return FClient.Active();
    }
    FetchAttempt Fetch(const QString& Remote, const QString& Local, const QString& ListedName) override;
    bool RetryAtOnce(const QString& Remote, const QString& Local, const QString& ListedName,
                     FetchAttempt& Attempt) override
    {
        // A session kept from earlier in the run that the server had closed
        // meanwhile is not a bad line: a new one takes the same try at once.
        if (Attempt.End != FetchEnd::Network || Cancelled() || !RenewSession())
            return false;
        Attempt = Fetch(Remote, Local, ListedName);
        return true;
    }
    bool PrepareRetry() override;

    void Connect() override;
    void Disconnect() override;
    bool Connected() const override { return FConnected; }
    QString LastServerMessage() const override { return FClient.LastServerMessage(); }

private:
    void ScanSftpFolder(QString Folder);
    void OpenSession();
    // After a failed call on a kept session that got no answer because the
    // connection was gone: opens a new session (true when it is open).
    bool RenewSession();
    bool Progress(qint64 Total, qint64 Current);

    SftpClient FClient;
    bool FConnected = false;
    // The session was kept by Connect and has not answered since.
    bool FSessionKept = false;
    // SFTP folders already entered during the current listing.
    QStringList FVisitedFolders;
    // The position last reported, and when.
    qint64 FLastPosition = 0;
    QElapsedTimer FLastReport;
};

SftpSource::SftpSource(tQentFolderScanner& Scanner, const FolderScannerOptions& Options)
    : FolderSource(Scanner, Options)
{
    FClient.KnownHostsFile = Options.KnownHostsFile;
    FClient.StallSeconds = Options.StallSeconds;
    FClient.OnAuthenticationFailed = [this] {
        SetLoginFailed();
        LogActivity(QStringLiteral("Login to the SFTP server has failed"));
    };
    FClient.OnProgress = [this](qint64 Total, qint64 Current) { return Progress(Total, Current); };
    FClient.OnListing = [this] {
        ProcessPendingEvents(true);
        return RunAborted();
    };
    FClient.OnIdle = [this] {
        ProcessPendingEvents();
        return Cancelled();
    };
}

} // namespace

std::unique_ptr<FolderSource> MakeSftpSource(tQentFolderScanner& Scanner, const FolderScannerOptions& Options)
{
    return std::make_unique<SftpSource>(Scanner, Options);
}

// ---------------------------------------------------------------- listings

bool SftpSource::OpenFolder(const QString& Folder)
{
    SetCurrentFolder(Folder);
    QString path = Folder;
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path = TextBeforeLastChar(path, QLatin1Char('/'));
    for (bool retry = true;; retry = false) {
        try {
            FClient.OpenDirectory(path);
            return true;
        } catch (const std::exception&) {
            if (!retry || !RenewSession())
                return false;
        }
    }
}

void SftpSource::ScanSftpFolder(QString Folder)
{
    Folder = tQentFolderScanner::AddTrailingSeparator(Folder);
    if (!FConnected)
        return;
    OpenFolder(Folder);
    RecordFolder();
    if (!Files())
        return;

    constexpr int maxEntries = tQentFolderScanner::MaxFolderEntries;
    QList<SftpEntry> entries;
    try {
        try {
            FClient.ListDirectory(Folder, entries, maxEntries);
        } catch (const ESftpTooManyEntries&) {
            throw;
        } catch (const std::exception&) {
            if (!RenewSession())
                throw;
            entries.clear();
            FClient.ListDirectory(Folder, entries, maxEntries);
        }
    } catch (const ESftpTooManyEntries&) {
        LogActivity(QStringLiteral("ERROR: The SFTP folder [%1] holds more than %2 entries; it is not read.")
                        .arg(printable(Folder))
                        .arg(maxEntries));
        // A folder that cannot be read is no empty folder: the run fails.
        throw;
    } catch (const std::exception& e) {
        LogActivity(QStringLiteral("Unable to retrieve directory listing due to error \"%1\" - Exception Type: %2")
                        .arg(text(e.what()), exceptionClassName(e)));
        // A listing that did not finish must not read as the whole folder:
        // the error reaches the caller, as a malformed HTTPS listing does.
        if (FClient.ListingCutShort())
            throw;
    }

    const int pathId = CurrentPathRowId();
    for (const SftpEntry& entry : entries) {
        ProcessPendingEvents();
        catalogue::AppendFile(Files(), pathId, [&] {
            CatalogueFile row;
            row.Name = entry.Name;
            row.Size = entry.Size;
            if (entry.Modified.isValid())
                row.Date = entry.Modified.toLocalTime();
            row.IsFolder = entry.IsDirectory;
            row.ReadOnly = (entry.Permissions & S_IRUSR) && !(entry.Permissions & S_IWUSR);
            return row;
        });
        ProcessPendingEvents();
    }

    if (!Scanner().ScanSubFolders)
        return;
    for (const SftpEntry& entry : entries) {
        if (!entry.IsDirectory || IsDotEntry(entry.Name))
            continue;
        ProcessPendingEvents();
        const QString sub = Folder + entry.Name;
        if (!FVisitedFolders.contains(sub, Qt::CaseInsensitive)) {
            FVisitedFolders << sub;
            ScanSftpFolder(sub);
        }
        OpenFolder(Folder);
    }
}

bool SftpSource::Progress(qint64 Total, qint64 Current)
{
    // Pieces of 64 KiB arrive thousands of times a second; the display and
    // the transfer event get them together about every 16 ms, and the last
    // piece at once.
    const bool last = Total >= 0 && Current >= Total;
    if (FLastReport.isValid() && FLastReport.elapsed() < EventSliceMs && !last) {
        const bool cancel = Cancelled();
        ProcessPendingEvents();
        return cancel || Cancelled();
    }
    FLastReport.start();
    const qint64 bytesSent = Current - FLastPosition;
    TransferDisplay* display = Display();
    if (display && FLastPosition > 0) {
        display->ShowBytesPane();
        display->AdvanceProgress(bytesSent);
        ProgressShown() += bytesSent;
        display->ShowBytesCount(FLastPosition);
    }
    // The position moves on whether or not anyone listens: a resumed try
    // starts from the bytes held, and each report adds only what is new.
    FLastPosition = Current;
    tQentFolderScanner& S = Scanner();
    if (S.OnTransfer)
        S.OnTransfer(&S, static_cast<qint32>(bytesSent), FLastPosition);
    const bool cancel = Cancelled();
    ProcessPendingEvents();
    return cancel || Cancelled();
}

// ---------------------------------------------------------------- session

void SftpSource::Connect()
{
    // One session serves the whole run while the server, its port and the
    // user stay the same; a session the server has already closed is not
    // kept.
    const tQentFolderScanner& S = Scanner();
    if (FConnected && FClient.Address == S.FtpServer && FClient.Port == S.FtpPort && FClient.Username == S.FtpUser &&
        FClient.TransportUp()) {
        FClient.Password = S.ftpPass;
        FClient.ClearReplySeen();
        FSessionKept = true;
        return;
    }
    if (FConnected)
        Disconnect();
    if (RunAborted())
        return;
    OpenSession();
}

bool SftpSource::RenewSession()
{
    if (RunAborted() || !FSessionKept || !FConnected || FClient.ReplySeen() || FClient.TransportUp())
        return false;
    FSessionKept = false;
    Disconnect();
    OpenSession();
    return FConnected;
}

void SftpSource::OpenSession()
{
    const tQentFolderScanner& S = Scanner();
    FSessionKept = false;
    FClient.Address = S.FtpServer;
    FClient.Username = S.FtpUser;
    FClient.Password = S.ftpPass;
    FClient.Port = S.FtpPort;
    try {
        FClient.Open();
        FConnected = true;
    } catch (const std::exception& e) {
        const QString line =
            S.LoginFailed()
                ? QStringLiteral("Login to SFTP server failed due to error \"%1\" - Exception Type: %2")
                : QStringLiteral("Connection to SFTP server failed due to error \"%1\" - Exception Type: %2");
        LogActivity(line.arg(text(e.what()), exceptionClassName(e)));
        FClient.Close();
    }
}

void SftpSource::Disconnect()
{
    if (!FConnected)
        return;
    FClient.Close();
    FConnected = false;
}

bool SftpSource::PrepareRetry()
{
    // The connection is gone with the failed try; a new session carries the
    // next one. It is new, not kept: a failure on it is the line's and is
    // not taken for a session the server closed.
    FSessionKept = false;
    FClient.Close();
    try {
        FClient.Open();
        FConnected = true;
    } catch (const std::exception&) {
        FConnected = false;
        if (Scanner().LoginFailed())
            return false;
    }
    return true;
}

// ---------------------------------------------------------------- fetches

FetchAttempt SftpSource::Fetch(const QString& Remote, const QString& Local, const QString& ListedName)
{
    FetchAttempt attempt;
    FLastPosition = 0;
    FLastReport.invalidate();
    const qint64 expectedSize = ExpectedSize();
    // The listed size, or the limit of the file's kind, bounds what comes.
    const qint64 maxSize = MaxSize();
    FClient.MaxBytesListed = expectedSize >= 0;
    if (!FClient.Active()) {
        attempt.End = FetchEnd::Network;
        attempt.Reason = QStringLiteral("no connection to the server");
        return attempt;
    }
    // How a try that threw ended: a limit of the listing is final.
    bool pastLimit = false;
    auto failedWith = [&](const std::exception& e) {
        attempt.Reason = printable(text(e.what()));
        if (dynamic_cast<const ESftpRefused*>(&e)) {
            pastLimit = true;
            LogActivity(QStringLiteral("ERROR: The file [%1] is not downloaded: %2.")
                            .arg(printable(ExpectedName()), attempt.Reason));
            return FetchEnd::Failed;
        }
        if (!Cancelled())
            SetTransferError(text(e.what()));
        return Cancelled()                       ? FetchEnd::Cancelled
               : FClient.LastFailureWasNetwork() ? FetchEnd::Network
                                                 : FetchEnd::Failed;
    };
    if (!PartialDownload::IsResumableName(ListedName)) {
        // Fetched whole, as a temporary file beside the target.
        DownloadTarget target(Local);
        if (!target.Open()) {
            SetTransferError(QStringLiteral("Unable to create the local file: ") + target.errorString());
            return attempt;
        }
        try {
            const qint64 received = FClient.DownloadFile(Remote, target, maxSize);
            if (expectedSize >= 0 && received != expectedSize) {
                LogSizeMismatch(received);
                target.Discard();
                return attempt;
            }
        } catch (const std::exception& e) {
            target.Discard();
            attempt.Received = FClient.ContiguousBytes();
            attempt.End = failedWith(e);
            return attempt;
        }
        if (target.Commit())
            attempt.End = FetchEnd::Done;
        else
            SetTransferError(QStringLiteral("Unable to write the local file: ") + target.FailureText());
        return attempt;
    }

    const auto listed = catalogue::FindListed(Files(), ListedName);
    PartialDownload part(Local);
    qint64 held = 0;
    qint64 joined = 0;
    bool started = false;
    try {
        const SftpEntry remote = FClient.StatFile(Remote);
        const QString validator = QStringLiteral("%1 %2")
                                      .arg(remote.Size)
                                      .arg(remote.Modified.isValid() ? remote.Modified.toSecsSinceEpoch() : 0);
        if (!part.Open(ListedName, listed ? listed->Size : -1, SourceKey(Remote))) {
            SetTransferError(QStringLiteral("Unable to create the local file: ") + part.errorString());
            attempt.End = FetchEnd::Failed;
            return attempt;
        }
        // What the partial file holds belongs to this file only while the
        // server's size and time are the ones it was fetched under.
        if (part.Held() > 0 && (part.Validator() != validator || (remote.Size >= 0 && part.Held() > remote.Size)))
            part.Restart(validator);
        else
            part.SetValidator(validator);
        held = part.Held();
        attempt.Began = held;
        ShowHeldBytes(held);
        FLastPosition = held;
        // The joined file must come to the listed size: the server's file may
        // not pass it, and the whole is checked once it is in.
        started = true;
        FClient.DownloadFile(Remote, part, held, maxSize);
        joined = part.size();
    } catch (const std::exception& e) {
        // What the client counted belongs to this try only once it began.
        const qint64 contiguous = started ? FClient.ContiguousBytes() : held;
        attempt.Received = std::max<qint64>(contiguous - held, 0);
        if (part.WriteFailed()) {
            attempt.Reason = printable(text(e.what()));
            attempt.End = EndWithWriteFailure(part);
            return attempt;
        }
        attempt.End = failedWith(e);
        if (pastLimit) {
            // Nothing of a file that breaks the listing's size is kept.
            part.Remove();
            return attempt;
        }
        part.Keep(contiguous);
        attempt.Held = part.Held();
        return attempt;
    }
    attempt.Received = std::max<qint64>(joined - held, 0);
    if (expectedSize >= 0 && joined != expectedSize) {
        LogSizeMismatch(joined);
        part.Remove();
        return attempt;
    }
    const bool diskFull = part.DiskFull();
    if (part.Commit()) {
        attempt.End = FetchEnd::Done;
    } else {
        SetTransferError(QStringLiteral("Unable to write the local file: ") + part.errorString());
        attempt.End = diskFull ? FetchEnd::DiskFull : FetchEnd::Failed;
    }
    return attempt;
}

#include "QentFolderScanner.h"

#include "CatalogueWriter.h"
#include "CertificateValidator.h"
#include "DownloadTarget.h"
#include "FolderScannerParts.h"
#include "HttpsClient.h"
#include "PartialDownload.h"
#include "SftpClient.h"
#include "TransferDisplay.h"

#include "ActivityLog.h"
#include "Utilities.h"
#include "os/Timing.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

// Transfers that survive a bad line. A try that ends for a reason of the
// connection (lost, reset, silent for the stall time) is followed by another
// after a pause, and a file brought in pieces (PartialDownload) continues
// from what the earlier tries held; a file fetched whole starts again.

using namespace scannerparts;

namespace {

// A try that brings the held part of the file at least LowTryBytes beyond
// the most any earlier try held is progress and is not counted; the others
// are low tries. A file fails after MaxLowTries low tries in one run, or at
// once after MaxLowTriesInRow of them in a row. Progress is bounded by the
// file's size, so the tries end.
constexpr int MaxLowTries = 5;
constexpr int MaxLowTriesInRow = 3;
constexpr qint64 LowTryBytes = 1024 * 1024;

QString normalizedFolder(QString Folder)
{
    Folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (Folder.contains(QStringLiteral("//")))
        Folder.replace(QStringLiteral("//"), QStringLiteral("/"));
    while (Folder.size() > 1 && Folder.endsWith(QLatin1Char('/')))
        Folder.chop(1);
    return Folder;
}

// "bytes 100-999/1000": the first byte and the total; false when malformed.
bool parseContentRange(const QByteArray& Value, qint64& First, qint64& Total)
{
    static const QRegularExpression form(QStringLiteral("^bytes\\s+([0-9]+)-([0-9]+)/([0-9]+)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(QString::fromLatin1(Value.trimmed()));
    if (!m.hasMatch())
        return false;
    bool ok1 = false, ok2 = false, ok3 = false;
    First = m.captured(1).toLongLong(&ok1);
    const qint64 last = m.captured(2).toLongLong(&ok2);
    Total = m.captured(3).toLongLong(&ok3);
    return ok1 && ok2 && ok3 && First <= last && last < Total;
}

// The validator an HTTPS answer gives for If-Range: a strong ETag, else
// Last-Modified; empty when it gives neither.
QString httpValidator(const HttpsClient& Client)
{
    const QByteArray etag = Client.ResponseHeader("ETag");
    if (!etag.isEmpty() && !etag.startsWith("W/"))
        return QString::fromLatin1(etag);
    return QString::fromLatin1(Client.ResponseHeader("Last-Modified"));
}

} // namespace

QString tQentFolderScanner::SourceKey(const QString& Remote) const
{
    const QString server = FtpServer + QLatin1Char(':') + QString::number(FtpPort);
    if (FFolderType == ftHttp)
        return QStringLiteral("https ") + server + QLatin1Char(' ') + normalizedFolder(FHttpFolder);
    const QString folder = normalizedFolder(Remote.left(Remote.lastIndexOf(QLatin1Char('/')) + 1));
    return QStringLiteral("sftp ") + server + QLatin1Char(' ') + folder;
}

void tQentFolderScanner::RemoveStalePartials(const QString& LocalFolder)
{
    QStringList listed;
    if (DataSetFiles && !FListedFolderKey.isEmpty()) {
        // Names come from FILES through the catalogue writer's lookup.
        const QStringList partials = PartialDownload::PartialNames(LocalFolder);
        for (const QString& name : partials) {
            if (catalogue::FindListed(DataSetFiles, name))
                listed << name;
        }
    }
    PartialDownload::RemoveStale(LocalFolder, FListedFolderKey, listed);
}

void tQentFolderScanner::ShowHeldBytes(qint64 Held)
{
    if (!FolderScannerStatusBar || (Held == 0 && FProgressShown == 0))
        return;
    FolderScannerStatusBar->ShowBytesPane();
    FolderScannerStatusBar->BeginAttempt(Held - FProgressShown);
    FolderScannerStatusBar->ShowBytesCount(Held);
    FProgressShown = Held;
}

bool tQentFolderScanner::WaitBeforeRetry(int Milliseconds)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < Milliseconds) {
        ProcessPendingEvents(true);
        if (FAbort || FRunAborted)
            return false;
        sys::sleepMs(static_cast<int>(std::min<qint64>(EventSliceMs, Milliseconds - waited.elapsed())));
    }
    ProcessPendingEvents(true);
    return !FAbort && !FRunAborted;
}

tQentFolderScanner::AttemptEnd tQentFolderScanner::EndWithWriteFailure(PartialDownload& Part)
{
    // Not a fault of the line: the try is not repeated.
    FLastTransferError = QStringLiteral("Unable to write the local file: ") + Part.errorString();
    const AttemptEnd end = Part.DiskFull() ? AttemptEnd::DiskFull : AttemptEnd::Failed;
    Part.Remove();
    return end;
}

bool tQentFolderScanner::TransferWithRetries(const QString& Remote, const QString& Local, const QString& ListedName)
{
    if (FFolderType == ftFtp && !FSftpClient->Active())
        return false;
    int lowTries = 0;
    int lowInRow = 0;
    qint64 mostHeld = 0; // the most an earlier try of this run held
    for (int tryNumber = 1;; ++tryNumber) {
        if (FRunAborted)
            return false;
        Attempt attempt =
            FFolderType == ftHttp ? HttpAttempt(Remote, Local, ListedName) : SftpAttempt(Remote, Local, ListedName);
        // A session kept from earlier in the run that the server had closed
        // meanwhile is not a bad line: a new one takes the same try at once.
        if (FFolderType == ftFtp && attempt.End == AttemptEnd::Network && !FAbort && RenewSftpSession())
            attempt = SftpAttempt(Remote, Local, ListedName);
        if (attempt.End == AttemptEnd::Done)
            return true;
        if (attempt.End != AttemptEnd::Network || FAbort || FRunAborted) {
            if (attempt.End == AttemptEnd::DiskFull)
                LogActivity(QStringLiteral("Warning: The download of [%1] stopped: the disk is full.")
                                .arg(printable(ListedName)));
            return false;
        }
        FLastTransferError = attempt.Reason;
        // A try that restarted from zero, or kept no more than was held
        // before it, brought the file no nearer, whatever it received.
        const bool low = attempt.Held - std::max(mostHeld, attempt.Began) < LowTryBytes;
        mostHeld = std::max(mostHeld, attempt.Held);
        lowTries += low ? 1 : 0;
        lowInRow = low ? lowInRow + 1 : 0;
        if (lowTries >= MaxLowTries || lowInRow >= MaxLowTriesInRow) {
            if (FFolderType == ftHttp)
                LogHttpFailure(Remote, attempt.Reason);
            return false;
        }
        const int pause =
            std::min(sys::waits().downloadRetryMs << std::min(tryNumber - 1, 16), sys::waits().downloadRetryMaxMs);
        LogActivity(QStringLiteral("Warning: The download of [%1] broke off with %2 bytes held (%3); it is tried "
                                   "again in %4 s.")
                        .arg(printable(ListedName))
                        .arg(attempt.Held)
                        .arg(attempt.Reason)
                        .arg((pause + 999) / 1000));
        if (!WaitBeforeRetry(pause) || FRunAborted)
            return false;
        if (FFolderType == ftFtp) {
            // The connection is gone with the failed try; a new session
            // carries the next one. It is new, not kept: a failure on it is
            // the line's and is not taken for a session the server closed.
            FSftpSessionKept = false;
            FSftpClient->Close();
            try {
                FSftpClient->Open();
                FConnected = true;
            } catch (const std::exception&) {
                FConnected = false;
                if (FLoginFailed)
                    return false;
            }
        }
    }
}

// ---------------------------------------------------------------- SFTP

tQentFolderScanner::Attempt tQentFolderScanner::SftpAttempt(const QString& Remote, const QString& Local,
                                                            const QString& ListedName)
{
    Attempt attempt;
    FLastPosition = 0;
    FLastSftpReport.invalidate();
    FSftpClient->StallSeconds = FOptions.StallSeconds;
    if (!FSftpClient->Active()) {
        attempt.End = AttemptEnd::Network;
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
                            .arg(printable(FExpectedName), attempt.Reason));
            return AttemptEnd::Failed;
        }
        if (!FAbort)
            FLastTransferError = text(e.what());
        return FAbort                                 ? AttemptEnd::Cancelled
               : FSftpClient->LastFailureWasNetwork() ? AttemptEnd::Network
                                                      : AttemptEnd::Failed;
    };
    if (!PartialDownload::IsResumableName(ListedName)) {
        // Fetched whole, as a temporary file beside the target.
        DownloadTarget target(Local);
        if (!target.Open()) {
            FLastTransferError = QStringLiteral("Unable to create the local file: ") + target.errorString();
            return attempt;
        }
        try {
            const qint64 received = FSftpClient->DownloadFile(Remote, target, FExpectedSize);
            if (FExpectedSize >= 0 && received != FExpectedSize) {
                LogSizeMismatch(received);
                target.Discard();
                return attempt;
            }
        } catch (const std::exception& e) {
            target.Discard();
            attempt.Received = FSftpClient->ContiguousBytes();
            attempt.End = failedWith(e);
            return attempt;
        }
        if (target.Commit())
            attempt.End = AttemptEnd::Done;
        else
            FLastTransferError = QStringLiteral("Unable to write the local file: ") + target.FailureText();
        return attempt;
    }

    const auto listed = catalogue::FindListed(DataSetFiles, ListedName);
    PartialDownload part(Local);
    qint64 held = 0;
    qint64 joined = 0;
    bool started = false;
    try {
        const SftpEntry remote = FSftpClient->StatFile(Remote);
        const QString validator = QStringLiteral("%1 %2")
                                      .arg(remote.Size)
                                      .arg(remote.Modified.isValid() ? remote.Modified.toSecsSinceEpoch() : 0);
        if (!part.Open(ListedName, listed ? listed->Size : -1, SourceKey(Remote))) {
            FLastTransferError = QStringLiteral("Unable to create the local file: ") + part.errorString();
            attempt.End = AttemptEnd::Failed;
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
        FSftpClient->DownloadFile(Remote, part, held, FExpectedSize);
        joined = part.size();
    } catch (const std::exception& e) {
        // What the client counted belongs to this try only once it began.
        const qint64 contiguous = started ? FSftpClient->ContiguousBytes() : held;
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
    if (FExpectedSize >= 0 && joined != FExpectedSize) {
        LogSizeMismatch(joined);
        part.Remove();
        return attempt;
    }
    const bool diskFull = part.DiskFull();
    if (part.Commit()) {
        attempt.End = AttemptEnd::Done;
    } else {
        FLastTransferError = QStringLiteral("Unable to write the local file: ") + part.errorString();
        attempt.End = diskFull ? AttemptEnd::DiskFull : AttemptEnd::Failed;
    }
    return attempt;
}

// ---------------------------------------------------------------- HTTPS

tQentFolderScanner::Attempt tQentFolderScanner::HttpAttempt(const QString& Remote, const QString& Local,
                                                            const QString& ListedName)
{
    if (!PartialDownload::IsResumableName(ListedName))
        return HttpWholeAttempt(Remote, Local);

    Attempt attempt;
    const auto listed = catalogue::FindListed(DataSetFiles, ListedName);
    const qint64 listedSize = listed ? listed->Size : -1;
    const qint64 expected = listed ? FExpectedSize : -1;
    PartialDownload part(Local);
    if (!part.Open(ListedName, listedSize, SourceKey(Remote)))
        throw EFCreateError(QStringLiteral("Cannot create file %1").arg(Local).toStdString());
    // Without a validator the held bytes cannot be asked to be continued;
    // a partial file as long as the listing is started afresh too.
    if (part.Held() > 0 && (part.Validator().isEmpty() || (listedSize >= 0 && part.Held() >= listedSize)))
        part.Restart();
    const qint64 held = part.Held();
    attempt.Began = held;
    qint64 base = held; // where this try's bytes begin
    ShowHeldBytes(held);

    FBytesReceived = held;
    FHttpUnreported = 0;
    FLastHttpReport.invalidate();
    FHttpSink = &part;
    FHttpClient->UserName = FtpUser;
    FHttpClient->Password = ftpPass;
    FHttpClient->StallSeconds = FOptions.StallSeconds;
    // The body may bring the listed size (all of it, 200) or the rest of it
    // (206); the limit is set for the answer once its status is known.
    FHttpClient->MaxBodyBytes = expected;
    FHttpClient->ExactLength = expected >= 0;
    FCertificateValidator->ExtraAuthoritiesFile = FOptions.ExtraAuthoritiesFile;
    WarnAboutExtraAuthorities();
    FHttpClient->RequestHeaders.clear();
    if (held > 0) {
        FHttpClient->RequestHeaders << QByteArray("Range: bytes=") + QByteArray::number(held) + '-'
                                    << QByteArray("If-Range: ") + part.Validator().toLatin1();
    }
    QString refusal;
    bool refusedTotal = false;
    FHttpClient->OnResponse = [&](long Status) {
        if (Status == 206) {
            qint64 first = -1, total = -1;
            const QByteArray range = FHttpClient->ResponseHeader("Content-Range");
            if (held <= 0 || !parseContentRange(range, first, total) || first != held ||
                (listedSize >= 0 && total != listedSize)) {
                refusal = QStringLiteral("the server sent the range \"%1\" for %2 bytes held of %3")
                              .arg(printable(QString::fromLatin1(range)))
                              .arg(held)
                              .arg(listedSize);
                refusedTotal = first == held && listedSize >= 0 && total != listedSize;
                return false;
            }
            if (expected >= 0)
                FHttpClient->MaxBodyBytes = expected - held;
            return true;
        }
        if (Status >= 200 && Status < 300) {
            // The whole file comes: what was held is dropped.
            FHttpPending.resize(0);
            part.Restart(httpValidator(*FHttpClient));
            base = 0;
            FBytesReceived = 0;
            ShowHeldBytes(0);
            return true;
        }
        return true;
    };
    const QString address = HttpAddress(Remote);
    const qsizetype pathStart = address.indexOf(QLatin1Char('/'), QStringLiteral("https://").size());
    const QString request =
        pathStart < 0
            ? address
            : address.left(pathStart) + QString::fromLatin1(QUrl::toPercentEncoding(address.mid(pathStart), "/"));

    long status = 0;
    bool failed = false;
    bool tooLong = false;
    try {
        status = FHttpClient->Get(request);
    } catch (const EHttpsBodyTooLong& e) {
        failed = true;
        tooLong = true;
        attempt.Reason = printable(text(e.what()));
    } catch (const EHttpsError& e) {
        failed = true;
        attempt.Reason = refusal.isEmpty() ? printable(text(e.what())) : refusal;
        if (!FAbort)
            FLastTransferError = text(e.what());
    }
    FlushHttpData();
    if (FHttpUnreported > 0)
        ReportHttpData();
    FHttpSink = nullptr;
    FHttpClient->OnResponse = nullptr;
    FHttpClient->RequestHeaders.clear();
    FHttpClient->MaxBodyBytes = -1;
    FHttpClient->ExactLength = false;
    attempt.Received = std::max<qint64>((part.isOpen() ? part.size() : 0) - base, 0);
    ProcessPendingEvents();

    if (part.WriteFailed()) {
        attempt.End = EndWithWriteFailure(part);
        return attempt;
    }
    if (tooLong || refusedTotal) {
        // The joined file would not be the listed one: a limit, not a fault
        // of the line, so it is neither kept nor tried again.
        part.Remove();
        LogActivity(QStringLiteral("ERROR: The file [%1] is not downloaded: %2; the listing says %3 bytes.")
                        .arg(printable(FExpectedName), attempt.Reason)
                        .arg(FExpectedSize));
        return attempt;
    }
    if (!refusal.isEmpty()) {
        // An answer that does not continue the held bytes: nothing of it is
        // kept, and the next run starts afresh.
        part.Remove();
        LogActivity(QStringLiteral("Warning: The HTTPS request for [%1] failed: %2")
                        .arg(printable(address.mid(pathStart)), refusal));
        return attempt;
    }
    if (failed) {
        part.Keep(-1);
        attempt.Held = part.Held();
        if (FAbort)
            attempt.End = AttemptEnd::Cancelled;
        else if (FHttpClient->LastFailureWasNetwork())
            attempt.End = AttemptEnd::Network;
        else
            LogActivity(QStringLiteral("Warning: The HTTPS request for [%1] failed: %2")
                            .arg(printable(address.mid(pathStart)), attempt.Reason));
        return attempt;
    }
    if (FAbort) {
        part.Keep(-1);
        attempt.End = AttemptEnd::Cancelled;
        return attempt;
    }
    if (status != 200 && status != 206) {
        FLastTransferError = QStringLiteral("The HTTPS server answered %1").arg(status);
        LogActivity(QStringLiteral("Warning: The HTTPS server answered %1 for [%2].")
                        .arg(status)
                        .arg(printable(address.mid(pathStart))));
        part.Remove();
        return attempt;
    }
    if (expected >= 0 && part.size() != expected) {
        LogSizeMismatch(part.size());
        part.Remove();
        return attempt;
    }
    if (!part.Commit()) {
        FLastTransferError = QStringLiteral("Unable to write the local file: ") + part.errorString();
        return attempt;
    }
    attempt.End = AttemptEnd::Done;
    return attempt;
}

#include "FolderSource.h"

#include "CatalogueWriter.h"
#include "CertificateValidator.h"
#include "DownloadTarget.h"
#include "FolderScannerParts.h"
#include "HttpsClient.h"
#include "PartialDownload.h"
#include "TransferDisplay.h"

#include "ActivityLog.h"
#include "Utilities.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QUrl>

#include <optional>

// The source of HTTPS servers: the folder's listing is its "files.txt" (one
// "name|size" line per file), fetched when the folder is opened; fetches go
// through the HTTPS client with progress reports, a resumable file
// continued with a range request.

using namespace scannerparts;

namespace {

// A listed size: a whole number from 0 to 2^63-1, decimal digits only.
std::optional<qint64> listedSize(const QByteArray& S)
{
    if (S.isEmpty() || S.size() > 19)
        return std::nullopt;
    for (const char c : S) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = S.toLongLong(&ok, 10);
    if (!ok || value < 0)
        return std::nullopt;
    return value;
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

// An address as it goes on the wire: its path percent-encoded (blanks in
// update names), and the path alone, as log lines name it.
struct Request {
    QString Url;
    QString Path;
};
Request requestFor(const QString& Address)
{
    const qsizetype pathStart = Address.indexOf(QLatin1Char('/'), QStringLiteral("https://").size());
    if (pathStart < 0)
        return {Address, Address.mid(pathStart)};
    return {Address.left(pathStart) + QString::fromLatin1(QUrl::toPercentEncoding(Address.mid(pathStart), "/")),
            Address.mid(pathStart)};
}

class HttpsSource final : public FolderSource {
public:
    HttpsSource(tQentFolderScanner& Scanner, const FolderScannerOptions& Options);

    bool OpenFolder(const QString& Folder) override;
    void ScanFolder(const QString& Folder) override;
    QString ListedFolderKey(const QString&) const override { return SourceKey(QString()); }
    QString SourceKey(const QString&) const override
    {
        const tQentFolderScanner& S = Scanner();
        const QString server = S.FtpServer + QLatin1Char(':') + QString::number(S.FtpPort);
        return QStringLiteral("https ") + server + QLatin1Char(' ') + normalizedFolder(FHttpFolder);
    }
    QString ListingName(const QString&) const override { return QStringLiteral("files.txt"); }
    // A name of the folder opened last.
    QString RemoteName(const QString&, const QString& Name) const override { return Name; }
    QString ListedName(const QString& Remote) const override { return Remote; }

    bool BeginFetch() override
    {
        Scanner().SetAbort(false);
        return true;
    }
    FetchAttempt Fetch(const QString& Remote, const QString& Local, const QString& ListedName) override
    {
        if (!PartialDownload::IsResumableName(ListedName))
            return WholeAttempt(Remote, Local);
        return ResumableAttempt(Remote, Local, ListedName);
    }
    void GiveUp(const QString& Remote, const QString& Reason) override
    {
        LogActivity(QStringLiteral("Warning: The HTTPS request for [%1] failed: %2")
                        .arg(printable(requestFor(Address(Remote)).Path), Reason));
    }

private:
    QString Address(const QString& Remote) const
    {
        const tQentFolderScanner& S = Scanner();
        return tQentFolderScanner::BuildHttpAddress(S.FtpServer, S.FtpPort, FHttpFolder, Remote);
    }
    // Credentials, stall time and the extra certificates for the next request.
    void PrepareRequest();
    FetchAttempt WholeAttempt(const QString& Remote, const QString& Local);
    FetchAttempt ResumableAttempt(const QString& Remote, const QString& Local, const QString& ListedName);
    // How a request that failed ends its attempt: cancelled, lost to the
    // network (tried again), or refused with a warning line.
    void EndFailedRequest(FetchAttempt& Attempt, const QString& Path);
    void WarnAboutExtraAuthorities();

    // The client's hooks.
    void Data(const char* Buffer, qint64 Size);
    void ReportData();
    void FlushData();
    void Headers(int Version);

    CertificateValidator FValidator;
    HttpsClient FClient;
    // The folder named by the last OpenFolder, and whether its listing came.
    QString FHttpFolder;
    bool FListingFetched = false;
    bool FFetchingListing = false;
    qint64 FBytesReceived = 0;
    // Where body bytes go: a temporary file beside the target or a partial file.
    QIODevice* FSink = nullptr;
    // Body bytes received but not yet reported, and when the last report was.
    qint64 FUnreported = 0;
    QElapsedTimer FLastReport;
    // Body pieces not yet written to FSink (see Data).
    QByteArray FPending;
};

HttpsSource::HttpsSource(tQentFolderScanner& Scanner, const FolderScannerOptions& Options)
    : FolderSource(Scanner, Options)
{
    FValidator.ExtraAuthoritiesFile = Options.ExtraAuthoritiesFile;
    FClient.Validator = &FValidator;
    FClient.StallSeconds = Options.StallSeconds;
    FClient.OnData = [this](const char* Buffer, qint64 Size) { Data(Buffer, Size); };
    // Pending events run between the client's steps rather than inside its
    // data callback.
    FClient.OnIdle = [this] {
        ProcessPendingEvents();
        return Cancelled();
    };
    FClient.OnHeaders = [this](int Version) { Headers(Version); };
    FClient.OnCertificateRejected = [] {
        LogActivity(QStringLiteral("ERROR: The HTTPS certificate validation process has failed."));
    };
    FClient.OnError = [](int Code) {
        LogActivity(QStringLiteral("Client HTTPS error code ") + QString::number(Code) + QStringLiteral(" [") +
                    HttpsErrorText(Code) + QStringLiteral("] has been reported."));
    };
}

} // namespace

std::unique_ptr<FolderSource> MakeHttpsSource(tQentFolderScanner& Scanner, const FolderScannerOptions& Options)
{
    return std::make_unique<HttpsSource>(Scanner, Options);
}

QString tQentFolderScanner::HttpListingFile()
{
    return QDir::current().absoluteFilePath(QStringLiteral("files.txt"));
}

QString tQentFolderScanner::BuildHttpAddress(const QString& Server, int Port, const QString& Folder,
                                             const QString& Remote)
{
    QString prefix;
    if (!Server.isEmpty() && Server.at(0) >= QLatin1Char('0') && Server.at(0) <= QLatin1Char('9'))
        prefix = QStringLiteral("https://") + Server + QLatin1Char(':');
    else if (Server.count(QLatin1Char('.')) >= 2)
        prefix = QStringLiteral("https://") + Server + QLatin1Char(':');
    else
        prefix = QStringLiteral("https://www.") + Server + QLatin1Char(':');
    return prefix + QString::number(Port) +
           CollapseDoubleSeparators(QStringLiteral("/ftproot/") + Folder + QLatin1Char('/') + Remote);
}

// ---------------------------------------------------------------- listings

bool HttpsSource::OpenFolder(const QString& Folder)
{
    // The listing is fetched here, so that a folder that cannot be reached
    // fails the run instead of reading as an empty folder.
    FHttpFolder = Folder;
    FListingFetched = false;
    const QString listing = tQentFolderScanner::HttpListingFile();
    try {
        if (QFile::exists(listing))
            QFile::remove(listing);
        FFetchingListing = true;
        Scanner().SetAbort(false);
        FListingFetched = FetchWithRetries(QStringLiteral("files.txt"), listing, QStringLiteral("files.txt"));
    } catch (const std::exception&) {
        FListingFetched = false;
    }
    FFetchingListing = false;
    return FListingFetched;
}

void HttpsSource::ScanFolder(const QString& FolderName)
{
    const QString Folder = tQentFolderScanner::AddTrailingSeparator(FolderName);
    SetCurrentFolder(Folder);
    RecordFolder();
    if (!Files())
        return;
    // OpenFolder fetched the listing; without it FILES stays empty.
    const QString listing = tQentFolderScanner::HttpListingFile();
    if (!FListingFetched)
        return;
    QFile file(listing);
    if (!file.open(QIODevice::ReadOnly))
        return;
    if (file.size() > tQentFolderScanner::MaxListingBytes) {
        LogActivity(QStringLiteral("ERROR: The listing [files.txt] is larger than %1 bytes (16 MiB); it is not read.")
                        .arg(tQentFolderScanner::MaxListingBytes));
        return;
    }
    tQentFolderScanner& S = Scanner();
    const int pathId = CurrentPathRowId();
    PassedOver passedOver(QStringLiteral("files.txt"));
    int lineNumber = 0;
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        ++lineNumber;
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        if (S.OnFindFile)
            S.OnFindFile(&S);
        const qsizetype bar = line.indexOf('|');
        if (bar >= 0) {
            const QByteArray rawName = TrimBlanks(QString::fromLatin1(line.left(bar))).toLatin1();
            // A name is kept as the server sent it; one that is no plain file
            // name is refused when it is about to be fetched. Bytes that are
            // not UTF-8 could not be kept as they are.
            QStringDecoder utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
            const QString decoded = utf8.decode(rawName);
            if (utf8.hasError()) {
                passedOver.Report(QStringLiteral("Warning: files.txt line %1 is passed over: the name [%2] is not "
                                                 "valid UTF-8.")
                                      .arg(lineNumber)
                                      .arg(printable(decoded)));
                continue;
            }
        }
        // A line without "|", or with a size that is not a whole number from
        // 0 to 9223372036854775807, raises EConvertError with the row
        // appended but not posted: an update whose line cannot be read must
        // not vanish from the listing.
        catalogue::AppendFile(Files(), pathId, [&] {
            CatalogueFile row;
            const QByteArray rawSize = bar < 0 ? QByteArray() : line.mid(bar + 1).trimmed();
            const std::optional<qint64> size = listedSize(rawSize);
            if (!size)
                throw EConvertError(QStringLiteral("'%1' is not a valid integer value (files.txt line %2)")
                                        .arg(printable(QString::fromUtf8(rawSize.left(40))))
                                        .arg(lineNumber)
                                        .toStdString());
            row.Name = QString::fromUtf8(TrimBlanks(QString::fromLatin1(line.left(bar))).toLatin1());
            row.Size = *size;
            row.Date = zeroDateTime();
            return row;
        });
    }
}

// ---------------------------------------------------------------- fetches

void HttpsSource::PrepareRequest()
{
    const tQentFolderScanner& S = Scanner();
    FClient.UserName = S.FtpUser;
    FClient.Password = S.ftpPass;
    WarnAboutExtraAuthorities();
}

void HttpsSource::WarnAboutExtraAuthorities()
{
    // Once per run and file: the run goes on with the system's certificates.
    static QStringList warned;
    const QString fault = FValidator.ExtraAuthoritiesFault();
    if (fault.isEmpty() || warned.contains(Options().ExtraAuthoritiesFile))
        return;
    warned << Options().ExtraAuthoritiesFile;
    LogActivity(QStringLiteral("Warning: The certificate file [%1] is not used: %2; only the system's certificates "
                               "are trusted for HTTPS.")
                    .arg(printable(Options().ExtraAuthoritiesFile), fault));
}

void HttpsSource::EndFailedRequest(FetchAttempt& Attempt, const QString& Path)
{
    if (Cancelled())
        Attempt.End = FetchEnd::Cancelled;
    else if (FClient.LastFailureWasNetwork())
        Attempt.End = FetchEnd::Network;
    else
        LogActivity(
            QStringLiteral("Warning: The HTTPS request for [%1] failed: %2").arg(printable(Path), Attempt.Reason));
}

// One try of a file fetched whole.
FetchAttempt HttpsSource::WholeAttempt(const QString& Remote, const QString& Local)
{
    const qint64 expectedSize = ExpectedSize();
    FBytesReceived = 0;
    FUnreported = 0;
    FLastReport.invalidate();
    // The bytes go to a temporary file beside Local, which becomes Local only
    // when the response was complete and successful.
    DownloadTarget target(Local);
    if (!target.Open())
        throw EFCreateError(QStringLiteral("Cannot create file %1").arg(Local).toStdString());
    FSink = &target;
    FClient.RequestHeaders.clear();
    FClient.OnResponse = nullptr;
    FetchAttempt attempt;
    FClient.MaxBodyBytes = FFetchingListing ? tQentFolderScanner::MaxListingBytes : MaxSize();
    FClient.ExactLength = expectedSize >= 0;
    PrepareRequest();
    const Request request = requestFor(Address(Remote));

    bool result = false;
    try {
        const long status = FClient.Get(request.Url);
        result = !Cancelled();
        if (status < 200 || status > 299) {
            result = false;
            SetTransferError(QStringLiteral("The HTTPS server answered %1").arg(status));
            LogActivity(QStringLiteral("Warning: The HTTPS server answered %1 for [%2].")
                            .arg(status)
                            .arg(printable(request.Path)));
        }
    } catch (const EHttpsBodyTooLong& e) {
        result = false;
        if (FFetchingListing)
            LogActivity(QStringLiteral("ERROR: The listing [files.txt] is larger than %1 bytes (16 MiB); it is not "
                                       "read: %2.")
                            .arg(tQentFolderScanner::MaxListingBytes)
                            .arg(printable(text(e.what()))));
        else
            LogTooLarge(printable(text(e.what())));
    } catch (const EHttpsError& e) {
        result = false;
        attempt.Reason = printable(text(e.what()));
        if (!Cancelled())
            SetTransferError(text(e.what()));
        EndFailedRequest(attempt, request.Path);
    }
    FlushData();
    if (FUnreported > 0)
        ReportData();
    attempt.Received = FBytesReceived;
    if (result && expectedSize >= 0 && target.size() != expectedSize) {
        LogSizeMismatch(target.size());
        result = false;
    }
    if (result) {
        result = target.Commit();
        if (!result)
            SetTransferError(QStringLiteral("Unable to write the local file: ") + target.FailureText());
    } else {
        target.Discard();
    }
    FSink = nullptr;
    ProcessPendingEvents();
    if (result)
        attempt.End = FetchEnd::Done;
    return attempt;
}

FetchAttempt HttpsSource::ResumableAttempt(const QString& Remote, const QString& Local, const QString& ListedName)
{
    FetchAttempt attempt;
    const qint64 expectedSize = ExpectedSize();
    const auto listed = catalogue::FindListed(Files(), ListedName);
    const qint64 listedSize = listed ? listed->Size : -1;
    const qint64 expected = listed ? expectedSize : -1;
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
    FUnreported = 0;
    FLastReport.invalidate();
    FSink = &part;
    // The body may bring the listed size (all of it, 200) or the rest of it
    // (206); the limit is set for the answer once its status is known.
    const qint64 maxSize = expected >= 0 ? expected : MaxSize();
    FClient.MaxBodyBytes = maxSize;
    FClient.ExactLength = expected >= 0;
    PrepareRequest();
    FClient.RequestHeaders.clear();
    if (held > 0) {
        FClient.RequestHeaders << QByteArray("Range: bytes=") + QByteArray::number(held) + '-'
                               << QByteArray("If-Range: ") + part.Validator().toLatin1();
    }
    QString refusal;
    bool refusedTotal = false;
    FClient.OnResponse = [&](long Status) {
        if (Status == 206) {
            qint64 first = -1, total = -1;
            const QByteArray range = FClient.ResponseHeader("Content-Range");
            if (held <= 0 || !parseContentRange(range, first, total) || first != held ||
                (listedSize >= 0 && total != listedSize)) {
                refusal = QStringLiteral("the server sent the range \"%1\" for %2 bytes held of %3")
                              .arg(printable(QString::fromLatin1(range)))
                              .arg(held)
                              .arg(listedSize);
                refusedTotal = first == held && listedSize >= 0 && total != listedSize;
                return false;
            }
            if (maxSize >= 0)
                FClient.MaxBodyBytes = maxSize - held;
            return true;
        }
        if (Status >= 200 && Status < 300) {
            // The whole file comes: what was held is dropped.
            FPending.resize(0);
            part.Restart(httpValidator(FClient));
            base = 0;
            FBytesReceived = 0;
            ShowHeldBytes(0);
            return true;
        }
        return true;
    };
    const Request request = requestFor(Address(Remote));

    long status = 0;
    bool failed = false;
    bool tooLong = false;
    try {
        status = FClient.Get(request.Url);
    } catch (const EHttpsBodyTooLong& e) {
        failed = true;
        tooLong = true;
        attempt.Reason = printable(text(e.what()));
    } catch (const EHttpsError& e) {
        failed = true;
        attempt.Reason = refusal.isEmpty() ? printable(text(e.what())) : refusal;
        if (!Cancelled())
            SetTransferError(text(e.what()));
    }
    FlushData();
    if (FUnreported > 0)
        ReportData();
    FSink = nullptr;
    FClient.OnResponse = nullptr;
    FClient.RequestHeaders.clear();
    FClient.MaxBodyBytes = -1;
    FClient.ExactLength = false;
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
        LogTooLarge(attempt.Reason);
        return attempt;
    }
    if (!refusal.isEmpty()) {
        // An answer that does not continue the held bytes: nothing of it is
        // kept, and the next run starts afresh.
        part.Remove();
        LogActivity(
            QStringLiteral("Warning: The HTTPS request for [%1] failed: %2").arg(printable(request.Path), refusal));
        return attempt;
    }
    if (failed) {
        part.Keep(-1);
        attempt.Held = part.Held();
        EndFailedRequest(attempt, request.Path);
        return attempt;
    }
    if (Cancelled()) {
        part.Keep(-1);
        attempt.End = FetchEnd::Cancelled;
        return attempt;
    }
    if (status != 200 && status != 206) {
        SetTransferError(QStringLiteral("The HTTPS server answered %1").arg(status));
        LogActivity(
            QStringLiteral("Warning: The HTTPS server answered %1 for [%2].").arg(status).arg(printable(request.Path)));
        part.Remove();
        return attempt;
    }
    if (expected >= 0 && part.size() != expected) {
        LogSizeMismatch(part.size());
        part.Remove();
        return attempt;
    }
    if (!part.Commit()) {
        SetTransferError(QStringLiteral("Unable to write the local file: ") + part.errorString());
        return attempt;
    }
    attempt.End = FetchEnd::Done;
    return attempt;
}

// ---------------------------------------------------------------- progress

void HttpsSource::Data(const char* Buffer, qint64 Size)
{
    // TLS hands the body over in pieces of 16 KiB at most; they are written
    // a few hundred KiB at a time, which costs the file system far less than
    // one write per piece.
    if (Size > 0 && FSink) {
        if (FPending.capacity() < HttpWriteBytes)
            FPending.reserve(HttpWriteBytes + 64 * 1024);
        FPending.append(Buffer, Size);
        if (FPending.size() >= HttpWriteBytes)
            FlushData();
    }
    // The pieces are reported together about every 16 ms, which is all a
    // display can show.
    FUnreported += Size;
    if (!FLastReport.isValid() || FLastReport.elapsed() >= EventSliceMs)
        ReportData();
}

void HttpsSource::FlushData()
{
    if (!FPending.isEmpty() && FSink)
        FSink->write(FPending);
    FPending.resize(0); // keeps its room for the next pieces
}

void HttpsSource::ReportData()
{
    FLastReport.start();
    const qint64 size = FUnreported;
    FUnreported = 0;
    TransferDisplay* display = Display();
    if (display && FBytesReceived > 0) {
        display->ShowBytesPane();
        display->AdvanceProgress(size);
        ProgressShown() += size;
        display->ShowBytesCount(FBytesReceived);
    }
    tQentFolderScanner& S = Scanner();
    if (S.OnTransfer) {
        FBytesReceived += size;
        S.OnTransfer(&S, static_cast<qint32>(size), FBytesReceived);
    }
    // Pending events run in the client's idle hook, between its steps
    // rather than inside this callback.
}

void HttpsSource::Headers(int Version)
{
    QString name;
    switch (Version) {
    case TlsVersionSsl2: name = QStringLiteral("sbSSL2"); break;
    case TlsVersionSsl3: name = QStringLiteral("sbSSL3"); break;
    case TlsVersionTls10: name = QStringLiteral("sbTLS1"); break;
    case TlsVersionTls11: name = QStringLiteral("sbTLS11"); break;
    case TlsVersionTls12: name = QStringLiteral("sbTLS12"); break;
    case TlsVersionTls13: name = QStringLiteral("sbTLS13"); break;
    default: name = QStringLiteral("UNKNOWN"); break;
    }
    if (name != SslVersionName()) {
        SslVersionName() = name;
        LogActivity(QStringLiteral("SSL Version = ") + name);
    }
}

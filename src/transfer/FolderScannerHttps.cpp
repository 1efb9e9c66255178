/*
 * Handles folders served over HTTPS, where a folder's content comes from a files.txt listing
 * rather than a directory read. OpenHttpFolder fetches that listing into files.txt in the current
 * directory and records whether it arrived. ScanHttpFolder later reads that same file into the
 * catalogue, so it depends on the open having run first. HttpGetFile hands a fetch to
 * TransferWithRetries, and HttpWholeAttempt is one whole-file try. During a request the HTTPS
 * client calls HttpData, HttpProgress, HttpHeaders and the error callbacks. HttpData buffers the
 * body into a DownloadTarget, which the attempt commits or discards at its end.
 */
#include "QentFolderScanner.h"

#include "CatalogueWriter.h"
#include "CertificateValidator.h"
#include "DownloadTarget.h"
#include "FolderScannerParts.h"
#include "HttpsClient.h"
#include "TransferDisplay.h"

#include "ActivityLog.h"
#include "Utilities.h"

#include <QDir>
#include <QFile>
#include <QStringDecoder>
#include <QUrl>

#include <optional>

// HTTPS servers: the folder's listing is its "files.txt" (one "name|size"
// line per file), fetched when the folder is opened; downloads go through
// the HTTPS client with progress reports.

using namespace scannerparts;

namespace {

// A listed size: a whole number from 0 to 2^63-1, decimal digits only.
std::optional<qint64> listedSize(const QByteArray& S)
{
    // Nineteen digits is the length of 2^63-1 (9223372036854775807), so a longer string cannot fit
    // and is refused before conversion.
    if (S.isEmpty() || S.size() > 19)
        return std::nullopt;
    for (const char c : S) {
        if (c < '0' || c > '9')
            return std::nullopt;
    }
    bool ok = false;
    const qint64 value = S.toLongLong(&ok, 10);
    // With digits only there is no sign. So it is ok that refuses a 19-digit value above the
    // maximum, such as 9999999999999999999.
    if (!ok || value < 0)
        return std::nullopt;
    return value;
}

} // namespace

bool tQentFolderScanner::OpenHttpFolder(const QString& Folder)
{ // The listing is fetched here, so that a folder that cannot be reached
    // fails the run instead of reading as an empty folder.
    FHttpFolder = Folder;
    // Cleared first, so that a failed fetch or an exception from the transfer leaves
    // ScanHttpFolder with nothing to read.
    FHttpListingFetched = false;
    const QString listing = HttpListingFile();
    try {
        // A listing left by an earlier folder is deleted so it cannot be read as this folder's.
        if (QFile::exists(listing))
            QFile::remove(listing);
        // While set, HttpWholeAttempt caps a body of unknown size at MaxListingBytes and words an
        // oversize error as a listing error. It is cleared after the try block on both paths.
        FFetchingListing = true;
        FHttpListingFetched = HttpGetFile(QStringLiteral("files.txt"), listing);
    } catch (const std::exception&) {
        FHttpListingFetched = false;
    }
    FFetchingListing = false;
    return FHttpListingFetched;
}

QString tQentFolderScanner::HttpListingFile()
{
    // Resolved against the current directory at the time of each call, so the open and the scan
    // must run with the same current directory.
    return QDir::current().absoluteFilePath(QStringLiteral("files.txt"));
}

void tQentFolderScanner::ScanHttpFolder(QString Folder)
{
    Folder = AddTrailingSeparator(Folder);
    FCurrentFolder = Folder;
    RecordFolderLocation();
    RegisterPath();
    // Without a FILES data set, only the folder and its path are recorded.
    if (!DataSetFiles)
        return;
    // OpenFolder fetched the listing; without it FILES stays empty.
    const QString listing = HttpListingFile();
    if (!FHttpListingFetched)
        return;
    QFile file(listing);
    if (!file.open(QIODevice::ReadOnly))
        return;
    // The whole listing is refused above MaxListingBytes rather than read in part.
    if (file.size() > MaxListingBytes) {
        LogActivity(QStringLiteral("ERROR: The listing [files.txt] is larger than %1 bytes (16 MiB); it is not read.")
                        .arg(MaxListingBytes));
        return;
    }
    const int pathId = CurrentPathRowId();
    PassedOver passedOver(QStringLiteral("files.txt"));
    int lineNumber = 0;
    // Each line is "name|size". readLine keeps the line end, so both LF and CRLF are stripped
    // before parsing.
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        ++lineNumber;
        if (line.endsWith('\n'))
            line.chop(1);
        if (line.endsWith('\r'))
            line.chop(1);
        if (OnFindFile)
            OnFindFile(this);
        const qsizetype bar = line.indexOf('|');
        if (bar >= 0) {
            // fromLatin1 maps each byte to one character and toLatin1 maps it back. The bytes
            // therefore reach the UTF-8 check unchanged, apart from what TrimBlanks removes.
            const QByteArray rawName = TrimBlanks(QString::fromLatin1(line.left(bar))).toLatin1();
            const QByteArray rawSize = line.mid(bar + 1).trimmed();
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
            // A size such as "-5", "1e6" or "12 kB" passes the line over with a warning. The size
            // is parsed again inside the row builder below.
            if (!listedSize(rawSize)) {
                passedOver.Report(QStringLiteral("Warning: files.txt line %1 is passed over: its size [%2] is not a "
                                                 "whole number from 0 to 9223372036854775807.")
                                      .arg(lineNumber)
                                      .arg(printable(QString::fromUtf8(rawSize.left(40)))));
                continue;
            }
        }
        // A line without "|" raises EConvertError with the row appended but
        // not posted.
        catalogue::AppendFile(DataSetFiles, pathId, [&] {
            CatalogueFile row;
            // A line without a bar skips the checks above and reaches this throw from inside the
            // builder handed to AppendFile.
            if (bar < 0)
                throw EConvertError(QStringLiteral("'' is not a valid integer value (files.txt line %1)")
                                        .arg(lineNumber)
                                        .toStdString());
            row.Name = QString::fromUtf8(TrimBlanks(QString::fromLatin1(line.left(bar))).toLatin1());
            // The optional cannot be empty here, because the same trimmed bytes passed listedSize
            // above.
            row.Size = *listedSize(line.mid(bar + 1).trimmed());
            // The listing carries no dates, so every row gets the catalogue's zero date.
            row.Date = zeroDateTime();
            return row;
        });
    }
}

bool tQentFolderScanner::HttpGetFile(const QString& Remote, const QString& Local)
{
    // Clears an abort left by an earlier transfer, so this fetch starts uncancelled.
    SetAbort(false);
    return TransferWithRetries(Remote, Local, Remote);
}

// One try of a file fetched whole.
tQentFolderScanner::Attempt tQentFolderScanner::HttpWholeAttempt(const QString& Remote, const QString& Local)
{
    // Counters and the report timer are reset for each try, so this try's progress is counted from
    // zero.
    FBytesReceived = 0;
    FHttpUnreported = 0;
    FLastHttpReport.invalidate();
    // The bytes go to a temporary file beside Local, which becomes Local only
    // when the response was complete and successful.
    FDownloadStream = std::make_unique<DownloadTarget>(Local);
    if (!FDownloadStream->Open()) {
        FDownloadStream.reset();
        throw EFCreateError(QStringLiteral("Cannot create file %1").arg(Local).toStdString());
    }
    // HttpData writes only through FHttpSink. The sink is cleared at the end of the attempt, so
    // pieces that arrive outside an attempt are not written.
    FHttpSink = FDownloadStream.get();
    FHttpClient->RequestHeaders.clear();
    FHttpClient->OnResponse = nullptr;
    Attempt attempt;
    FHttpClient->UserName = FtpUser;
    FHttpClient->Password = ftpPass;
    FHttpClient->StallSeconds = FOptions.StallSeconds;
    // The body cap is the listed size when one is known, otherwise MaxListingBytes while fetching
    // files.txt, otherwise -1. For example, a listed size of 5000 caps the body at 5000 bytes and
    // also sets ExactLength.
    FHttpClient->MaxBodyBytes = FExpectedSize >= 0 ? FExpectedSize : FFetchingListing ? MaxListingBytes : -1;
    FHttpClient->ExactLength = FExpectedSize >= 0;
    FCertificateValidator->ExtraAuthoritiesFile = FOptions.ExtraAuthoritiesFile;
    WarnAboutExtraAuthorities();
    const QString address = HttpAddress(Remote);
    // The path goes on the wire percent-encoded (blanks in update names).
    const qsizetype pathStart = address.indexOf(QLatin1Char('/'), QStringLiteral("https://").size());
    // Only the path is percent-encoded, with "/" kept literal. For example "/ftproot/a/My
    // Update.exe" becomes "/ftproot/a/My%20Update.exe".
    const QString request =
        pathStart < 0
            ? address
            : address.left(pathStart) + QString::fromLatin1(QUrl::toPercentEncoding(address.mid(pathStart), "/"));

    bool result = false;
    try {
        const long status = FHttpClient->Get(request);
        // Even a status in the 2xx range fails the try when the run was aborted during the
        // request.
        result = !FAbort;
        if (status < 200 || status > 299) {
            result = false;
            FLastTransferError = QStringLiteral("The HTTPS server answered %1").arg(status);
            LogActivity(QStringLiteral("Warning: The HTTPS server answered %1 for [%2].")
                            .arg(status)
                            .arg(printable(address.mid(pathStart))));
        }
    } catch (const EHttpsBodyTooLong& e) {
        result = false;
        // The log wording depends on whether the listing or a listed file was being fetched.
        if (FFetchingListing)
            LogActivity(QStringLiteral("ERROR: The listing [files.txt] is larger than %1 bytes (16 MiB); it is not "
                                       "read: %2.")
                            .arg(MaxListingBytes)
                            .arg(printable(text(e.what()))));
        else
            LogActivity(QStringLiteral("ERROR: The file [%1] is not downloaded: %2; the listing says %3 bytes.")
                            .arg(printable(FExpectedSize >= 0 ? FExpectedName : Remote), printable(text(e.what())))
                            .arg(FExpectedSize));
    } catch (const EHttpsError& e) {
        result = false;
        attempt.Reason = printable(text(e.what()));
        if (!FAbort)
            FLastTransferError = text(e.what());
        // Only an abort or a network failure sets attempt.End. Any other HTTPS error is logged
        // here and leaves End as it was constructed.
        if (FAbort)
            attempt.End = AttemptEnd::Cancelled;
        else if (FHttpClient->LastFailureWasNetwork())
            attempt.End = AttemptEnd::Network;
        else
            LogActivity(QStringLiteral("Warning: The HTTPS request for [%1] failed: %2")
                            .arg(printable(address.mid(pathStart)), attempt.Reason));
    }
    // Writes the last buffered piece, which is below HttpWriteBytes, and reports any unreported
    // bytes before the totals are read.
    FlushHttpData();
    if (FHttpUnreported > 0)
        ReportHttpData();
    attempt.Received = FBytesReceived;
    // A complete response of the wrong length is refused. For example, a file listed at 5000 bytes
    // whose body holds 4000 logs a mismatch, and the temporary file is discarded.
    if (result && FExpectedSize >= 0 && FDownloadStream->size() != FExpectedSize) {
        LogSizeMismatch(FDownloadStream->size());
        result = false;
    }
    if (result) {
        result = FDownloadStream->Commit();
        if (!result)
            FLastTransferError = QStringLiteral("Unable to write the local file: ") + FDownloadStream->FailureText();
    } else {
        FDownloadStream->Discard();
    }
    FDownloadStream.reset();
    FHttpSink = nullptr;
    // Queued events run only after the target has been committed or discarded and the sink is
    // gone.
    ProcessPendingEvents();
    // Done is set only on success, after any End set by the error handlers.
    if (result)
        attempt.End = AttemptEnd::Done;
    return attempt;
}

void tQentFolderScanner::LogHttpFailure(const QString& Remote, const QString& Reason)
{
    // Logs the same path part as HttpWholeAttempt, without the host and port.
    const QString address = HttpAddress(Remote);
    const qsizetype pathStart = address.indexOf(QLatin1Char('/'), QStringLiteral("https://").size());
    LogActivity(QStringLiteral("Warning: The HTTPS request for [%1] failed: %2")
                    .arg(printable(address.mid(pathStart)), Reason));
}

void tQentFolderScanner::WarnAboutExtraAuthorities()
{
    // Once per run and file: the run goes on with the system's certificates.
    static QStringList warned;
    const QString fault = FCertificateValidator->ExtraAuthoritiesFault();
    if (fault.isEmpty() || warned.contains(FOptions.ExtraAuthoritiesFile))
        return;
    warned << FOptions.ExtraAuthoritiesFile;
    LogActivity(QStringLiteral("Warning: The certificate file [%1] is not used: %2; only the system's certificates "
                               "are trusted for HTTPS.")
                    .arg(printable(FOptions.ExtraAuthoritiesFile), fault));
}

QString tQentFolderScanner::HttpAddress(const QString& Remote) const
{
    return BuildHttpAddress(FtpServer, FtpPort, FHttpFolder, Remote);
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
    // The port is always written out, and doubled separators from a folder with leading or
    // trailing slashes are collapsed.
    return prefix + QString::number(Port) +
           CollapseDoubleSeparators(QStringLiteral("/ftproot/") + Folder + QLatin1Char('/') + Remote);
}

void tQentFolderScanner::HttpData(const char* Buffer, qint64 Size)
{
    // TLS hands the body over in pieces of 16 KiB at most; they are written
    // a few hundred KiB at a time, which costs the file system far less than
    // one write per piece.
    if (Size > 0 && FHttpSink) {
        // Reserves 64 KiB beyond the write threshold, so appending the piece that crosses it does
        // not grow the buffer.
        if (FHttpPending.capacity() < HttpWriteBytes)
            FHttpPending.reserve(HttpWriteBytes + 64 * 1024);
        FHttpPending.append(Buffer, Size);
        if (FHttpPending.size() >= HttpWriteBytes)
            FlushHttpData();
    }
    // The pieces are reported together about every 16 ms, which is all a
    // display can show.
    FHttpUnreported += Size;
    // The first piece of an attempt is reported at once, because the timer was invalidated when
    // the attempt began.
    if (!FLastHttpReport.isValid() || FLastHttpReport.elapsed() >= EventSliceMs)
        ReportHttpData();
}

void tQentFolderScanner::FlushHttpData()
{
    // Without a sink, the pending bytes are dropped rather than written.
    if (!FHttpPending.isEmpty() && FHttpSink)
        FHttpSink->write(FHttpPending);
    // resize(0) keeps the capacity reserved in HttpData, so later pieces do not reallocate.
    FHttpPending.resize(0); // keeps its room for the next pieces
}

void tQentFolderScanner::ReportHttpData()
{
    // Restarting the timer first makes the next 16 ms window count from this report.
    FLastHttpReport.start();
    const qint64 size = FHttpUnreported;
    FHttpUnreported = 0;
    if (FolderScannerStatusBar && FBytesReceived > 0) {
        FolderScannerStatusBar->ShowBytesPane();
        FolderScannerStatusBar->AdvanceProgress(size);
        FProgressShown += size;
        FolderScannerStatusBar->ShowBytesCount(FBytesReceived);
    }
    if (OnTransfer) {
        FBytesReceived += size;
        OnTransfer(this, static_cast<qint32>(size), FBytesReceived);
    }
    // Pending events run in HttpProgress, between the client's steps rather
    // than inside its callback.
}

bool tQentFolderScanner::HttpProgress()
{
    // The client calls this between its steps, and a true result means the run has been aborted.
    ProcessPendingEvents();
    return FAbort;
}

void tQentFolderScanner::HttpHeaders(int Version)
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
    // Logs the version only when it differs from the last one logged, so repeated requests over
    // the same version add no lines.
    if (name != FSslVersionName) {
        FSslVersionName = name;
        LogActivity(QStringLiteral("SSL Version = ") + name);
    }
}

void tQentFolderScanner::HttpCertificateRejected()
{
    LogActivity(QStringLiteral("ERROR: The HTTPS certificate validation process has failed."));
}

void tQentFolderScanner::HttpError(int Code)
{
    LogActivity(QStringLiteral("Client HTTPS error code ") + QString::number(Code) + QStringLiteral(" [") +
                HttpsErrorText(Code) + QStringLiteral("] has been reported."));
}

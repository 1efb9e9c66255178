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
#include <QRegularExpression>
#include <QUrl>

// HTTPS servers: the folder's listing is its "files.txt" (one "name|size"
// line per file), fetched when the folder is opened; downloads go through
// the HTTPS client with progress reports.

using namespace scannerparts;

namespace {

qint64 decimalInteger(const QString& S)
{
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    bool ok = decimal.match(S).hasMatch();
    const qint64 value = ok ? S.toLongLong(&ok, 10) : 0;
    if (!ok)
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(S).toStdString());
    return value;
}

} // namespace

bool tQentFolderScanner::OpenHttpFolder(const QString& Folder)
{ // The listing is fetched here, so that a folder that cannot be reached
    // fails the run instead of reading as an empty folder.
    FHttpFolder = Folder;
    FHttpListingFetched = false;
    const QString listing = HttpListingFile();
    try {
        if (QFile::exists(listing))
            QFile::remove(listing);
        FHttpListingFetched = HttpGetFile(QStringLiteral("files.txt"), listing);
    } catch (const std::exception&) {
        FHttpListingFetched = false;
    }
    return FHttpListingFetched;
}

QString tQentFolderScanner::HttpListingFile()
{
    return QDir::current().absoluteFilePath(QStringLiteral("files.txt"));
}

void tQentFolderScanner::ScanHttpFolder(QString Folder)
{
    Folder = AddTrailingSeparator(Folder);
    FCurrentFolder = Folder;
    RecordFolderLocation();
    RegisterPath();
    if (!DataSetFiles)
        return;
    // OpenFolder fetched the listing; without it FILES stays empty.
    const QString listing = HttpListingFile();
    if (!FHttpListingFetched)
        return;
    QFile file(listing);
    if (!file.open(QIODevice::ReadOnly))
        return;
    QStringList lines = QString::fromLocal8Bit(file.readAll()).split(QLatin1Char('\n'));
    file.close();
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast(); // the line end of the last line
    const int pathId = CurrentPathRowId();
    for (QString line : lines) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        if (OnFindFile)
            OnFindFile(this);
        // A size that is not a number raises EConvertError with the row
        // appended but not posted.
        catalogue::AppendFile(DataSetFiles, pathId, [&] {
            const qsizetype bar = line.indexOf(QLatin1Char('|'));
            CatalogueFile row;
            row.Name = bar < 0 ? QString() : TrimBlanks(line.left(bar));
            row.Size = decimalInteger(bar < 0 ? QString() : TrimBlanks(line.mid(bar + 1)));
            row.Date = zeroDateTime();
            return row;
        });
    }
}

bool tQentFolderScanner::HttpGetFile(const QString& Remote, const QString& Local)
{
    SetAbort(false);
    return TransferWithRetries(Remote, Local, Remote);
}

// One try of a file fetched whole.
tQentFolderScanner::Attempt tQentFolderScanner::HttpWholeAttempt(const QString& Remote, const QString& Local)
{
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
    FHttpSink = FDownloadStream.get();
    FHttpClient->RequestHeaders.clear();
    FHttpClient->OnResponse = nullptr;
    Attempt attempt;
    FHttpClient->UserName = FtpUser;
    FHttpClient->Password = ftpPass;
    FHttpClient->StallSeconds = FOptions.StallSeconds;
    FCertificateValidator->ExtraAuthoritiesFile = FOptions.ExtraAuthoritiesFile;
    const QString address = HttpAddress(Remote);
    // The path goes on the wire percent-encoded (blanks in update names).
    const qsizetype pathStart = address.indexOf(QLatin1Char('/'), QStringLiteral("https://").size());
    const QString request =
        pathStart < 0
            ? address
            : address.left(pathStart) + QString::fromLatin1(QUrl::toPercentEncoding(address.mid(pathStart), "/"));

    bool result = false;
    try {
        const long status = FHttpClient->Get(request);
        result = !FAbort;
        if (status < 200 || status > 299) {
            result = false;
            LogActivity(QStringLiteral("Warning: The HTTPS server answered %1 for [%2].")
                            .arg(status)
                            .arg(printable(address.mid(pathStart))));
        }
    } catch (const EHttpsError& e) {
        result = false;
        attempt.Reason = printable(text(e.what()));
        if (FAbort)
            attempt.End = AttemptEnd::Cancelled;
        else if (FHttpClient->LastFailureWasNetwork())
            attempt.End = AttemptEnd::Network;
        else
            LogActivity(QStringLiteral("Warning: The HTTPS request for [%1] failed: %2")
                            .arg(printable(address.mid(pathStart)), attempt.Reason));
    }
    if (FHttpUnreported > 0)
        ReportHttpData();
    attempt.Received = FBytesReceived;
    if (result)
        result = FDownloadStream->Commit();
    else
        FDownloadStream->Discard();
    FDownloadStream.reset();
    FHttpSink = nullptr;
    ProcessPendingEvents();
    if (result)
        attempt.End = AttemptEnd::Done;
    return attempt;
}

void tQentFolderScanner::LogHttpFailure(const QString& Remote, const QString& Reason)
{
    const QString address = HttpAddress(Remote);
    const qsizetype pathStart = address.indexOf(QLatin1Char('/'), QStringLiteral("https://").size());
    LogActivity(QStringLiteral("Warning: The HTTPS request for [%1] failed: %2")
                    .arg(printable(address.mid(pathStart)), Reason));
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
    return prefix + QString::number(Port) +
           CollapseDoubleSeparators(QStringLiteral("/ftproot/") + Folder + QLatin1Char('/') + Remote);
}

void tQentFolderScanner::HttpData(const char* Buffer, qint64 Size)
{
    if (Size > 0 && FHttpSink)
        FHttpSink->write(Buffer, Size);
    // TLS hands the body over in pieces of 16 KiB at most; they are reported
    // together about every 16 ms, which is all a display can show.
    FHttpUnreported += Size;
    if (!FLastHttpReport.isValid() || FLastHttpReport.elapsed() >= EventSliceMs)
        ReportHttpData();
}

void tQentFolderScanner::ReportHttpData()
{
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

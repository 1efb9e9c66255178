#include "QentFolderScanner.h"

#include "CatalogueWriter.h"
#include "CertificateValidator.h"
#include "DownloadTarget.h"
#include "FileNameRule.h"
#include "FolderScannerParts.h"
#include "HttpsClient.h"
#include "SftpClient.h"
#include "TransferDisplay.h"

#include "ActivityLog.h"
#include "Utilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <typeinfo>

// The scanner's parts common to every folder type: the choice of transport,
// the catalogue rows of a listing and the checks before a download. Each
// transport has a file of its own (FolderScannerLocal.cpp,
// FolderScannerSftp.cpp, FolderScannerHttps.cpp).

using namespace scannerparts;

QString scannerparts::exceptionClassName(const std::exception& Error)
{
    const char* mangled = typeid(Error).name();
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && plain ? plain : mangled);
    std::free(plain);
    return name;
}

QString scannerparts::printable(const QString& S)
{
    QString out = S;
    for (QChar& c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    return out;
}

scannerparts::PassedOver::~PassedOver()
{
    if (FCount > MaxWarnings)
        LogActivity(QStringLiteral("Warning: %1 more lines of the listing [%2] are passed over.")
                        .arg(FCount - MaxWarnings)
                        .arg(printable(FListing)));
}

void scannerparts::PassedOver::Report(const QString& Warning)
{
    if (++FCount <= MaxWarnings)
        LogActivity(Warning);
}

tQentFolderScanner::tQentFolderScanner(QObject* Owner)
    : QObject(Owner), FHttpClient(std::make_unique<HttpsClient>()), FSftpClient(std::make_unique<SftpClient>()),
      FCertificateValidator(std::make_unique<CertificateValidator>())
{
    FSftpClient->OnAuthenticationFailed = [this] { SftpAuthenticationFailed(); };
    FSftpClient->OnProgress = [this](qint64 Total, qint64 Current) { return SftpProgress(Total, Current); };
    FSftpClient->OnListing = [this] {
        ProcessPendingEvents(true);
        return FRunAborted;
    };
    FSftpClient->OnIdle = [this] {
        ProcessPendingEvents();
        return FAbort;
    };
    FHttpClient->Validator = FCertificateValidator.get();
    FHttpClient->OnData = [this](const char* Buffer, qint64 Size) { HttpData(Buffer, Size); };
    FHttpClient->OnIdle = [this] { return HttpProgress(); };
    FHttpClient->OnHeaders = [this](int Version) { HttpHeaders(Version); };
    FHttpClient->OnCertificateRejected = [this] { HttpCertificateRejected(); };
    FHttpClient->OnError = [this](int Code) { HttpError(Code); };
}

tQentFolderScanner::~tQentFolderScanner() = default;

void tQentFolderScanner::SetOptions(const FolderScannerOptions& Options)
{
    FOptions = Options;
}

void tQentFolderScanner::SetFolderType(tFolderType Value)
{
    FFolderType = Value;
    if (Value == ftLocal) {
        if (DataSetLocalDrive)
            FLocationDataSet = DataSetLocalDrive;
    } else if (DataSetFtpSite) {
        FLocationDataSet = DataSetFtpSite;
    }
    if (OnFolderTypeChange)
        OnFolderTypeChange(this);
}

void tQentFolderScanner::SetAbort(bool Value)
{
    FAbort = Value || FRunAborted;
}

void tQentFolderScanner::AbortRun()
{
    FRunAborted = true;
    FAbort = true;
}

// Every pass of pending events during a transfer (when a Cancel click is
// seen), for timing traces (QT_LOGGING_RULES="marlowen.events.debug=true").
Q_LOGGING_CATEGORY(lcTransferEvents, "marlowen.events", QtWarningMsg)

void tQentFolderScanner::ProcessPendingEvents(bool Force)
{
    if (!Force && FLastEvents.isValid() && FLastEvents.elapsed() < EventSliceMs)
        return;
    FLastEvents.start();
    QCoreApplication::processEvents();
    qCDebug(lcTransferEvents, "events");
}

QString tQentFolderScanner::AddTrailingSeparator(const QString& Path)
{
    if (Path.isEmpty())
        return QStringLiteral("/");
    const QChar separator = Path.contains(QLatin1Char('\\')) ? QLatin1Char('\\') : QLatin1Char('/');
    return Path.endsWith(separator) ? Path : Path + separator;
}

bool tQentFolderScanner::IsSafeLocalName(const QString& Name)
{
    return filenames::IsPlainFileName(Name);
}

int tQentFolderScanner::CurrentPathRowId() const
{
    return catalogue::CurrentPathId(DataSetPath, FPathId);
}

// ---------------------------------------------------------------- listings

bool tQentFolderScanner::OpenFolder(const QString& Folder)
{
    if (FRunAborted)
        return false;
    switch (FFolderType) {
    case ftFtp: return OpenSftpFolder(Folder);
    case ftLocal: return true;
    case ftHttp: break;
    }
    return OpenHttpFolder(Folder);
}

void tQentFolderScanner::ScanFolder(const QString& Folder)
{
    if (FolderScannerStatusBar)
        FolderScannerStatusBar->StartBusy();
    switch (FFolderType) {
    case ftFtp:
        if (DataSetFtpSite)
            FLocationDataSet = DataSetFtpSite;
        FVisitedFolders.clear();
        FListedFolderKey = SourceKey(AddTrailingSeparator(Folder) + QStringLiteral("x"));
        ScanSftpFolder(Folder);
        break;
    case ftLocal:
        if (DataSetLocalDrive)
            FLocationDataSet = DataSetLocalDrive;
        FListedFolderKey.clear();
        ScanLocalFolder(ReplaceChar(Folder, QLatin1Char('/'), QDir::separator()));
        break;
    case ftHttp:
        if (DataSetFtpSite)
            FLocationDataSet = DataSetFtpSite;
        FListedFolderKey = SourceKey(QString());
        ScanHttpFolder(Folder);
        break;
    }
    if (FolderScannerStatusBar)
        FolderScannerStatusBar->StopBusy();
}

void tQentFolderScanner::RegisterPath()
{
    if (!DataSetPath)
        return;
    FPathId = catalogue::RegisterPath(DataSetPath, DataSetFiles, FCurrentFolder, static_cast<int>(FFolderType));
}

void tQentFolderScanner::RecordFolderLocation()
{
    if (!FLocationDataSet)
        return;
    catalogue::RecordLocation(FLocationDataSet, FCurrentFolder, static_cast<int>(FFolderType), FFolderType == ftLocal);
}

// ---------------------------------------------------------------- transfers

void tQentFolderScanner::LogSizeMismatch(qint64 Received) const
{
    LogActivity(QStringLiteral("ERROR: The file [%1] is not downloaded: %2 bytes arrived where the listing says %3.")
                    .arg(printable(FExpectedName))
                    .arg(Received)
                    .arg(FExpectedSize));
}

void tQentFolderScanner::LogTooLong(const QString& Limit) const
{
    LogActivity(QStringLiteral("ERROR: The file [%1] is not downloaded: the server sent more than %2.")
                    .arg(printable(FExpectedName), Limit));
}

bool tQentFolderScanner::DownloadFile(const QString& Remote, const QString& Local)
{
    FLastTransferError.clear();
    if (FRunAborted)
        return false;
    try {
        QString listedName = Remote;
        if (FFolderType == ftFtp)
            listedName = Remote.mid(Remote.lastIndexOf(QLatin1Char('/')) + 1);
        else if (FFolderType == ftLocal)
            listedName = FileNamePart(Remote);
        if (!IsSafeLocalName(listedName) || !IsSafeLocalName(FileNamePart(Local))) {
            LogActivity(QStringLiteral("Warning: The file [%1] is not downloaded: its name cannot be used as a "
                                       "local file name.")
                            .arg(printable(listedName)));
            return false;
        }
        if (QFileInfo::exists(Local) || QFileInfo(Local).isSymLink())
            QFile::remove(Local);
        // A listed file must arrive with exactly its listed size; the
        // transfer stops as soon as it passes it.
        const std::optional<catalogue::ListedName> listed = catalogue::FindListed(DataSetFiles, listedName);
        FExpectedSize = listed ? std::max<qint64>(listed->Size, 0) : -1;
        FExpectedName = listedName;
        struct Reset {
            qint64& size;
            ~Reset() { size = -1; }
        } reset{FExpectedSize};
        if (FolderScannerStatusBar)
            FolderScannerStatusBar->StartBusy();
        bool result = false;
        FProgressShown = 0;
        switch (FFolderType) {
        case ftFtp:
            ProcessPendingEvents(true);
            FLastPosition = 0;
            result = TransferWithRetries(Remote, Local, listedName);
            break;
        case ftLocal: result = CopyLocalFile(Remote, Local); break;
        case ftHttp: result = HttpGetFile(Remote, Local); break;
        }
        if (FolderScannerStatusBar)
            FolderScannerStatusBar->StopBusy();
        if (result || FAbort)
            FLastTransferError.clear();
        return result;
    } catch (const std::exception& e) {
        if (!FAbort)
            FLastTransferError = text(e.what());
        return false;
    } catch (...) {
        FExpectedSize = -1;
        return false;
    }
}

#include "QentFolderScanner.h"

#include "CatalogueWriter.h"
#include "CertificateValidator.h"
#include "DownloadTarget.h"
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

#include <cxxabi.h>

#include <cstdlib>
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

tQentFolderScanner::tQentFolderScanner(QObject* Owner)
    : QObject(Owner), FHttpClient(std::make_unique<HttpsClient>()), FSftpClient(std::make_unique<SftpClient>()),
      FCertificateValidator(std::make_unique<CertificateValidator>())
{
    FSftpClient->OnAuthenticationFailed = [this] { SftpAuthenticationFailed(); };
    FSftpClient->OnProgress = [this](qint64 Total, qint64 Current) { return SftpProgress(Total, Current); };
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
    FAbort = Value;
}

void tQentFolderScanner::ProcessPendingEvents(bool Force)
{
    if (!Force && FLastEvents.isValid() && FLastEvents.elapsed() < EventSliceMs)
        return;
    FLastEvents.start();
    QCoreApplication::processEvents();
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
    if (Name.isEmpty() || IsDotEntry(Name))
        return false;
    for (const QChar c : Name) {
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() < 0x20 ||
            c.unicode() == 0x7f)
            return false;
    }
    return true;
}

int tQentFolderScanner::CurrentPathRowId() const
{
    return catalogue::CurrentPathId(DataSetPath, FPathId);
}

// ---------------------------------------------------------------- listings

bool tQentFolderScanner::OpenFolder(const QString& Folder)
{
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

bool tQentFolderScanner::DownloadFile(const QString& Remote, const QString& Local)
{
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
        return result;
    } catch (...) {
        return false;
    }
}

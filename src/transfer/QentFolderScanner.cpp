#include "QentFolderScanner.h"

#include "CertificateValidator.h"
#include "DownloadTarget.h"
#include "HttpsClient.h"
#include "SftpClient.h"
#include "TransferDisplay.h"

#include "ActivityLog.h"
#include "ProcessStart.h"
#include "QentTable.h"
#include "Settings.h"
#include "Utilities.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>
#include <QUrl>

#include <cxxabi.h>
#include <sys/stat.h>

#include <cstdlib>
#include <typeinfo>
#include <vector>

namespace {

constexpr int EventSliceMs = 16;

QString text(const char* Utf8)
{
    return QString::fromUtf8(Utf8);
}

// The class name of an error, as the log lines name it.
QString exceptionClassName(const std::exception& Error)
{
    const char* mangled = typeid(Error).name();
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && plain ? plain : mangled);
    std::free(plain);
    return name;
}

QDateTime zeroDateTime()
{
    return QDateTime(QDate(1899, 12, 30), QTime(0, 0));
}

// A file time in local time, cut to what a DOS date and time can hold: two
// seconds' resolution, the years 1980 to 2107.
QDateTime fileTimeToLocalDateTime(const QDateTime& FileTime)
{
    if (!FileTime.isValid())
        return zeroDateTime();
    const QDateTime local = FileTime.toLocalTime();
    const QDate date = local.date();
    if (date.year() < 1980 || date.year() > 2107)
        return zeroDateTime();
    const QTime time = local.time();
    return QDateTime(date, QTime(time.hour(), time.minute(), time.second() - time.second() % 2));
}

QString extensionOf(const QString& Name)
{
    const qsizetype dot = Name.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : Name.mid(dot);
}

qint64 decimalInteger(const QString& S)
{
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]+$"));
    bool ok = decimal.match(S).hasMatch();
    const qint64 value = ok ? S.toLongLong(&ok, 10) : 0;
    if (!ok)
        throw EConvertError(QStringLiteral("'%1' is not a valid integer value").arg(S).toStdString());
    return value;
}

// A name for a log line: control characters cannot start lines of their own.
QString printable(const QString& S)
{
    QString out = S;
    for (QChar& c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    return out;
}

// Enables the dataset's views again however the step ends.
class ControlsDisabled final {
public:
    explicit ControlsDisabled(tQentTable* DataSet) : d(DataSet) { d->DisableControls(); }
    ~ControlsDisabled() { d->EnableControls(); }
    ControlsDisabled(const ControlsDisabled&) = delete;
    ControlsDisabled& operator=(const ControlsDisabled&) = delete;

private:
    tQentTable* d;
};

} // namespace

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

QString tQentFolderScanner::HttpListingFile()
{
    return QDir::current().absoluteFilePath(QStringLiteral("files.txt"));
}

int tQentFolderScanner::CurrentPathRowId() const
{
    if (DataSetPath && DataSetPath->Active() && !DataSetPath->IsEmpty())
        return DataSetPath->FieldByName(QStringLiteral("ID"))->AsInteger();
    return FPathId;
}

// ---------------------------------------------------------------- listings

bool tQentFolderScanner::OpenFolder(const QString& Folder)
{
    switch (FFolderType) {
    case ftFtp: return OpenSftpFolder(Folder);
    case ftLocal: return true;
    case ftHttp: break;
    }
    // The listing is fetched here, so that a folder that cannot be reached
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

void tQentFolderScanner::ScanFolder(const QString& Folder)
{
    if (FolderScannerStatusBar)
        FolderScannerStatusBar->StartBusy();
    switch (FFolderType) {
    case ftFtp:
        if (DataSetFtpSite)
            FLocationDataSet = DataSetFtpSite;
        FVisitedFolders.clear();
        ScanSftpFolder(Folder);
        break;
    case ftLocal:
        if (DataSetLocalDrive)
            FLocationDataSet = DataSetLocalDrive;
        ScanLocalFolder(ReplaceChar(Folder, QLatin1Char('/'), QDir::separator()));
        break;
    case ftHttp:
        if (DataSetFtpSite)
            FLocationDataSet = DataSetFtpSite;
        ScanHttpFolder(Folder);
        break;
    }
    if (FolderScannerStatusBar)
        FolderScannerStatusBar->StopBusy();
}

void tQentFolderScanner::ScanLocalFolder(QString Folder)
{
    Folder = AddTrailingSeparator(Folder);
    FCurrentFolder = Folder;
    if (OnFolderChange)
        OnFolderChange(this);
    RecordFolderLocation();
    RegisterPath();

    // "*.*" means every file, with or without a dot in its name.
    const QStringList filters{Mask == QLatin1String("*.*") ? QStringLiteral("*") : Mask};
    QDir dir(Folder);
    dir.setSorting(QDir::Unsorted);
    dir.setNameFilters(filters);

    if (DataSetFiles) {
        dir.setFilter(QDir::Files | QDir::Hidden | QDir::System);
        for (const QFileInfo& info : dir.entryInfoList()) {
            if (OnFindFile)
                OnFindFile(this);
            // The attribute set of a POSIX file: archive for every file (as
            // on Windows for a file not yet backed up), read-only without
            // the owner's write permission, hidden for a dot file.
            const bool readOnly = !(info.permissions() & QFileDevice::WriteOwner);
            const bool hidden = info.fileName().startsWith(QLatin1Char('.'));
            const bool onlyArchive = !readOnly && !hidden;
            const QDateTime created = info.birthTime().isValid() ? info.birthTime() : info.lastModified();

            DataSetFiles->Append();
            DataSetFiles->FieldByName(QStringLiteral("FILE_NAME"))->SetAsString(info.fileName());
            DataSetFiles->FieldByName(QStringLiteral("EXT"))->SetAsString(extensionOf(info.fileName()));
            DataSetFiles->FieldByName(QStringLiteral("SIZE"))->SetAsLargeInt(info.size());
            DataSetFiles->FieldByName(QStringLiteral("DATE"))->SetAsDateTime(fileTimeToLocalDateTime(info.lastRead()));
            DataSetFiles->FieldByName(QStringLiteral("CREATED"))->SetAsDateTime(fileTimeToLocalDateTime(created));
            DataSetFiles->FieldByName(QStringLiteral("LAST_MODIFIED"))
                ->SetAsDateTime(fileTimeToLocalDateTime(info.lastModified()));
            DataSetFiles->FieldByName(QStringLiteral("PATH_ID"))->SetAsInteger(FPathId);
            DataSetFiles->FieldByName(QStringLiteral("ARCHIVE"))->SetAsBoolean(onlyArchive);
            DataSetFiles->Post();
        }
    }

    if (ScanSubFolders) {
        // Links to folders are not followed, so a loop cannot hold the scan.
        dir.setFilter(QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot | QDir::NoSymLinks);
        for (const QFileInfo& info : dir.entryInfoList()) {
            if (info.isDir() && !IsDotEntry(info.fileName()))
                ScanLocalFolder(Folder + info.fileName());
        }
    }
}

bool tQentFolderScanner::OpenSftpFolder(const QString& Folder)
{
    FCurrentFolder = Folder;
    QString path = Folder;
    if (path.size() > 1 && path.endsWith(QLatin1Char('/')))
        path = TextBeforeLastChar(path, QLatin1Char('/'));
    try {
        FSftpClient->StallSeconds = Settings.TransferStallSeconds;
        FSftpClient->OpenDirectory(path);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void tQentFolderScanner::ScanSftpFolder(QString Folder)
{
    Folder = AddTrailingSeparator(Folder);
    if (!FConnected)
        return;
    OpenSftpFolder(Folder);
    RecordFolderLocation();
    RegisterPath();
    if (!DataSetFiles)
        return;

    QList<SftpEntry> entries;
    try {
        FSftpClient->ListDirectory(Folder, entries);
    } catch (const std::exception& e) {
        LogActivity(QStringLiteral("Unable to retrieve directory listing due to error \"%1\" - Exception Type: %2")
                        .arg(text(e.what()), exceptionClassName(e)));
    }

    const int pathId = CurrentPathRowId();
    for (const SftpEntry& entry : entries) {
        ProcessPendingEvents();
        DataSetFiles->Append();
        DataSetFiles->FieldByName(QStringLiteral("FILE_NAME"))->SetAsString(entry.Name);
        DataSetFiles->FieldByName(QStringLiteral("EXT"))->SetAsString(extensionOf(entry.Name));
        DataSetFiles->FieldByName(QStringLiteral("PATH_ID"))->SetAsInteger(pathId);
        DataSetFiles->FieldByName(QStringLiteral("SIZE"))->SetAsLargeInt(entry.Size);
        if (entry.Modified.isValid())
            DataSetFiles->FieldByName(QStringLiteral("DATE"))->SetAsDateTime(entry.Modified.toLocalTime());
        if (entry.IsDirectory)
            DataSetFiles->FieldByName(QStringLiteral("TYPE_ID"))->SetAsInteger(1);
        DataSetFiles->FieldByName(QStringLiteral("READ_ONLY"))
            ->SetAsBoolean((entry.Permissions & S_IRUSR) && !(entry.Permissions & S_IWUSR));
        DataSetFiles->Post();
        ProcessPendingEvents();
    }

    if (!ScanSubFolders)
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
        OpenSftpFolder(Folder);
    }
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
        DataSetFiles->Append();
        const qsizetype bar = line.indexOf(QLatin1Char('|'));
        const QString name = bar < 0 ? QString() : TrimBlanks(line.left(bar));
        DataSetFiles->FieldByName(QStringLiteral("FILE_NAME"))->SetAsString(name);
        DataSetFiles->FieldByName(QStringLiteral("SIZE"))
            ->SetAsLargeInt(decimalInteger(bar < 0 ? QString() : TrimBlanks(line.mid(bar + 1))));
        DataSetFiles->FieldByName(QStringLiteral("EXT"))->SetAsString(extensionOf(name));
        DataSetFiles->FieldByName(QStringLiteral("PATH_ID"))->SetAsInteger(pathId);
        DataSetFiles->FieldByName(QStringLiteral("DATE"))->SetAsDateTime(zeroDateTime());
        DataSetFiles->Post();
    }
}

void tQentFolderScanner::RegisterPath()
{
    if (!DataSetPath)
        return;
    ControlsDisabled still(DataSetPath);
    if (!DataSetPath->Locate(QStringLiteral("PATH_NAME"), FCurrentFolder, loCaseInsensitive)) {
        DataSetPath->Append();
        DataSetPath->FieldByName(QStringLiteral("PATH_NAME"))->SetAsString(FCurrentFolder);
        DataSetPath->FieldByName(QStringLiteral("FOLDER_TYPE_ID"))->SetAsInteger(static_cast<int>(FFolderType));
        DataSetPath->Post();
    }
    FPathId = DataSetPath->FieldByName(QStringLiteral("ID"))->AsInteger();
    // The catalogue tables carry no filter to switch off.
    DeleteAllRecords(DataSetFiles);
}

void tQentFolderScanner::RecordFolderLocation()
{
    if (!FLocationDataSet)
        return;
    tQentTable* location = FLocationDataSet;
    ControlsDisabled still(location);
    const int folderType = static_cast<int>(FFolderType);
    if (FFolderType != ftLocal) {
        location->Edit();
        location->FieldByName(QStringLiteral("FOLDER_TYPE_ID"))->SetAsInteger(folderType);
        location->Post();
        return;
    }

    QString letter;
    QString volumeName;
    QString fileSystem;
    QString volumeId;
    QString root;
    if (FCurrentFolder.contains(QLatin1Char(':'))) {
        root = TextBeforeChar(FCurrentFolder, QLatin1Char(':')) + QLatin1Char(':');
        letter = root.left(1).toUpper();
        quint32 serial = 0;
        if (!GetVolumeInfo(letter, volumeName, fileSystem, serial)) {
            volumeName.clear();
            fileSystem.clear();
            serial = 0;
        }
        volumeId = QString::number(serial);
    } else {
        QString rest = FCurrentFolder;
        for (int i = 0; i < 3; ++i)
            rest = TextAfterChar(rest, QLatin1Char('\\'));
        root = QStringLiteral("\\\\") + rest;
    }
    // The record of the drive in use becomes current, a new one when none fits.
    const QString keys = QStringLiteral("DRIVE_LETTER;VOLUME_NAME;FILE_SYSTEM;VOLUME_ID;ROOT_PATH;FOLDER_TYPE_ID");
    const QVariantList values{letter, volumeName, fileSystem, volumeId, root, folderType};
    if (!location->Locate(keys, values, 0)) {
        location->Append();
        location->FieldByName(QStringLiteral("DRIVE_LETTER"))->SetAsString(letter);
        location->FieldByName(QStringLiteral("VOLUME_NAME"))->SetAsString(volumeName);
        location->FieldByName(QStringLiteral("FILE_SYSTEM"))->SetAsString(fileSystem);
        location->FieldByName(QStringLiteral("VOLUME_ID"))->SetAsString(volumeId);
        location->FieldByName(QStringLiteral("ROOT_PATH"))->SetAsString(root);
        location->FieldByName(QStringLiteral("FOLDER_TYPE_ID"))->SetAsInteger(folderType);
        location->Post();
    }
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
        switch (FFolderType) {
        case ftFtp:
            ProcessPendingEvents(true);
            FLastPosition = 0;
            result = SftpDownload(Remote, Local);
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

bool tQentFolderScanner::SftpDownload(const QString& Remote, const QString& Local)
{
    DownloadTarget target(Local);
    if (!target.Open())
        return false;
    try {
        FSftpClient->StallSeconds = Settings.TransferStallSeconds;
        FSftpClient->DownloadFile(Remote, target);
    } catch (const std::exception&) {
        target.Discard();
        return false;
    }
    return target.Commit();
}

bool tQentFolderScanner::SftpProgress(qint64 /*Total*/, qint64 Current)
{
    if (FolderScannerStatusBar && FLastPosition > 0) {
        FolderScannerStatusBar->ShowBytesPane();
        FolderScannerStatusBar->AdvanceProgress(Current - FLastPosition);
        FolderScannerStatusBar->ShowBytesCount(FLastPosition);
    }
    if (OnTransfer) {
        const qint64 bytesSent = Current - FLastPosition;
        FLastPosition = Current;
        OnTransfer(this, static_cast<qint32>(bytesSent), FLastPosition);
    }
    const bool cancel = FAbort;
    ProcessPendingEvents();
    return cancel || FAbort;
}

bool tQentFolderScanner::HttpGetFile(const QString& Remote, const QString& Local)
{
    SetAbort(false);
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
    FHttpClient->UserName = FtpUser;
    FHttpClient->Password = ftpPass;
    FHttpClient->StallSeconds = Settings.TransferStallSeconds;
    FCertificateValidator->ExtraAuthoritiesFile = ProgramFolder + QStringLiteral("https-ca.pem");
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
        if (!FAbort)
            LogActivity(QStringLiteral("Warning: The HTTPS request for [%1] failed: %2")
                            .arg(printable(address.mid(pathStart)), printable(text(e.what()))));
    }
    if (FHttpUnreported > 0)
        ReportHttpData();
    if (result)
        result = FDownloadStream->Commit();
    else
        FDownloadStream->Discard();
    FDownloadStream.reset();
    ProcessPendingEvents();
    return result;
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
    if (Size > 0 && FDownloadStream)
        FDownloadStream->write(Buffer, Size);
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

bool tQentFolderScanner::CopyLocalFile(const QString& Source, const QString& Dest)
{
    if (FolderScannerStatusBar)
        FolderScannerStatusBar->ShowBytesPane();
    const qint64 chunk = BufferSize > 0 ? BufferSize : 1;
    std::vector<char> buffer(static_cast<size_t>(chunk));
    QFile source(Source);
    if (!source.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        throw EFOpenError(QStringLiteral("Cannot open file %1").arg(Source).toStdString());
    DownloadTarget dest(Dest);
    if (!dest.Open())
        throw EFCreateError(QStringLiteral("Cannot create file %1").arg(Dest).toStdString());

    bool exhausted = false;
    try {
        qint64 total = 0;
        for (;;) {
            const qint64 n = source.read(buffer.data(), chunk);
            if (n < 0)
                throw EFOpenError(QStringLiteral("Cannot read file %1").arg(Source).toStdString());
            if (n > 0 && dest.write(buffer.data(), n) != n)
                throw EFCreateError(QStringLiteral("Cannot write file %1").arg(Dest).toStdString());
            total += n;
            if (FolderScannerStatusBar) {
                FolderScannerStatusBar->AdvanceProgress(n);
                if (total > 0)
                    FolderScannerStatusBar->ShowBytesCount(total);
            }
            ProcessPendingEvents();
            if (n < chunk) {
                exhausted = true;
                break;
            }
            if (FAbort)
                break;
        }
    } catch (const std::exception&) {
        exhausted = false;
    }
    source.close();
    if (!exhausted) {
        dest.Discard();
        return false;
    }
    return dest.Commit();
}

// ---------------------------------------------------------------- session

void tQentFolderScanner::Connect()
{
    if (FConnected)
        Disconnect();
    FSftpClient->Address = FtpServer;
    FSftpClient->Username = FtpUser;
    FSftpClient->Password = ftpPass;
    FSftpClient->Port = FtpPort;
    FSftpClient->KnownHostsFile = ProgramFolder + QStringLiteral("known_hosts");
    FSftpClient->StallSeconds = Settings.TransferStallSeconds;
    try {
        FSftpClient->Open();
        FConnected = true;
    } catch (const std::exception& e) {
        const QString line =
            FLoginFailed ? QStringLiteral("Login to SFTP server failed due to error \"%1\" - Exception Type: %2")
                         : QStringLiteral("Connection to SFTP server failed due to error \"%1\" - Exception Type: %2");
        LogActivity(line.arg(text(e.what()), exceptionClassName(e)));
        FSftpClient->Close();
    }
}

void tQentFolderScanner::Disconnect()
{
    if (!FConnected)
        return;
    FSftpClient->Close();
    FConnected = false;
}

QString tQentFolderScanner::GetLastServerMessage() const
{
    return FSftpClient->LastServerMessage();
}

void tQentFolderScanner::SftpAuthenticationFailed()
{
    FLoginFailed = true;
    LogActivity(QStringLiteral("Login to the SFTP server has failed"));
}

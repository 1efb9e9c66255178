/*
 * Holds the folder scanner's logic shared by every transport, together with the FolderSource
 * methods that reach back into it. tQentFolderScanner builds a transport lazily in Source from the
 * folder type and options, and forwards listings, sessions and fetches to it. Before a download it
 * sets the expected name, the exact size or the size cap, which the source reads back through
 * FolderSource accessors. Those accessors read and write the scanner's fields directly (abort
 * flags, transfer error, progress, path id), so a source sees the state of the fetch in progress.
 * The scannerparts helpers clean names and folder paths for logs and keys.
 */
#include "QentFolderScanner.h"
#include "TransferSteps.h"

#include "CatalogueWriter.h"
#include "FileNameRule.h"
#include "FolderScannerParts.h"
#include "FolderSource.h"
#include "PartialDownload.h"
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

// The scanner's parts common to every folder type: the choice of source,
// the catalogue rows of a listing and the checks before a download. Each
// transport is a source of its own (FolderSource.h).

using namespace scannerparts;

QString scannerparts::exceptionClassName(const std::exception& Error)
{
    // The dynamic type of the exception is demangled through the Itanium C++ ABI call; when that
    // fails, the mangled name is used as it is.
    const char* mangled = typeid(Error).name();
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    QString name = QString::fromLatin1(status == 0 && plain ? plain : mangled);
    // The demangled text is allocated with malloc, so free releases it; free on a null pointer
    // does nothing.
    std::free(plain);
    return name;
}

QString scannerparts::printable(const QString& S)
{
    QString out = S;
    // Control characters and DEL become '?', so a name from a server or listing cannot break a log
    // line or start a new one.
    for (QChar& c : out) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    return out;
}

QString scannerparts::normalizedFolder(QString Folder)
{
    // "C:\a\\b\" becomes "C:/a//b/", then "C:/a/b/", then "C:/a/b"; a lone "/" stays as it is.
    Folder.replace(QLatin1Char('\\'), QLatin1Char('/'));
    while (Folder.contains(QStringLiteral("//")))
        Folder.replace(QStringLiteral("//"), QStringLiteral("/"));
    while (Folder.size() > 1 && Folder.endsWith(QLatin1Char('/')))
        Folder.chop(1);
    return Folder;
}

scannerparts::PassedOver::~PassedOver()
{
    // Only the reports beyond MaxWarnings are summed in one closing line: with MaxWarnings + 5
    // reports, the last five appear only as the count 5.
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

tQentFolderScanner::tQentFolderScanner(QObject* Owner) : QObject(Owner)
{
}

tQentFolderScanner::~tQentFolderScanner() = default;

void tQentFolderScanner::SetOptions(const FolderScannerOptions& Options)
{
    // A source receives its options once: other options make a new one.
    if (FSource && !(FSource->Options() == Options))
        FSource.reset();
    FOptions = Options;
}

void tQentFolderScanner::SetFolderType(tFolderType Value)
{
    // A new folder type drops the source, so the next call to Source builds one for that type.
    if (Value != FFolderType)
        FSource.reset();
    FFolderType = Value;
    // When the matching data set is null, the previous FLocationDataSet stays in force.
    if (Value == ftLocal) {
        if (DataSetLocalDrive)
            FLocationDataSet = DataSetLocalDrive;
    } else if (DataSetFtpSite) {
        FLocationDataSet = DataSetFtpSite;
    }
    if (OnFolderTypeChange)
        OnFolderTypeChange(this);
}

FolderSource& tQentFolderScanner::Source()
{
    // The one place that chooses a transport.
    if (!FSource) {
        // The source is built with the FOptions in force now and lives until SetOptions or
        // SetFolderType discards it.
        switch (FFolderType) {
        case ftFtp: FSource = MakeSftpSource(*this, FOptions); break;
        case ftLocal: FSource = MakeLocalSource(*this, FOptions); break;
        case ftHttp: FSource = MakeHttpsSource(*this, FOptions); break;
        }
    }
    return *FSource;
}

void tQentFolderScanner::SetAbort(bool Value)
{
    // Once AbortRun has run, SetAbort(false) cannot clear FAbort, because FRunAborted keeps it
    // true.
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
Q_LOGGING_CATEGORY(lcTransferSteps, "marlowen.steps", QtWarningMsg)

void tQentFolderScanner::ProcessPendingEvents(bool Force)
{
    // Without Force, events are processed at most once per EventSliceMs; while FLastEvents is not
    // valid, they are processed.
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
    // The separator follows the path's own style: "C:\data" gives "C:\data\", "/srv/data" gives
    // "/srv/data/", and an empty path gives "/".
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
    return Source().OpenFolder(Folder);
}

void tQentFolderScanner::ScanFolder(const QString& Folder)
{
    if (FolderScannerStatusBar)
        FolderScannerStatusBar->StartBusy();
    FolderSource& source = Source();
    if (source.IsLocal()) {
        if (DataSetLocalDrive)
            FLocationDataSet = DataSetLocalDrive;
    } else if (DataSetFtpSite) {
        FLocationDataSet = DataSetFtpSite;
    }
    // The key is taken before the scan, from the folder about to be listed.
    FListedFolderKey = source.ListedFolderKey(Folder);
    source.ScanFolder(Folder);
    if (FolderScannerStatusBar)
        FolderScannerStatusBar->StopBusy();
}

bool tQentFolderScanner::ListingBoundsFetches()
{
    return !Source().IsLocal();
}

QString tQentFolderScanner::RemoteName(const QString& Folder, const QString& Name)
{
    return Source().RemoteName(Folder, Name);
}

QString tQentFolderScanner::ListingName(const QString& Folder)
{
    return Source().ListingName(Folder);
}

// ---------------------------------------------------------------- sessions

void tQentFolderScanner::Connect()
{
    Source().Connect();
}

void tQentFolderScanner::Disconnect()
{
    // With no source yet there is no session to end, and Disconnect does not build one.
    if (FSource)
        FSource->Disconnect();
}

bool tQentFolderScanner::Connected() const
{
    return FSource && FSource->Connected();
}

QString tQentFolderScanner::GetLastServerMessage() const
{
    return FSource ? FSource->LastServerMessage() : QString();
}

void tQentFolderScanner::RegisterPath()
{
    if (!DataSetPath)
        return;
    // The id is kept in FPathId, which sources read through PathId.
    FPathId = catalogue::RegisterPath(DataSetPath, DataSetFiles, FCurrentFolder, static_cast<int>(FFolderType));
}

void tQentFolderScanner::RecordFolderLocation()
{
    if (!FLocationDataSet)
        return;
    catalogue::RecordLocation(FLocationDataSet, FCurrentFolder, static_cast<int>(FFolderType), Source().IsLocal());
}

// ---------------------------------------------------------------- transfers

void tQentFolderScanner::LogSizeMismatch(qint64 Received) const
{
    LogActivity(QStringLiteral("ERROR: The file [%1] is not downloaded: %2 bytes arrived where the listing says %3.")
                    .arg(printable(FExpectedName))
                    .arg(Received)
                    .arg(FExpectedSize));
}

bool tQentFolderScanner::DownloadFile(const QString& Remote, const QString& Local)
{
    FLastTransferError.clear();
    if (FRunAborted)
        return false;
    try {
        FolderSource& source = Source();
        const QString listedName = source.ListedName(Remote);
        // Both the name the listing gives and the last part of the local path must pass as plain
        // file names before anything is written.
        if (!IsSafeLocalName(listedName) || !IsSafeLocalName(LastPathEntry(Local))) {
            LogActivity(QStringLiteral("Warning: The file [%1] is not downloaded: its name cannot be used as a "
                                       "local file name.")
                            .arg(printable(listedName)));
            return false;
        }
        // An existing file or link at the local name is removed first, so the fetch never writes
        // through a link.
        if (QFileInfo::exists(Local) || QFileInfo(Local).isSymLink())
            QFile::remove(Local);
        // Every fetch has a limit. A listed file must arrive with exactly its
        // listed size, and the transfer stops as soon as it passes it; a file
        // no listing sizes is bounded by its kind's limit. version.txt and
        // release notes, small files edited by hand, are bounded by their
        // kind's limit and only warned about when their size is not the
        // listed one.
        const std::optional<catalogue::ListedName> listed = catalogue::FindListed(DataSetFiles, listedName);
        const QString lower = listedName.toLower();
        const bool versionFile = lower == QLatin1String("version.txt");
        const bool releaseNotes = lower.endsWith(QLatin1String(".rtf"));
        const qint64 kindLimit = versionFile                                 ? MaxVersionFileBytes
                                 : lower.endsWith(QLatin1String(".minisig")) ? MaxSignatureBytes
                                 : releaseNotes                              ? MaxReleaseNotesBytes
                                                                             : MaxUnlistedBytes;
        const bool exact = listed && !versionFile && !releaseNotes;
        // A listed app.zip of 5000 bytes gets 5000 for both FExpectedSize and FMaxSize; a listed
        // version.txt gets -1 and MaxVersionFileBytes; a negative listed size becomes 0.
        FExpectedSize = exact ? std::max<qint64>(listed->Size, 0) : -1;
        FMaxSize = exact ? FExpectedSize : kindLimit;
        FExpectedName = listedName;
        struct Reset {
            qint64& size;
            qint64& max;
            ~Reset() { size = max = -1; }
        } reset{FExpectedSize, FMaxSize};
        if (FolderScannerStatusBar)
            FolderScannerStatusBar->StartBusy();
        FProgressShown = 0;
        // When BeginFetch returns false, the transfer is not tried.
        const bool result = source.BeginFetch() && TransferWithRetries(Remote, Local, listedName);
        if (FolderScannerStatusBar)
            FolderScannerStatusBar->StopBusy();
        // A cancelled transfer leaves no error text to show.
        if (result || FAbort)
            FLastTransferError.clear();
        // Only listed version files and release notes reach this check; an exact file was already
        // held to its size during the fetch.
        if (result && listed && !exact) {
            const qint64 size = QFileInfo(Local).size();
            if (size != listed->Size)
                LogActivity(QStringLiteral("Warning: The file [%1] has %2 bytes where the listing says %3; it is "
                                           "used as it is.")
                                .arg(printable(listedName))
                                .arg(size)
                                .arg(listed->Size));
        }
        return result;
    } catch (const std::exception& e) {
        // The exception's message becomes the transfer error unless the transfer was cancelled.
        if (!FAbort)
            FLastTransferError = text(e.what());
        return false;
    } catch (...) {
        return false;
    }
}

bool tQentFolderScanner::HttpGetFile(const QString& Remote, const QString& Local)
{
    // Clears the abort flag (unless the run is aborted) and passes Remote as the listed name;
    // FExpectedSize and FMaxSize stay as they are.
    SetAbort(false);
    return TransferWithRetries(Remote, Local, Remote);
}

bool tQentFolderScanner::CopyLocalFile(const QString& Source, const QString& Dest)
{
    // A copy from the file system whatever the folder type in force.
    const std::unique_ptr<FolderSource> local = MakeLocalSource(*this, FOptions);
    // Only FetchEnd::Done counts as success.
    return local->Fetch(Source, Dest, FileNamePart(Source)).End == FetchEnd::Done;
}

// ---------------------------------------------------------------- the seam

FolderSource::FolderSource(tQentFolderScanner& Scanner, const FolderScannerOptions& Options)
    : FScanner(Scanner), FOptions(Options)
{
}

FolderSource::~FolderSource() = default;

bool FolderSource::Cancelled() const
{
    // These accessors read the scanner's live fields, so an abort set during a fetch is seen at
    // the source's next check.
    return FScanner.FAbort;
}

bool FolderSource::RunAborted() const
{
    return FScanner.FRunAborted;
}

void FolderSource::SetTransferError(const QString& Text)
{
    FScanner.FLastTransferError = Text;
}

qint64 FolderSource::ExpectedSize() const
{
    return FScanner.FExpectedSize;
}

QString FolderSource::ExpectedName() const
{
    return FScanner.FExpectedName;
}

qint64 FolderSource::MaxSize() const
{
    return FScanner.FMaxSize;
}

void FolderSource::LogTooLarge(const QString& Reason) const
{
    // The message gives the exact listed size when one applies, else the kind's cap.
    if (FScanner.FExpectedSize >= 0)
        LogActivity(QStringLiteral("ERROR: The file [%1] is not downloaded: %2; the listing says %3 bytes.")
                        .arg(printable(FScanner.FExpectedName), Reason)
                        .arg(FScanner.FExpectedSize));
    else
        LogActivity(QStringLiteral("ERROR: The file [%1] is not downloaded: %2; at most %3 bytes are allowed for "
                                   "it.")
                        .arg(printable(FScanner.FExpectedName), Reason)
                        .arg(FScanner.FMaxSize));
}

TransferDisplay* FolderSource::Display() const
{
    return FScanner.FolderScannerStatusBar;
}

tQentTable* FolderSource::Files() const
{
    return FScanner.DataSetFiles;
}

void FolderSource::SetCurrentFolder(const QString& Folder)
{
    FScanner.FCurrentFolder = Folder;
}

void FolderSource::RecordFolder()
{
    FScanner.RecordFolderLocation();
    FScanner.RegisterPath();
}

int FolderSource::PathId() const
{
    return FScanner.FPathId;
}

int FolderSource::CurrentPathRowId() const
{
    return FScanner.CurrentPathRowId();
}

void FolderSource::ProcessPendingEvents(bool Force)
{
    FScanner.ProcessPendingEvents(Force);
}

qint64& FolderSource::ProgressShown()
{
    // A reference, so a source advances the scanner's counter in place; DownloadFile sets it to 0
    // before each fetch.
    return FScanner.FProgressShown;
}

void FolderSource::ShowHeldBytes(qint64 Held)
{
    FScanner.ShowHeldBytes(Held);
}

void FolderSource::LogSizeMismatch(qint64 Received) const
{
    FScanner.LogSizeMismatch(Received);
}

FetchEnd FolderSource::EndWithWriteFailure(PartialDownload& Part)
{
    // Not a fault of the line: the try is not repeated.
    SetTransferError(QStringLiteral("Unable to write the local file: ") + Part.errorString());
    const FetchEnd end = Part.DiskFull() ? FetchEnd::DiskFull : FetchEnd::Failed;
    Part.Remove();
    return end;
}

bool FolderSource::FetchWithRetries(const QString& Remote, const QString& Local, const QString& ListedName)
{
    // Lets a source start the scanner's retry loop with the same three arguments DownloadFile
    // passes.
    return FScanner.TransferWithRetries(Remote, Local, ListedName);
}

void FolderSource::SetLoginFailed()
{
    // The flag is set on the scanner, where it stays for later checks there.
    FScanner.FLoginFailed = true;
}

QString& FolderSource::SslVersionName()
{
    // A reference, so a source can store the name it negotiated in the scanner's field.
    return FScanner.FSslVersionName;
}

#include "FolderSource.h"

#include "CatalogueWriter.h"
#include "DownloadTarget.h"
#include "FolderScannerParts.h"
#include "TransferDisplay.h"

#include "ActivityLog.h"
#include "Utilities.h"
#include "os/SourceFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vector>

// The source of local and network folders: listings through the file
// system, fetches as chunked copies, read with the desktop user's rights
// when the options say so.

using namespace scannerparts;

namespace {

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

class LocalSource final : public FolderSource {
public:
    using FolderSource::FolderSource;

    bool OpenFolder(const QString&) override { return true; }
    void ScanFolder(const QString& Folder) override
    {
        ScanLocalFolder(ReplaceChar(Folder, QLatin1Char('/'), QDir::separator()));
    }
    QString ListedFolderKey(const QString&) const override { return {}; }
    QString SourceKey(const QString&) const override { return {}; }
    bool IsLocal() const override { return true; }
    QString RemoteName(const QString& Folder, const QString& Name) const override
    {
        return Folder + QDir::separator() + Name;
    }
    // The whole last entry: a colon in it is part of the name (and refused),
    // never a drive.
    QString ListedName(const QString& Remote) const override { return LastPathEntry(Remote); }
    FetchAttempt Fetch(const QString& Remote, const QString& Local, const QString&) override
    {
        FetchAttempt attempt;
        if (CopyLocalFile(Remote, Local))
            attempt.End = FetchEnd::Done;
        return attempt;
    }

private:
    void ScanLocalFolder(QString Folder);
    bool CopyLocalFile(const QString& Source, const QString& Dest);
};

} // namespace

std::unique_ptr<FolderSource> MakeLocalSource(tQentFolderScanner& Scanner, const FolderScannerOptions& Options)
{
    return std::make_unique<LocalSource>(Scanner, Options);
}

void LocalSource::ScanLocalFolder(QString Folder)
{
    tQentFolderScanner& S = Scanner();
    Folder = tQentFolderScanner::AddTrailingSeparator(Folder);
    SetCurrentFolder(Folder);
    if (S.OnFolderChange)
        S.OnFolderChange(&S);
    RecordFolder();

    // "*.*" means every file, with or without a dot in its name.
    const QStringList filters{S.Mask == QLatin1String("*.*") ? QStringLiteral("*") : S.Mask};
    // Only regular files and folders are listed: links (to folders, too, so
    // a loop cannot hold the scan), devices, pipes and sockets are passed
    // over. When elevated the folder is read with the desktop user's rights.
    std::vector<sys::SourceEntry> entries;
    std::string error;
    if (!sys::listSourceFolder(QFile::encodeName(Folder).toStdString(), Options().ReadAsDesktopUser, entries, error))
        return;

    if (Files()) {
        for (const sys::SourceEntry& entry : entries) {
            const QString name = QFile::decodeName(entry.name.c_str());
            if (entry.folder || !QDir::match(filters, name))
                continue;
            if (S.OnFindFile)
                S.OnFindFile(&S);
            // The attribute set of a POSIX file: archive for every file (as
            // on Windows for a file not yet backed up), read-only without
            // the owner's write permission, hidden for a dot file.
            const bool readOnly = !entry.ownerWritable;
            const bool hidden = name.startsWith(QLatin1Char('.'));
            const bool onlyArchive = !readOnly && !hidden;
            const QDateTime modified = QDateTime::fromMSecsSinceEpoch(entry.lastModified);
            const QDateTime created = entry.created != 0 ? QDateTime::fromMSecsSinceEpoch(entry.created) : modified;

            catalogue::AppendFile(Files(), PathId(), [&] {
                CatalogueFile row;
                row.Name = name;
                row.Size = entry.size;
                row.Date = fileTimeToLocalDateTime(QDateTime::fromMSecsSinceEpoch(entry.lastRead));
                row.Created = fileTimeToLocalDateTime(created);
                row.LastModified = fileTimeToLocalDateTime(modified);
                row.Archive = onlyArchive;
                return row;
            });
        }
    }

    if (S.ScanSubFolders) {
        for (const sys::SourceEntry& entry : entries) {
            const QString name = QFile::decodeName(entry.name.c_str());
            if (entry.folder && !IsDotEntry(name))
                ScanLocalFolder(Folder + name);
        }
    }
}

bool LocalSource::CopyLocalFile(const QString& Source, const QString& Dest)
{
    TransferDisplay* display = Display();
    const qint64 expectedSize = ExpectedSize();
    const qint64 maxSize = MaxSize();
    if (display)
        display->ShowBytesPane();
    const qint64 chunk = Scanner().BufferSize > 0 ? Scanner().BufferSize : 1;
    std::vector<char> buffer(static_cast<size_t>(chunk));
    // A link or anything but a regular file is refused; when elevated the
    // source is opened with the desktop user's rights, and only the copy in
    // "updates" is written as root.
    std::string error;
    const int descriptor =
        sys::openSourceFile(QFile::encodeName(Source).toStdString(), Options().ReadAsDesktopUser, error);
    QFile source;
    if (descriptor < 0 ||
        !source.open(descriptor, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::AutoCloseHandle)) {
        if (descriptor >= 0)
            sys::closeSourceFile(descriptor);
        throw EFOpenError(QStringLiteral("Cannot open file %1").arg(Source).toStdString());
    }
    DownloadTarget dest(Dest);
    if (!dest.Open())
        throw EFCreateError(QStringLiteral("Cannot create file %1").arg(Dest).toStdString());

    bool exhausted = false;
    // The system copies between the two files where it can, a chunk at a
    // time as the display needs; elsewhere the bytes pass through buffer.
    bool systemCopies = dest.handle() >= 0;
    try {
        qint64 total = 0;
        for (;;) {
            qint64 n = sys::CopyUnsupported;
            if (systemCopies) {
                std::string copyError;
                n = sys::copySourceChunk(descriptor, dest.handle(), chunk, copyError);
                if (n == sys::CopyError)
                    throw EFCreateError(QStringLiteral("Unable to write the local file: %1")
                                            .arg(QString::fromStdString(copyError))
                                            .toStdString());
                systemCopies = n != sys::CopyUnsupported;
            }
            if (n == sys::CopyUnsupported) {
                n = source.read(buffer.data(), chunk);
                if (n < 0)
                    throw EFOpenError(QStringLiteral("Cannot read file %1").arg(Source).toStdString());
                if (n > 0 && dest.write(buffer.data(), n) != n)
                    throw EFCreateError(
                        QStringLiteral("Unable to write the local file: %1").arg(dest.FailureText()).toStdString());
            }
            total += n;
            if (expectedSize >= 0 && total > expectedSize) {
                LogActivity(QStringLiteral("ERROR: The file [%1] is not downloaded: it holds more than the %2 bytes "
                                           "listed.")
                                .arg(printable(ExpectedName()))
                                .arg(expectedSize));
                break;
            }
            if (maxSize >= 0 && total > maxSize) {
                LogActivity(QStringLiteral("ERROR: The file [%1] is not downloaded: it holds more than the %2 bytes "
                                           "allowed for it.")
                                .arg(printable(ExpectedName()))
                                .arg(maxSize));
                break;
            }
            if (display) {
                display->AdvanceProgress(n);
                if (total > 0)
                    display->ShowBytesCount(total);
            }
            ProcessPendingEvents();
            // A read of a regular file comes back short only at its end; the
            // system's copy may stop short anywhere and says 0 at the end.
            if (systemCopies ? n == 0 : n < chunk) {
                exhausted = true;
                break;
            }
            if (Cancelled())
                break;
        }
    } catch (const std::exception& e) {
        SetTransferError(text(e.what()));
        exhausted = false;
    }
    source.close();
    if (exhausted && expectedSize >= 0 && dest.size() != expectedSize) {
        LogSizeMismatch(dest.size());
        exhausted = false;
    }
    if (!exhausted) {
        dest.Discard();
        return false;
    }
    if (dest.Commit())
        return true;
    SetTransferError(QStringLiteral("Unable to write the local file: ") + dest.FailureText());
    return false;
}

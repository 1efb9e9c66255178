/*
 * Scans local and network folders through the file system and copies files out of them in chunks.
 * ScanLocalFolder records the folder and, when FILES is present, adds a catalogue row for each
 * file that matches Mask. It recurses into subfolders when ScanSubFolders is set. Its dates pass
 * through fileTimeToLocalDateTime so they fit DOS limits. CopyLocalFile reads BufferSize bytes at
 * a time into a DownloadTarget. The target is committed only when the source was read to its end
 * and matches any listed size.
 */
#include "QentFolderScanner.h"

#include "CatalogueWriter.h"
#include "DownloadTarget.h"
#include "FolderScannerParts.h"
#include "TransferDisplay.h"

#include "ActivityLog.h"
#include "Utilities.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <vector>

// Local and network folders: listings through the file system, downloads as
// chunked copies.

using namespace scannerparts;

namespace {

// A file time in local time, cut to what a DOS date and time can hold: two
// seconds' resolution, the years 1980 to 2107.
QDateTime fileTimeToLocalDateTime(const QDateTime& FileTime)
{
    // Invalid times and years outside 1980 to 2107 both become the zero date rather than being
    // clamped.
    if (!FileTime.isValid())
        return zeroDateTime();
    const QDateTime local = FileTime.toLocalTime();
    const QDate date = local.date();
    if (date.year() < 1980 || date.year() > 2107)
        return zeroDateTime();
    const QTime time = local.time();
    // Odd seconds are rounded down, so 14:03:37 becomes 14:03:36.
    return QDateTime(date, QTime(time.hour(), time.minute(), time.second() - time.second() % 2));
}

} // namespace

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
            // Falls back to the modification time where the file system reports no birth time.
            const QDateTime created = info.birthTime().isValid() ? info.birthTime() : info.lastModified();

            catalogue::AppendFile(DataSetFiles, FPathId, [&] {
                CatalogueFile row;
                row.Name = info.fileName();
                row.Size = info.size();
                // Date holds the last access time, while LastModified holds the modification time.
                row.Date = fileTimeToLocalDateTime(info.lastRead());
                row.Created = fileTimeToLocalDateTime(created);
                row.LastModified = fileTimeToLocalDateTime(info.lastModified());
                row.Archive = onlyArchive;
                return row;
            });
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

bool tQentFolderScanner::CopyLocalFile(const QString& Source, const QString& Dest)
{
    if (FolderScannerStatusBar)
        FolderScannerStatusBar->ShowBytesPane();
    // A BufferSize of zero or less gives one-byte reads rather than a zero-length buffer.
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
            // Stops as soon as the copy passes the listed size. exhausted stays false, so the
            // partial target is discarded.
            if (FExpectedSize >= 0 && total > FExpectedSize) {
                LogActivity(QStringLiteral("ERROR: The file [%1] is not downloaded: it holds more than the %2 bytes "
                                           "listed.")
                                .arg(printable(FExpectedName))
                                .arg(FExpectedSize));
                break;
            }
            if (FolderScannerStatusBar) {
                FolderScannerStatusBar->AdvanceProgress(n);
                if (total > 0)
                    FolderScannerStatusBar->ShowBytesCount(total);
            }
            ProcessPendingEvents();
            // A short read counts as end of file. A source whose size is an exact multiple of the
            // chunk ends with one more read of zero bytes, which also lands here.
            if (n < chunk) {
                exhausted = true;
                break;
            }
            // An abort is seen only after a full chunk, and it leaves exhausted false, so the copy
            // is discarded.
            if (FAbort)
                break;
        }
    } catch (const std::exception&) {
        // Read and write failures end as a false return. Failures to open the source or the
        // target, above, still throw to the caller.
        exhausted = false;
    }
    source.close();
    if (exhausted && FExpectedSize >= 0 && dest.size() != FExpectedSize) {
        LogSizeMismatch(dest.size());
        exhausted = false;
    }
    if (!exhausted) {
        dest.Discard();
        return false;
    }
    return dest.Commit();
}

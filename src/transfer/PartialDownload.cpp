/*
 * Keeps an interrupted download in a hidden partial file beside its target, with a key=value
 * record of what the bytes belong to, so a later attempt can resume. Open checks the existing
 * partial file through untrusted and readRecord and keeps its bytes only when name, size, source
 * and age still match; otherwise it makes a fresh owner-only file, and Restart writes a new
 * record. Writes pass through the overridden writeData, which notes failures. Keep trims and
 * closes the file for a later attempt, Commit renames it onto the target, Remove discards both
 * files, and RemoveStale clears leftovers across a folder.
 */
#include "PartialDownload.h"

#include "ActivityLog.h"
#include "FolderScannerParts.h"
#include "os/FileAccess.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace {

constexpr auto PartialSuffix = ".partial";
constexpr auto RecordSuffix = ".partial.info";
constexpr QFileDevice::Permissions OwnerOnly =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser;

// For target dir/app.zip and suffix ".partial" this gives dir/.app.zip.partial.
QString sibling(const QString& Target, const char* Suffix)
{
    const QFileInfo info(Target);
    return info.dir().filePath(QLatin1Char('.') + info.fileName() + QLatin1String(Suffix));
}

// A partial file or record that is a link or not a plain file is removed
// rather than followed.
void removeIfNotPlain(const QString& Path)
{
    const QFileInfo info(Path);
    if (info.isSymLink() || (info.exists() && !info.isFile()))
        QFile::remove(Path);
}

// Valid is set only when readRecord finds a name, a number for size and a parseable ISO date for
// started; source and validator may be absent and stay empty.
struct Record {
    QString Name;
    qint64 Size = -1;
    QString Validator;
    QString Source;
    QDateTime Started;
    bool Valid = false;
};

Record readRecord(const QString& Path)
{
    Record r;
    QFile file(Path);
    // A record that is a link, or that cannot be opened, comes back with Valid false.
    if (QFileInfo(Path).isSymLink() || !file.open(QIODevice::ReadOnly))
        return r;
    // Only the first 4096 bytes are read, so lines beyond them are never seen.
    const QByteArray text = file.read(4096);
    bool haveName = false, haveSize = false, haveStarted = false;
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw);
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        // Lines without '=' or starting with it are skipped; a repeated key keeps its last value.
        if (eq <= 0)
            continue;
        const QString key = line.left(eq);
        const QString value = line.mid(eq + 1);
        if (key == QLatin1String("name")) {
            r.Name = value;
            haveName = true;
        } else if (key == QLatin1String("size")) {
            // A line such as "size=abc" leaves haveSize false, and the record is then not valid.
            r.Size = value.toLongLong(&haveSize);
        } else if (key == QLatin1String("source")) {
            r.Source = value;
        } else if (key == QLatin1String("validator")) {
            r.Validator = value;
        } else if (key == QLatin1String("started")) {
            r.Started = QDateTime::fromString(value, Qt::ISODate);
            haveStarted = r.Started.isValid();
        }
    }
    r.Valid = haveName && haveSize && haveStarted;
    return r;
}

bool tooOld(const QDateTime& Started)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // Rejects an unparsed date, a start more than MaxAgeDays ago, and a start more than a day
    // ahead of now; for example, a start eight days ago is too old when MaxAgeDays is 7.
    return !Started.isValid() || Started.addDays(PartialDownload::MaxAgeDays) < now || Started > now.addDays(1);
}

} // namespace

PartialDownload::PartialDownload(const QString& Target)
    : QFile(sibling(Target, PartialSuffix)), FTarget(Target), FRecordPath(sibling(Target, RecordSuffix))
{
}

PartialDownload::~PartialDownload()
{
    if (isOpen())
        close();
}

QString PartialDownload::PartialPathFor(const QString& Target)
{
    return sibling(Target, PartialSuffix);
}

QString PartialDownload::RecordPathFor(const QString& Target)
{
    return sibling(Target, RecordSuffix);
}

bool PartialDownload::IsResumableName(const QString& ListedName)
{
    const QString name = ListedName.toLower();
    // The comparison is made on the lowercased name, so "Files.TXT" and "App.MINISIG" are not
    // resumable either.
    return !(name == QLatin1String("files.txt") || name == QLatin1String("version.txt") ||
             name.endsWith(QLatin1String(".minisig")) || name.endsWith(QLatin1String(".rtf")));
}

QString PartialDownload::untrusted() const
{
    // Only a file this process made for itself and no one else can have
    // changed is continued: the program's own user owns it, no one else may
    // read or write it, no other name leads to it, and its record is there.
    const sys::KeptFile kept = sys::judgeKeptFile(QFile::encodeName(fileName()).toStdString());
    // With no partial file there is nothing to judge, and the empty result lets Open go on.
    if (!kept.exists)
        return {};
    if (!kept.fault.empty())
        return QString::fromStdString(kept.fault);
    // A file that passes the file checks is still not continued without a valid record.
    if (!readRecord(FRecordPath).Valid)
        return QStringLiteral("has no record of what it holds");
    return {};
}

bool PartialDownload::Open(const QString& ListedName, qint64 ListedSize, const QString& Source)
{
    FListedName = ListedName;
    FSource = Source;
    FListedSize = ListedSize;
    FWriteFailed = false;
    FDiskFull = false;
    // This removal comes before the trust check, so a record that is a link or not a plain file is
    // gone before readRecord or writeRecord touches that path.
    removeIfNotPlain(FRecordPath);
    const QString why = untrusted();
    if (!why.isEmpty()) {
        LogActivity(QStringLiteral("Warning: The partial download [%1] is not continued: it %2; the download starts "
                                   "over.")
                        .arg(scannerparts::printable(QFileInfo(fileName()).fileName()), why));
        // Both files go, so the keep test below finds no record and starts over.
        QFile::remove(fileName());
        QFile::remove(FRecordPath);
    }
    const Record r = readRecord(FRecordPath);
    const qint64 onDisk = QFileInfo(fileName()).size();
    // With ListedSize 1000, a partial file of 1200 bytes is dropped; with ListedSize -1, a partial
    // file of any length passes this test.
    const bool keep = r.Valid && QFileInfo::exists(fileName()) && r.Name == ListedName && r.Size == ListedSize &&
                      r.Source == Source && !tooOld(r.Started) && (ListedSize < 0 || onDisk <= ListedSize);
    if (keep) {
        // ExistingOnly makes the open fail, instead of creating a file, when the partial file
        // vanished after the checks.
        if (!QFile::open(QIODevice::ReadWrite | QIODevice::Unbuffered | QIODevice::ExistingOnly))
            return false;
        // The file opened is still the one judged.
        if (untrusted().isEmpty()) {
            // FHeld is taken from the opened file's own size, not from the size measured before
            // the open.
            FHeld = size();
            FValidator = r.Validator;
            FStarted = r.Started;
            // Writes continue right after the held bytes.
            seek(FHeld);
            return true;
        }
        // A file that fails the second check is closed, and the code falls through to start over.
        close();
    }
    // Anything else starts over in a new file, made owner-only; nothing that
    // was at the name (another file's link, say) is written through.
    QFile::remove(fileName());
    // NewOnly makes this open fail when something has appeared at the name since the removal, so
    // Open returns false rather than using it.
    if (!QFile::open(QIODevice::ReadWrite | QIODevice::Unbuffered | QIODevice::NewOnly, OwnerOnly))
        return false;
    setPermissions(OwnerOnly);
    // Restart with no validator records an empty one; SetValidator fills it in once the server
    // gives one.
    return Restart();
}

bool PartialDownload::Restart(const QString& Validator)
{
    FHeld = 0;
    FValidator = Validator;
    // The age limit counts from this restart, not from when the first partial file was made.
    FStarted = QDateTime::currentDateTimeUtc();
    // A file that is empty already is not truncated: on ext4, truncating to
    // zero makes the close start writing the whole file back at once.
    if ((size() != 0 && !resize(0)) || !seek(0))
        return false;
    // The record is rewritten so that a later Open compares against the new start time and
    // validator.
    return writeRecord();
}

bool PartialDownload::SetValidator(const QString& Validator)
{
    FValidator = Validator;
    return writeRecord();
}

bool PartialDownload::writeRecord()
{
    // QSaveFile replaces the record only on commit, so an interrupted write leaves the old record
    // or the new one, never a mix.
    QSaveFile record(FRecordPath);
    if (!record.open(QIODevice::WriteOnly))
        return false;
    record.setPermissions(OwnerOnly);
    // Control characters become spaces, so a name or validator holding a newline cannot add or
    // split a key=value line that readRecord reads.
    auto oneLine = [](QString S) {
        for (QChar& c : S) {
            if (c.unicode() < 0x20)
                c = QLatin1Char(' ');
        }
        return S;
    };
    const QString text = QStringLiteral("name=%1\nsize=%2\nsource=%3\nvalidator=%4\nstarted=%5\n")
                             .arg(oneLine(FListedName))
                             .arg(FListedSize)
                             .arg(oneLine(FSource), oneLine(FValidator), FStarted.toString(Qt::ISODate));
    record.write(text.toUtf8());
    return record.commit();
}

qint64 PartialDownload::writeData(const char* Data, qint64 Size)
{
    // A short write sets no error; the write of the rest that follows tells
    // why the first fell short (a full disk).
    qint64 written = 0;
    // For a Size of 100 with 60 bytes taken, the next call tries the remaining 40; a call
    // returning 0 or less ends the loop.
    while (written < Size) {
        const qint64 n = QFile::writeData(Data + written, Size - written);
        if (n <= 0)
            break;
        written += n;
    }
    if (written != Size) {
        // The flags stay set until the next Open resets them, and Commit refuses the file once
        // FWriteFailed is set.
        FWriteFailed = true;
        if (error() == QFileDevice::ResourceError)
            FDiskFull = true;
    }
    return written;
}

void PartialDownload::Keep(qint64 Size)
{
    if (!isOpen())
        return;
    // A negative Size, or one at or past the file's length, leaves the file as it is; Size 500 on
    // an 800-byte file cuts it to 500.
    if (Size >= 0 && Size < QFile::size())
        resize(Size);
    FHeld = QFile::size();
    close();
}

bool PartialDownload::Commit()
{
    // A failed flush, like an earlier failed write, discards both the partial file and its record.
    if (!isOpen() || FWriteFailed || !flush()) {
        Remove();
        return false;
    }
    // The finished download stays private to the program (0600), as one
    // fetched whole does.
    setPermissions(OwnerOnly);
    close();
    // Whatever is at the target, a link included, is removed rather than followed, since
    // QFile::rename does not replace an existing file.
    if (QFileInfo::exists(FTarget) || QFileInfo(FTarget).isSymLink())
        QFile::remove(FTarget);
    if (!QFile::rename(fileName(), FTarget)) {
        Remove();
        return false;
    }
    // The record is removed only after a successful rename; on failure Remove has already taken
    // both.
    QFile::remove(FRecordPath);
    return true;
}

void PartialDownload::Remove()
{
    if (isOpen())
        close();
    QFile::remove(fileName());
    QFile::remove(FRecordPath);
    FHeld = 0;
}

QStringList PartialDownload::PartialNames(const QString& Folder)
{
    QStringList names;
    // The pattern matches dot-prefixed names ending in ".partial"; QDir::Hidden is needed because
    // such names count as hidden.
    const QStringList partials = QDir(Folder).entryList({QStringLiteral(".*") + QLatin1String(PartialSuffix)},
                                                        QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& partial : partials)
        names << partial.mid(1, partial.size() - 1 - qsizetype(qstrlen(PartialSuffix)));
    return names;
}

int PartialDownload::RemoveStale(const QString& Folder, const QString& Source, const QStringList& Listed)
{
    QDir dir(Folder);
    int removed = 0;
    for (const QString& name : PartialNames(Folder)) {
        const QString target = dir.filePath(name);
        const Record r = readRecord(RecordPathFor(target));
        // Only partial files whose record names this Source are checked against Listed; those of
        // other sources stay unless invalid or too old.
        const bool gone = r.Source == Source && !Listed.contains(name, Qt::CaseInsensitive);
        // A missing or unreadable record leaves Valid false, so its partial file is removed and
        // counted.
        if (r.Valid && !tooOld(r.Started) && !gone)
            continue;
        const QString partial = PartialPathFor(target);
        QFile::remove(partial);
        QFile::remove(RecordPathFor(target));
        ++removed;
    }
    // Records left without their partial file.
    const QStringList records =
        dir.entryList({QStringLiteral(".*") + QLatin1String(RecordSuffix)}, QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& record : records) {
        const QString name = record.mid(1, record.size() - 1 - qsizetype(qstrlen(RecordSuffix)));
        // A ".NAME.partial.info" with no ".NAME.partial" beside it is removed here but is not
        // added to the returned count.
        if (!QFileInfo::exists(PartialPathFor(dir.filePath(name))))
            QFile::remove(dir.filePath(record));
    }
    return removed;
}

#pragma once
// A download kept across interruptions. The bytes go to a hidden partial
// file beside the target (".NAME.partial", owner-only), with a small record
// beside it (".NAME.partial.info") of what they belong to: the listed name and
// size, the server's validator for the file (SFTP: size and modification
// time; HTTPS: ETag or Last-Modified) and when the partial file was started.
// A later attempt, in this run or a later one, continues from the end of the
// partial file while the record still fits; nothing is at the target name
// until Commit moves the complete file there.

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>

class PartialDownload final : public QFile {
public:
    // Partial files older than this are not continued but started afresh.
    static constexpr int MaxAgeDays = 7;

    explicit PartialDownload(const QString& Target);
    ~PartialDownload() override;

    static QString PartialPathFor(const QString& Target);
    static QString RecordPathFor(const QString& Target);
    // Whether a listed file is brought in pieces: listings, version files,
    // signatures and release notes are small and always fetched whole.
    static bool IsResumableName(const QString& ListedName);

    // Opens the partial file for ListedName (listed with ListedSize bytes,
    // -1 when the listing does not give it). What an earlier attempt left is
    // kept when its record names the same file and size, is younger than
    // MaxAgeDays and the partial file is no longer than the listing;
    // otherwise the partial file starts empty, a new file. A partial file
    // that another user owns, that group or others may read or write, that
    // has another link, is a link, or has no record is never continued: it
    // is removed with a warning in the log. False when the file cannot be
    // made.
    // Source names the server and folder the file is listed in.
    bool Open(const QString& ListedName, qint64 ListedSize, const QString& Source);
    // The bytes held when Open returned (and after Restart or Keep).
    qint64 Held() const { return FHeld; }
    // The validator the held bytes were fetched under; empty for none.
    QString Validator() const { return FValidator; }
    // Records the server's validator for the bytes from now on.
    bool SetValidator(const QString& Validator);
    // Drops what is held and starts from zero (the validator changed, or the
    // server sends the whole file).
    bool Restart(const QString& Validator = QString());
    // Keeps the first Size bytes (what arrived without a gap) for a later
    // attempt and closes the file.
    void Keep(qint64 Size);
    // The complete file takes the target's name: false (and the partial file
    // gone) when a write failed or the rename did.
    bool Commit();
    // Removes the partial file and its record.
    void Remove();
    // Whether a write failed, and whether for want of disk space.
    bool WriteFailed() const { return FWriteFailed; }
    bool DiskFull() const { return FDiskFull; }

    // The names of the files Folder holds partial files of.
    static QStringList PartialNames(const QString& Folder);
    // Removes, in Folder, the partial files (and records) older than
    // MaxAgeDays or without a readable record, and those of Source whose
    // names are not in Listed (compared ignoring case). Returns how many
    // were removed.
    static int RemoveStale(const QString& Folder, const QString& Source, const QStringList& Listed);

protected:
    qint64 writeData(const char* Data, qint64 Size) override;

private:
    bool writeRecord();
    // Why the partial file at the name may not be continued (empty: it may,
    // or there is none).
    QString untrusted() const;
    QString FTarget;
    QString FRecordPath;
    QString FListedName;
    QString FSource;
    qint64 FListedSize = -1;
    QString FValidator;
    QDateTime FStarted;
    qint64 FHeld = 0;
    bool FWriteFailed = false;
    bool FDiskFull = false;
};

#pragma once

#include <QString>
#include <QTemporaryFile>

// The file a download writes. The bytes go to a temporary file in the
// target's own folder (unnamed where the system allows it), which takes the
// target's name only when Commit is called after a complete transfer: a failed
// or cancelled transfer, or a crash, leaves nothing at the target path.
//
// Commit does not wait for the bytes to reach the disk. A download this run
// consumes needs no more; a file handed over for later use is made durable
// by whoever hands it over (FlushFileToDisk).
class DownloadTarget : public QTemporaryFile {
public:
    explicit DownloadTarget(const QString& Target);

    // Opens the temporary file for writing; every write goes straight to it.
    bool Open();
    // Moves the finished file onto the target path. False (and nothing at
    // the target) when a write failed or the rename did.
    bool Commit();
    // Drops the bytes written so far.
    void Discard();
    // The system's text for the first failed write or the failed commit;
    // empty when none failed.
    QString FailureText() const { return FFailureText; }

protected:
    qint64 writeData(const char* Data, qint64 Size) override;

private:
    QString FTarget;
    bool FWriteFailed = false;
    bool FCommitted = false;
    QString FFailureText;
};

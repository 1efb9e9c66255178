#include "DownloadTarget.h"

#include <QFileInfo>

DownloadTarget::DownloadTarget(const QString& Target)
    : QTemporaryFile(Target + QStringLiteral(".XXXXXX.part"))
    , FTarget(Target)
{
    setAutoRemove(true);
}

bool DownloadTarget::Open()
{
    FWriteFailed = false;
    return QTemporaryFile::open(QIODevice::ReadWrite | QIODevice::Unbuffered);
}

qint64 DownloadTarget::writeData(const char* Data, qint64 Size)
{
    const qint64 written = QTemporaryFile::writeData(Data, Size);
    if (written != Size)
        FWriteFailed = true;
    return written;
}

bool DownloadTarget::Commit()
{
    if (!isOpen())
        return false;
    if (!flush() || FWriteFailed) {
        Discard();
        return false;
    }
    // A download stays private to the program (0600): an installer is made
    // runnable only once verified, and what the host must read is copied to
    // its own folder.
    setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser);
    if (QFileInfo::exists(FTarget) || QFileInfo(FTarget).isSymLink())
        QFile::remove(FTarget);
    if (!rename(FTarget)) {
        Discard();
        return false;
    }
    setAutoRemove(false);
    close();
    FCommitted = true;
    return true;
}

void DownloadTarget::Discard()
{
    if (FCommitted)
        return;
    // An open temporary file is removed on close (or is unnamed and vanishes).
    setAutoRemove(true);
    if (isOpen())
        close();
    remove();
}

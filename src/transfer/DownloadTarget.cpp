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
    // A temporary file is readable by its owner only; the finished download
    // gets what a newly written file gets: read and write for the owner,
    // read for the rest.
    setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser |
                   QFileDevice::WriteUser | QFileDevice::ReadGroup | QFileDevice::ReadOther);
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

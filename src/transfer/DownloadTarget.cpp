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
    // A short write is tried again for the rest: the second attempt tells
    // why the first fell short (a full disk).
    qint64 written = 0;
    while (written < Size) {
        const qint64 n = QTemporaryFile::writeData(Data + written, Size - written);
        if (n <= 0)
            break;
        written += n;
    }
    if (written != Size) {
        if (!FWriteFailed)
            FFailureText = errorString();
        FWriteFailed = true;
    }
    return written;
}

bool DownloadTarget::Commit()
{
    if (!isOpen())
        return false;
    if (!flush() || FWriteFailed) {
        if (FFailureText.isEmpty())
            FFailureText = errorString();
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
        FFailureText = errorString();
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

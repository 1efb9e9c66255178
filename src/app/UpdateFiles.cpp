/*
 * Builds the local path of each download under the program folder's "updates" folder and takes
 * update file names apart at their blanks. The folder and its note file are made on demand by
 * EnsureUpdatesFolder. The other helpers only cut text and touch no file.
 */
#include "UpdateFiles.h"

#include "ProcessStart.h"
#include "Utilities.h"
#include "os/FileSync.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

QString UpdatesFolder()
{
    // The result ends in a separator, so LocalUpdatePath only has to append the bare file name.
    return AddTrailingBackslash(ProgramFolder + QStringLiteral("updates"));
}

QString LocalUpdatePath(const QString& Name)
{
    return UpdatesFolder() + Name;
}

bool EnsureUpdatesFolder()
{
    const QString folder = UpdatesFolder();
    // An existing folder keeps its permissions and is not made again; only a new folder gets the
    // mode below.
    if (!QFileInfo(folder).isDir()) {
        // mkpath also makes any missing parent folders, so a missing program subfolder does not
        // stop the download.
        if (!QDir().mkpath(folder))
            return false;
        // The desktop user runs the installers in it.
        QFile::setPermissions(folder, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                          QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                          QFileDevice::ExeOther);
    }
    // The return value of the write is ignored, so a note that cannot be written does not make the
    // folder fail.
    const QString note = folder + QStringLiteral("This Folder Is Safe To Delete.txt");
    // Like everything the program puts in "updates": a new file, its owner's
    // alone (0600); a link found under that name is not followed.
    if (!QFileInfo::exists(note) && !QFileInfo(note).isSymLink())
        sys::replaceFileContent(toNative(note), "If you need to free up space, this folder is safe to delete.\r\n");
    return true;
}

bool HasUpdateFilePrefix(const QString& Name)
{
    // For "20240101 001 Fix.EXE" the first blank is at index 8, which passes. A name with no blank
    // gives -1 and fails, and so does a blank at index 7 or less.
    return Name.indexOf(QLatin1Char(' ')) >= 8;
}

QString UpdateFileDate(const QString& Name)
{
    return TextBeforeChar(Name, QLatin1Char(' '));
}

QString UpdateFileSequence(const QString& Name)
{
    return TextBeforeChar(TextAfterChar(Name, QLatin1Char(' ')), QLatin1Char(' '));
}

QString FileExtension(const QString& Name)
{
    const qsizetype dot = Name.lastIndexOf(QLatin1Char('.'));
    // The dot itself is kept: "a.b.EXE" gives ".EXE". A leading dot counts as well, so ".rtf"
    // gives ".rtf".
    return dot < 0 ? QString() : Name.mid(dot);
}

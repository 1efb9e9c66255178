#pragma once
// Small text, path, file and version functions used throughout the program.
// Positions count characters from 1; 0 means "not found".

#include <QString>
#include <QtGlobal>

namespace sys {
struct VolumeInfo;
}

bool IsDotEntry(const QString& Name);
QString AddTrailingBackslash(const QString& Path); // the native separator
int LastCharPos(QChar Ch, const QString& S);
QString TextBeforeChar(const QString& S, QChar Ch);
QString TextBeforeLastChar(const QString& S, QChar Ch);
QString TextAfterChar(const QString& S, QChar Ch);
QString ReplaceChar(const QString& S, QChar Old, QChar New);
QString ReverseText(const QString& S);
QString RemoveAll(const QString& Sub, const QString& S);
QString CollapseDoubleSeparators(const QString& S);
// S without the blanks and control characters (up to U+0020) at either end.
QString TrimBlanks(const QString& S);
QString GetShortPath(const QString& Path);

// The file-name part of a local path: what follows its last separator
// (on Windows also a drive colon).
QString FileNamePart(const QString& Path);
// What follows the last separator of a path ("/", on Windows "\\" too),
// with no cut at a colon: the name as it stands in its folder, to be judged
// before a file of that name is read or written. On Windows "c:b.exe" in a
// folder is no drive but a stream of the file "c", so its name must be seen
// whole to be refused.
QString LastPathEntry(const QString& Path);

// Size in bytes of the entry FileName names (0 for a folder); -1 when none.
qint64 GetFileSizeByName(const QString& FileName);
bool SaveTextToFile(const QString& FileName, const QString& Text);
// Waits until the file's contents are on the disk; false when that failed.
bool FlushFileToDisk(const QString& FileName);
// Puts Content at FileName (0644) through a new file created exclusively in
// its folder and renamed into place: nothing found at FileName is followed.
bool PublishFile(const QString& FileName, const QByteArray& Content);
// PublishFile with the content of the file Source, streamed: memory does not
// grow with its size.
bool PublishFileCopy(const QString& FileName, const QString& Source);

// One copy at a time. As root the guard is a lock on a file in RootFolder
// (the program folder), which no other user can hold.
bool CreateSingleInstanceMutex(const QString& Name, const QString& RootFolder = QString());
void ReleaseSingleInstanceMutex();

bool GetVolumeInfo(const QString& DriveLetter, QString& VolumeName, QString& FileSystemName, quint32& SerialNumber);
QString GetFileVersionText(const QString& FileName);
QString GetBuildNumber(const QString& FileName);
bool IsVistaOrHigher();
void MakeVersionCaption(const QString& FileName, QString& Version, QString& Patch, QString& Caption);

// Text conversions between Qt and the system's byte strings (UTF-8 on POSIX,
// the ANSI code page on Windows).
std::string toNative(const QString& text);
QString fromNative(const std::string& text);

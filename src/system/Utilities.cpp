/*
 * Wraps small text, path and file helpers around Qt strings and hands system work to the sys
 * layer, converting paths and text with toNative and fromNative at that boundary. The text helpers
 * work on copies and leave their input alone. Positions they return count from 1, with 0 meaning
 * not found. One named mutex, created on first use, is shared by CreateSingleInstanceMutex and
 * ReleaseSingleInstanceMutex. Version captions are built from the file's base name, and build
 * numbers from the version text that sys::readFileVersion reports.
 */
#include "Utilities.h"

#include "os/FileSync.h"
#include "os/FileVersion.h"
#include "os/ProcessEnvironment.h"
#include "os/SingleInstance.h"
#include "os/VolumeInfo.h"

#include <QDir>
#include <algorithm>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

namespace {

// A function-local static, so Create and Release act on the same object, which is constructed on
// the first call rather than at program start.
sys::NamedMutex& instanceMutex()
{
    static sys::NamedMutex mutex;
    return mutex;
}

QChar nativeSeparator()
{
    return QChar::fromLatin1(sys::nativeSeparator());
}

} // namespace

QString TrimBlanks(const QString& S)
{
    // Compares UTF-16 code units, so any control character or space counts as blank: "\t ab\n"
    // gives "ab", and a string of blanks only gives an empty string.
    const auto blank = [](QChar c) { return c.unicode() <= 0x20; };
    qsizetype from = 0;
    qsizetype to = S.size();
    while (from < to && blank(S.at(from)))
        ++from;
    while (to > from && blank(S.at(to - 1)))
        --to;
    return S.mid(from, to - from);
}

std::string toNative(const QString& text)
{
    return text.toLocal8Bit().toStdString();
}

QString fromNative(const std::string& text)
{
    return QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size()));
}

bool IsDotEntry(const QString& Name)
{
    return Name == QLatin1String(".") || Name == QLatin1String("..");
}

QString AddTrailingBackslash(const QString& Path)
{
    if (Path.isEmpty() || Path.endsWith(nativeSeparator()))
        return Path;
    return Path + nativeSeparator();
}

int LastCharPos(QChar Ch, const QString& S)
{
    // lastIndexOf gives -1 when Ch is absent, so adding 1 yields 0 for not found and a 1-based
    // position otherwise: '.' in "a.b" gives 2.
    return static_cast<int>(S.lastIndexOf(Ch) + 1);
}

QString TextBeforeChar(const QString& S, QChar Ch)
{
    const qsizetype i = S.indexOf(Ch);
    return i < 0 ? S : S.left(i);
}

QString TextBeforeLastChar(const QString& S, QChar Ch)
{
    const qsizetype i = S.lastIndexOf(Ch);
    return i < 0 ? S : S.left(i);
}

QString TextAfterChar(const QString& S, QChar Ch)
{
    const qsizetype i = S.indexOf(Ch);
    return i < 0 ? QString() : S.mid(i + 1);
}

QString ReplaceChar(const QString& S, QChar Old, QChar New)
{
    QString result = S;
    result.replace(Old, New);
    return result;
}

QString ReverseText(const QString& S)
{
    // By characters, so a character outside the basic plane stays whole.
    QList<uint> chars = S.toUcs4();
    std::reverse(chars.begin(), chars.end());
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), chars.size());
}

QString RemoveAll(const QString& Sub, const QString& S)
{
    // An empty Sub would match at position 0 forever, so S comes back unchanged.
    if (Sub.isEmpty())
        return S;
    QString result = S;
    // The search starts again from the beginning after each removal, so an occurrence that a
    // removal creates is removed too: removing "ab" from "aabb" leaves "ab", then "".
    for (qsizetype i = result.indexOf(Sub); i >= 0; i = result.indexOf(Sub))
        result.remove(i, Sub.size());
    return result;
}

QString CollapseDoubleSeparators(const QString& S)
{
    // Blanks are trimmed first. The search then restarts at the same index after one character is
    // deleted, so a run shrinks to one: "a///b" becomes "a//b", then "a/b".
    QString result = TrimBlanks(S);
    const QString slashes = QStringLiteral("//");
    const QString backslashes = QStringLiteral("\\\\");
    for (qsizetype i = result.indexOf(slashes); i >= 0; i = result.indexOf(slashes, i))
        result.remove(i, 1);
    for (qsizetype i = result.indexOf(backslashes); i >= 0; i = result.indexOf(backslashes, i))
        result.remove(i, 1);
    return result;
}

QString GetShortPath(const QString& Path)
{
    const std::string shortPath = sys::shortPathName(toNative(Path));
    // An empty result from the system call falls back to the path as given.
    return shortPath.empty() ? Path : fromNative(shortPath);
}

QString FileNamePart(const QString& Path)
{
    qsizetype cut = Path.lastIndexOf(nativeSeparator());
#ifdef Q_OS_WIN
    // The largest of the three positions wins. With none found, cut stays -1 and the whole path is
    // returned; "C:x.txt" gives "x.txt".
    cut = std::max({cut, Path.lastIndexOf(QLatin1Char('/')), Path.lastIndexOf(QLatin1Char(':'))});
#endif
    return Path.mid(cut + 1);
}

QString LastPathEntry(const QString& Path)
{
    qsizetype cut = Path.lastIndexOf(QLatin1Char('/'));
#ifdef Q_OS_WIN
    cut = std::max(cut, Path.lastIndexOf(QLatin1Char('\\')));
#endif
    return Path.mid(cut + 1);
}

qint64 GetFileSizeByName(const QString& FileName)
{
    if (FileName.isEmpty())
        return -1;
    // A relative name is resolved against the current folder. A link whose target is missing still
    // counts as an entry and does not give -1.
    const QFileInfo info(QDir::current().absoluteFilePath(FileName));
    if (!info.exists() && !info.isSymLink())
        return -1;
    if (info.isDir())
        return 0;
    return info.size();
}

bool SaveTextToFile(const QString& FileName, const QString& Text)
{
    QStringList lines = Text.split(QRegularExpression(QStringLiteral("\r\n|\r|\n")));
    // split leaves an empty last piece after a final line break; dropping it keeps "a\nb\n" as two
    // lines, written as "a\r\nb\r\n".
    if (!Text.isEmpty() && (Text.endsWith(QLatin1Char('\n')) || Text.endsWith(QLatin1Char('\r'))))
        lines.removeLast();
    // Empty text splits into one empty line; clearing it leaves the file empty instead of holding
    // a lone CRLF.
    if (Text.isEmpty())
        lines.clear();
    QByteArray bytes;
    for (const QString& line : lines)
        bytes += line.toLocal8Bit() + "\r\n";
    QFile file(FileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Both the byte count and the error state after close are checked, since close flushes
    // buffered data and can fail there.
    const bool written = file.write(bytes) == bytes.size();
    file.close();
    return written && file.error() == QFileDevice::NoError;
}

bool CreateSingleInstanceMutex(const QString& Name, const QString& RootFolder)
{
    return instanceMutex().create(toNative(Name), toNative(RootFolder));
}

void ReleaseSingleInstanceMutex()
{
    instanceMutex().release();
}

bool GetVolumeInfo(const QString& DriveLetter, QString& VolumeName, QString& FileSystemName, quint32& SerialNumber)
{
    sys::VolumeInfo info;
    const bool ok = sys::getVolumeInfo(toNative(DriveLetter), info);
    // On failure every output is cleared, so callers never keep stale values.
    VolumeName = ok ? fromNative(info.volumeName) : QString();
    FileSystemName = ok ? fromNative(info.fileSystemName) : QString();
    SerialNumber = ok ? info.serialNumber : 0;
    return ok;
}

bool FlushFileToDisk(const QString& FileName)
{
    return sys::flushFileToDisk(toNative(FileName));
}

bool PublishFile(const QString& FileName, const QByteArray& Content)
{
    return sys::publishFile(toNative(FileName), Content.toStdString());
}

bool PublishFileCopy(const QString& FileName, const QString& Source)
{
    return sys::publishFileCopy(toNative(FileName), toNative(Source));
}

QString GetFileVersionText(const QString& FileName)
{
    const auto info = sys::readFileVersion(toNative(FileName));
    if (!info || !info->fixed)
        return {};
    const auto& v = *info->fixed;
    return QStringLiteral("%1.%2.%3.%4").arg(v[0]).arg(v[1]).arg(v[2]).arg(v[3]);
}

QString GetBuildNumber(const QString& FileName)
{
    const auto info = sys::readFileVersion(toNative(FileName));
    // For "5.1.0.1234" this gives "1234". With no dot, LastCharPos is 0 and the whole text is
    // kept.
    const QString value = (info && info->fileVersionString) ? fromNative(*info->fileVersionString) : QString();
    // The whole last field: builds of four or more digits must compare as such.
    return RemoveAll(QStringLiteral("."), value.mid(LastCharPos(QLatin1Char('.'), value)));
}

bool IsVistaOrHigher()
{
    return sys::isVistaOrHigher();
}

void MakeVersionCaption(const QString& FileName, QString& Version, QString& Patch, QString& Caption)
{
    Version.clear();
    Patch.clear();
    Caption.clear();
    QString base = FileNamePart(FileName);
    const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
    if (dot >= 0)
        base.truncate(dot);
    const QList<uint> chars = base.toUcs4();
    // Only base names of exactly six characters, counted as whole code points, are parsed;
    // otherwise all three outputs stay empty. "612A45.exe" gives Version "6.12" and Patch "45",
    // and the fourth character is skipped.
    if (chars.size() != 6)
        return;
    auto part = [&chars](qsizetype from, qsizetype count) {
        return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()) + from, count);
    };
    Version = part(0, 1) + QLatin1Char('.') + part(1, 2);
    Patch = part(4, 2);
    Caption = QStringLiteral("KELTA VEXO Version ") + Version + QStringLiteral(" Patch #") + Patch;
}

#pragma once
// The one rule for a name that is about to be fetched or written (an
// installer, release notes, an archive, a control file, the program file):
// a plain file name that Windows accepts as well, so that a name a server
// lists means the same file on every system and cannot reach outside its
// folder or change meaning on a command line.

#include <QByteArray>
#include <QString>

namespace filenames {

// At most this many characters and this many bytes in the local encoding,
// which leaves room for ".minisig" and the names of partial files.
constexpr qsizetype MaxNameCharacters = 200;
constexpr qsizetype MaxNameBytes = 240;

// Why a name is refused; empty when it is a plain file name: not empty, not
// "." or "..", no reserved device name (CON, PRN, AUX, NUL, COM1-COM9,
// LPT1-LPT9, with or without an extension), none of " < > | ? * : / \, no
// control character, no trailing dot or blank, no unpaired surrogate or
// replacement character, representable in the local encoding (UTF-8 on
// POSIX, the ANSI code page on Windows), within the length limits.
QString PlainNameFault(const QString& Name);
inline bool IsPlainFileName(const QString& Name)
{
    return PlainNameFault(Name).isEmpty();
}

// The same rule judged on the bytes a server sent, before any decoding: bytes
// that are not valid UTF-8 are refused, never replaced. On success Name holds
// the decoded name.
QString PlainNameFault(const QByteArray& Raw, QString* Name = nullptr);

} // namespace filenames

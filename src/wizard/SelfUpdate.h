#pragma once
// The pieces of the self-update that do not need the main window: the path
// of the self-update folder, "version.txt", the check of the file it names,
// and the restart scripts. TUpdateRun::CheckForNewerVersion puts them
// together (SelfUpdate.cpp).

#include <QByteArray>
#include <QString>
#include <QStringList>

// Base followed by the configured AutoUpdateExeCheckPath (Name when that is
// empty), with the other separator turned into Separator and the separators
// around the appended part removed. Base itself is kept as it is (a POSIX
// root or a Windows share keeps its leading separators); a separator is put
// between a non-empty Base and the appended part when Base lacks one.
QString NormalizeFolderPath(const QString& Base, const QString& Name, const QString& Separator);

// "version.txt": the values of Version (-1 when missing or not a whole
// number) and UpdateFileName. Names are matched without regard to case; the
// first line of a name counts.
struct VersionFileInfo {
    qint64 Version = -1;
    QString UpdateFileName;
};
VersionFileInfo ReadVersionFile(const QString& FileName);

// A whole number, or -1.
qint64 WholeNumberOr(const QString& Text, qint64 Default = -1);

// Whether Name is a plain file name (no folder part, no separator, no drive
// colon, not "." or "..") equal to the running program's file name Own:
// exactly on POSIX, without regard to case on Windows.
bool IsOwnProgramName(const QString& Name, const QString& Own);

// The arguments the restarted program receives: "Restart=TRUE", then
// "Local=" + LocalSourceDir when LocalMode, then Params as they are (the
// first value of a name counts, so the added ones are read).
QStringList RestartArguments(bool LocalMode, const QString& LocalSourceDir, const QStringList& Params);

// One argument written so that cmd.exe passes it through as it is and the
// program's start-up reads it back whole: every "%" doubled; an argument
// with a blank, control character, comma, double quote, "&", "|", "<", ">"
// or "^" (or an empty one) in double quotes, inner double quotes doubled
// and backslashes before an inner double quote doubled; backslashes that end
// it follow the closing quote.
QString QuoteBatchArgument(const QString& Argument);
// One argument for the POSIX shell: in single quotes, each "'" as '\''.
QString QuoteShellArgument(const QString& Argument);

// UPDATE.BAT, lines ended by CR LF. Called as
//   UPDATE.BAT "<program folder>" "<program file name>" ".\updates\"
// it deletes the old program (one try a second, for a minute at most,
// after which it ends without copying or starting anything), copies the new
// file over it and starts it with Arguments. Empty when an argument holds a
// line break, which no batch line can carry.
QString RestartBatchScript(const QStringList& Arguments);

// What follows "cmd.exe /d /c" to run UPDATE.BAT in Folder (the program's
// folder, with its trailing separator) for the program file ProgramName:
// cmd.exe drops the outer pair of quotes and runs the rest as it is.
QString RestartBatchCommand(const QString& Folder, const QString& ProgramName);

// update.sh, lines ended by LF. Called as
//   sh update.sh <program folder> <program file name> ./updates/ <process id>
// it waits until that process has ended (a minute at most, after which it
// ends without changing anything), copies the new file in under a temporary
// name, sets its run bit, renames it over the old program and starts that
// from its folder with Arguments.
QString RestartShellScript(const QStringList& Arguments);

// The restart script of this platform, beside the program.
QString RestartScriptName();

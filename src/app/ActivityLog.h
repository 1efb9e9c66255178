#pragma once
// The activity log TARNWELD.LOG beside the program, and the DOS edition's
// error file.

#include <QDateTime>
#include <QString>
#include <QStringList>

// Full path of TARNWELD.LOG.
QString ActivityLogFileName();

// Appends the message, time-stamped, split into lines of about 50
// characters at blanks. Never fails visibly.
void LogActivity(const QString& Text);

// Replaces the file at Path with one line holding Text; with Log, also logs
// "ERROR: " + Text. False when the file could not be written.
bool WriteErrorFile(const QString& Path, const QString& Text, bool Log);

// The pieces of a log message as they are written, without time stamps.
QStringList SplitLogMessage(const QString& Text);
// "mm/dd/yyyy hh:mm:ss AM" with the given separators.
QString FormatLogTimeStamp(const QDateTime& When, const QString& DateSeparator, const QString& TimeSeparator);

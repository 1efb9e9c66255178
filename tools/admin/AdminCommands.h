#pragma once
// The commands of marlowen-admin. Each returns the process's exit status:
// 0 done (or clean), 1 failed (or problems found), 2 wrong use.

#include <QString>
#include <QStringList>

int RunKeygen(const QStringList& args);
int RunSign(const QStringList& args);
int RunFilesTxt(const QStringList& args);
int RunCheck(const QStringList& args);
int RunReport(const QStringList& args);

// Prints a line to standard output or standard error.
void PrintOut(const QString& line);
void PrintError(const QString& line);

// Prints "usage: " + usageLine to standard error and returns 2.
int UsageError(const QString& usageLine);
// Prints "usage: " + usageLine to standard output and returns 0: the answer
// to --help or -h where a command expects an option.
int ShowUsage(const QString& usageLine);
// True for "--help" and "-h".
bool IsHelpOption(const QString& arg);

extern const QString KeygenUsage;
extern const QString SignUsage;
extern const QString FilesTxtUsage;
extern const QString CheckUsage;
extern const QString ReportUsage;

#pragma once
// The values every part of the program reads, made once at process start
// before any window exists.

#include <QString>
#include <QStringList>

// The program's folder with a trailing separator; the current directory for
// the whole run.
extern QString ProgramFolder;
// The command-line arguments after the program name, in their order.
extern QStringList CommandLineParams;
// True when the development environment was running at process start.
extern bool DevelopmentMode;

// True while no transfer display is active (the window may close); the
// status bar's transfer display clears and sets it.
extern bool ProcessDone;

// Sets ProgramFolder, CommandLineParams and DevelopmentMode in order and
// makes ProgramFolder current.
void InitializeProcessValues(int argc, char** argv);

// The value of name=value from CommandLineParams: the first argument whose
// text before its first "=" equals Name without regard to case; empty when
// there is none.
QString ParamValue(const QString& Name);

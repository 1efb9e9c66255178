#include "ProcessStart.h"

#include "Utilities.h"
#include "os/ProcessEnvironment.h"

#include <QDir>
#include <QFileInfo>

QString ProgramFolder;
QStringList CommandLineParams;
bool DevelopmentMode = false;
bool ProcessDone = true;

void InitializeProcessValues(int argc, char** argv)
{
    // Before any password is read: no core dump may hold one.
    sys::disableCoreDumps();
    // Nothing this process makes is open to others unless it says so.
    sys::restrictFileCreationMask();
    DevelopmentMode = sys::developmentEnvironmentRunning();

    const QFileInfo program(fromNative(sys::executablePath()));
    // Native separators throughout: Qt gives "/", which the short form kept
    // on Windows before the trailing "\\" was added.
    ProgramFolder = AddTrailingBackslash(GetShortPath(QDir::toNativeSeparators(program.canonicalPath())));
    sys::setCurrentDirectory(toNative(ProgramFolder));

    CommandLineParams.clear();
    for (const std::string& arg : sys::commandLineArguments(argc, argv))
        CommandLineParams << fromNative(arg);
}

QString ParamValue(const QString& Name)
{
    for (const QString& line : CommandLineParams) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        if (line.left(eq).compare(Name, Qt::CaseInsensitive) == 0)
            return line.mid(eq + 1);
    }
    return {};
}

// marlowen-admin: the tool for the people who publish updates.
//
//   marlowen-admin keygen [-p PUBLIC_KEY] [-s SECRET_KEY]
//   marlowen-admin sign [-s SECRET_KEY] [-t TRUSTED_COMMENT] FILE...
//   marlowen-admin files-txt FOLDER
//   marlowen-admin check FOLDER [--edition kelta32|keltados] [--key update.pub]
//   marlowen-admin report --out FOLDER [connection options] [--schema NAME|all]
//                         [--since YYYY-MM-DD] [--until YYYY-MM-DD]
//   marlowen-admin [COMMAND] --help | -h
//   marlowen-admin --version
//
// Keys and signatures are minisign's, so the minisign tool works with them
// both ways. Exit status 0 when done or clean, 1 on failure or problems
// found, 2 on wrong use (with the usage on standard error). --help and -h,
// on the tool or where a command expects an option, print the usage on
// standard output and exit 0.

#include "AdminCommands.h"

#include <QCoreApplication>

#include <cstdio>

const QString KeygenUsage = QStringLiteral("marlowen-admin keygen [-p PUBLIC_KEY] [-s SECRET_KEY]");
const QString SignUsage = QStringLiteral("marlowen-admin sign [-s SECRET_KEY] [-t TRUSTED_COMMENT] FILE...");
const QString FilesTxtUsage = QStringLiteral("marlowen-admin files-txt FOLDER");
const QString CheckUsage =
    QStringLiteral("marlowen-admin check FOLDER [--edition kelta32|keltados] [--key update.pub]");

void PrintOut(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), stdout);
    std::fflush(stdout);
}

void PrintError(const QString& line)
{
    std::fputs((line + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
}

int UsageError(const QString& usageLine)
{
    PrintError(QStringLiteral("usage: ") + usageLine);
    return 2;
}

int ShowUsage(const QString& usageLine)
{
    PrintOut(QStringLiteral("usage: ") + usageLine);
    return 0;
}

bool IsHelpOption(const QString& arg)
{
    return arg == QLatin1String("--help") || arg == QLatin1String("-h");
}

namespace {

// Every command's usage line under one "usage:", then the tool's own options.
void PrintUsage(void (*print)(const QString&))
{
    const QStringList lines{KeygenUsage,
                            SignUsage,
                            FilesTxtUsage,
                            CheckUsage,
                            ReportUsage,
                            QStringLiteral("marlowen-admin COMMAND --help"),
                            QStringLiteral("marlowen-admin --help | --version")};
    for (qsizetype i = 0; i < lines.size(); ++i)
        print((i == 0 ? QStringLiteral("usage: ") : QStringLiteral("       ")) + lines.at(i));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty()) {
        PrintUsage(PrintError);
        return 2;
    }
    const QString command = args.takeFirst();
    if (IsHelpOption(command) && args.isEmpty()) {
        PrintUsage(PrintOut);
        return 0;
    }
    if (command == QLatin1String("--version") && args.isEmpty()) {
        PrintOut(QStringLiteral("marlowen-admin ") + QStringLiteral(MARLOWEN_TOOL_VERSION));
        return 0;
    }
    if (command == QLatin1String("keygen"))
        return RunKeygen(args);
    if (command == QLatin1String("sign"))
        return RunSign(args);
    if (command == QLatin1String("files-txt"))
        return RunFilesTxt(args);
    if (command == QLatin1String("check"))
        return RunCheck(args);
    if (command == QLatin1String("report"))
        return RunReport(args);
    const QString what = command.startsWith(QLatin1Char('-')) ? QStringLiteral("option") : QStringLiteral("command");
    PrintError(QStringLiteral("marlowen-admin: unknown %1 \"%2\"").arg(what, command));
    PrintUsage(PrintError);
    return 2;
}

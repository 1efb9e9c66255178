// marlowen-admin: the tool for the people who publish updates.
//
//   marlowen-admin keygen [-p PUBLIC_KEY] [-s SECRET_KEY]
//   marlowen-admin sign [-s SECRET_KEY] [-t TRUSTED_COMMENT] FILE...
//   marlowen-admin files-txt FOLDER
//   marlowen-admin check FOLDER [--edition kelta32|keltados] [--key update.pub]
//   marlowen-admin report --out FOLDER [connection options] [--schema NAME|all]
//                         [--since YYYY-MM-DD] [--until YYYY-MM-DD]
//
// Keys and signatures are minisign's, so the minisign tool works with them
// both ways. Exit status 0 when done or clean, 1 on failure or problems
// found, 2 on wrong use (with a usage line).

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

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList args = QCoreApplication::arguments().mid(1);
    if (args.isEmpty()) {
        PrintError(QStringLiteral("usage: ") + KeygenUsage);
        PrintError(QStringLiteral("       ") + SignUsage);
        PrintError(QStringLiteral("       ") + FilesTxtUsage);
        PrintError(QStringLiteral("       ") + CheckUsage);
        PrintError(QStringLiteral("       ") + ReportUsage);
        return 2;
    }
    const QString command = args.takeFirst();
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
    PrintError(QStringLiteral("marlowen-admin: unknown command \"%1\"").arg(command));
    PrintError(QStringLiteral("usage: ") + KeygenUsage);
    PrintError(QStringLiteral("       ") + SignUsage);
    PrintError(QStringLiteral("       ") + FilesTxtUsage);
    PrintError(QStringLiteral("       ") + CheckUsage);
    PrintError(QStringLiteral("       ") + ReportUsage);
    return 2;
}

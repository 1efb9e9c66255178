// The command-line conventions shared by the tools beside the program:
// --help and -h print the usage on standard output and exit 0, on the tool
// and on each of its commands; wrong use prints the usage on standard error
// and exits 2; --version prints the tool's name and version. None of them
// touches the working folder.

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

// Runs each tool as a child process in a fresh empty folder and checks the exit code, which stream
// got the text, how that text begins, that it ends with a newline and that the folder stays empty.
// conventions_data builds one row per case. Each row names its tool by a short key that programOf
// turns into an executable path fixed at build time, and conventions runs it.
// installerStillRunsWithItsSwitch covers the installer's real runs, which, unlike the rows, must
// write a file. The slots share no state: each makes its own process and folder.
class TestToolCommandLine : public QObject {
    Q_OBJECT

private slots:
    void conventions_data();
    void conventions();
    void installerStillRunsWithItsSwitch();
};

namespace {

// Rows store this as an int in the "stream" column, and conventions compares it back with
// int(Stream::Out).
enum class Stream { Out, Err };

// Any key other than "admin" and "ktuser" maps to the installer, so a misspelled key runs the
// installer.
QString programOf(const QString& tool)
{
    if (tool == QLatin1String("admin"))
        return QStringLiteral(MARLOWEN_ADMIN_EXE);
    if (tool == QLatin1String("ktuser"))
        return QStringLiteral(MARLOWEN_KTUSER_EXE);
    return QStringLiteral(SAMPLE_INSTALLER_EXE);
}

} // namespace

void TestToolCommandLine::conventions_data()
{
    QTest::addColumn<QString>("tool");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("stream");    // where the text goes; the other stays empty
    QTest::addColumn<QString>("start"); // how that text begins

    // The version rows expect the tool name, a blank, this text and a newline at the start of
    // standard output.
    const QString version = QStringLiteral(MARLOWEN_VERSION_TEXT);
    const int out = int(Stream::Out);
    const int err = int(Stream::Err);

    // The admin tool and each of its commands.
    for (const char* help : {"--help", "-h"}) {
        // This start has no trailing blank, so conventions also requires the text to mention
        // --help and --version.
        QTest::addRow("admin %s", help) << "admin" << QStringList{help} << 0 << out << "usage: marlowen-admin keygen";
        // Two help spellings times five commands gives ten rows, plus the two whole-tool rows
        // above. Each start ends with a blank after the command, so "sign" cannot match a longer
        // command name.
        for (const char* command : {"keygen", "sign", "files-txt", "check", "report"}) {
            QTest::addRow("admin %s %s", command, help)
                << "admin" << QStringList{command, help} << 0 << out
                << QStringLiteral("usage: marlowen-admin %1 ").arg(QLatin1String(command));
        }
    }
    QTest::addRow("admin --version") << "admin" << QStringList{"--version"} << 0 << out
                                     << "marlowen-admin " + version + "\n";
    // Help is honoured after options, after a positional argument, or before the files, and each
    // case yields that command's usage.
    QTest::addRow("admin report, help after options")
        << "admin" << QStringList{"report", "--out", "here", "--help"} << 0 << out << "usage: marlowen-admin report ";
    QTest::addRow("admin check, help after the folder")
        << "admin" << QStringList{"check", "folder", "-h"} << 0 << out << "usage: marlowen-admin check ";
    QTest::addRow("admin sign, help before the files")
        << "admin" << QStringList{"sign", "-h", "file"} << 0 << out << "usage: marlowen-admin sign ";

    // With no command, the whole usage goes to standard error. Its start lacks a trailing blank,
    // so the --help and --version check applies here too.
    QTest::addRow("admin without a command") << "admin" << QStringList{} << 2 << err << "usage: marlowen-admin keygen";
    QTest::addRow("admin unknown command")
        << "admin" << QStringList{"frobnicate"} << 2 << err << "marlowen-admin: unknown command \"frobnicate\"\n";
    QTest::addRow("admin unknown option")
        << "admin" << QStringList{"--frobnicate"} << 2 << err << "marlowen-admin: unknown option \"--frobnicate\"\n";
    // An unknown option under a command gives that command's usage. At top level it gives an
    // "unknown option" line instead.
    QTest::addRow("admin keygen, unknown option")
        << "admin" << QStringList{"keygen", "-x"} << 2 << err << "usage: marlowen-admin keygen ";
    QTest::addRow("admin sign, no file") << "admin" << QStringList{"sign"} << 2 << err << "usage: marlowen-admin sign ";
    // "-h" in the place of a value is that value, not a request for help.
    QTest::addRow("admin sign, -h as the trusted comment")
        << "admin" << QStringList{"sign", "-t", "-h"} << 2 << err << "usage: marlowen-admin sign ";
    QTest::addRow("admin files-txt, no folder")
        << "admin" << QStringList{"files-txt"} << 2 << err << "usage: marlowen-admin files-txt ";
    QTest::addRow("admin check, no folder")
        << "admin" << QStringList{"check"} << 2 << err << "usage: marlowen-admin check ";
    QTest::addRow("admin report, unknown option")
        << "admin" << QStringList{"report", "--bogus", "x"} << 2 << err << "marlowen-admin report: unknown option";
    // The argument after --since is consumed as its value, so "--help" there fails as a date and
    // exits 2 rather than printing help.
    QTest::addRow("admin report, --help as a value")
        << "admin" << QStringList{"report", "--out", "here", "--since", "--help"} << 2 << err
        << "marlowen-admin report: --since takes a date YYYY-MM-DD, not \"--help\"\n";

    // The user-control participant.
    QTest::addRow("ktuser --help") << "ktuser" << QStringList{"--help"} << 0 << out << "usage: marlowen-ktuser FILE";
    QTest::addRow("ktuser -h") << "ktuser" << QStringList{"-h"} << 0 << out << "usage: marlowen-ktuser FILE";
    // In the action's place, --help still counts as a request for help.
    QTest::addRow("ktuser, help in place of an action")
        << "ktuser" << QStringList{"KTUSER.CTL", "--help"} << 0 << out << "usage: marlowen-ktuser FILE";
    QTest::addRow("ktuser --version") << "ktuser" << QStringList{"--version"} << 0 << out
                                      << "marlowen-ktuser " + version + "\n";
    QTest::addRow("ktuser without arguments") << "ktuser" << QStringList{} << 2 << err << "usage: marlowen-ktuser FILE";
    QTest::addRow("ktuser unknown action")
        << "ktuser" << QStringList{"KTUSER.CTL", "grab"} << 2 << err << "usage: marlowen-ktuser FILE";
    // A slot number this tool rejects is wrong use: the usage goes to standard error with exit
    // code 2.
    QTest::addRow("ktuser slot out of range")
        << "ktuser" << QStringList{"KTUSER.CTL", "slot", "100"} << 2 << err << "usage: marlowen-ktuser FILE";

    // The sample installer: "/s" is its one switch.
    QTest::addRow("installer --help") << "installer" << QStringList{"--help"} << 0 << out
                                      << "usage: marlowen-sample-installer [/s]";
    QTest::addRow("installer -h") << "installer" << QStringList{"-h"} << 0 << out
                                  << "usage: marlowen-sample-installer [/s]";
    QTest::addRow("installer --version") << "installer" << QStringList{"--version"} << 0 << out
                                         << "marlowen-sample-installer " + version + "\n";
    // Only "/s" or no argument is accepted, so another switch or a second argument exits 2.
    QTest::addRow("installer unknown switch")
        << "installer" << QStringList{"/q"} << 2 << err << "usage: marlowen-sample-installer [/s]";
    QTest::addRow("installer two arguments")
        << "installer" << QStringList{"/s", "extra"} << 2 << err << "usage: marlowen-sample-installer [/s]";
}

void TestToolCommandLine::conventions()
{
    QFETCH(QString, tool);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(int, stream);
    QFETCH(QString, start);

    // The folder starts empty, so the final entry check can tell whether the tool wrote anything.
    // It is removed when work goes out of scope.
    QTemporaryDir work;
    QVERIFY(work.isValid());
    QProcess process;
    process.setWorkingDirectory(work.path());
    process.start(programOf(tool), arguments);
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));
    // Closing standard input means a tool that reads it sees end of file instead of blocking until
    // the 60-second wait runs out.
    process.closeWriteChannel();
    QVERIFY(process.waitForFinished(60000));
    // A crash would leave exitCode meaningless, so a normal exit is required first.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);

    const QString standardOut = QString::fromLocal8Bit(process.readAllStandardOutput());
    const QString standardErr = QString::fromLocal8Bit(process.readAllStandardError());
    const QString text = stream == int(Stream::Out) ? standardOut : standardErr;
    const QString other = stream == int(Stream::Out) ? standardErr : standardOut;
    // Only the beginning is fixed, and the rest of the text may vary. The newline check makes sure
    // the last line is terminated.
    QVERIFY2(text.startsWith(start), qPrintable(text));
    QVERIFY2(text.endsWith(QLatin1Char('\n')), qPrintable(text));
    QVERIFY2(other.isEmpty(), qPrintable(other));
    QCOMPARE(process.exitCode(), exitCode);
    // The tool's whole usage (not one command's: those rows end their start
    // with a blank after the command) names the tool's own options.
    if (start.startsWith(QLatin1String("usage: ")) && !start.endsWith(QLatin1Char(' ')))
        QVERIFY2(text.contains(QLatin1String("--help")) && text.contains(QLatin1String("--version")), qPrintable(text));
    // Help, version and wrong use leave the working folder as it was.
    QCOMPARE(QDir(work.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList{});
}

void TestToolCommandLine::installerStillRunsWithItsSwitch()
{
    // The installer runs twice, with no argument and with its switch, each in its own empty
    // folder.
    for (const QStringList& arguments : {QStringList{}, QStringList{"/s"}}) {
        QTemporaryDir work;
        QVERIFY(work.isValid());
        QProcess process;
        process.setWorkingDirectory(work.path());
        process.start(QStringLiteral(SAMPLE_INSTALLER_EXE), arguments);
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitCode(), 0);
        // A real run prints "installed " and leaves TARNWELD.INI in the working folder, which is
        // exactly the kind of change the help rows must not make.
        QVERIFY(QString::fromLocal8Bit(process.readAllStandardOutput()).startsWith(QLatin1String("installed ")));
        QVERIFY(QFile::exists(work.filePath(QStringLiteral("TARNWELD.INI"))));
    }
}

// This expands to a main that runs the slots under a QCoreApplication without a GUI. The moc
// include is needed because the Q_OBJECT class is declared in this .cpp file.
QTEST_GUILESS_MAIN(TestToolCommandLine)
#include "tst_tool_commandline.moc"

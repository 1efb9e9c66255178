// The marlowen program run with Unattended=TRUE: it never waits for anyone,
// logs the texts it would have shown, and tells how it ended by its exit
// status.

#include "FreePort.h"
#include "ProgramRun.h"

#include <QFile>
#include <QTest>

// Each test starts from a fresh installed copy of the real program, runs it as a child process and
// judges it by three outputs only: its exit status, the text of its log file and what it printed
// on standard error.
class TestUnattended : public QObject {
    Q_OBJECT

private slots:
    void init();
    void exitStatus_data();
    void exitStatus();
    void withoutDisplay_data();
    void withoutDisplay();
    void damagedHistoryIsThisRunsError();

private:
    // The caller passes the whole argument list, Unattended=TRUE included when a row wants it;
    // nothing is added here, so withoutDisplay can also run the program without that argument.
    int run(const QStringList& args);
    QString log() const;

    // Replaced by init before every test function and every data row, so each row gets its own
    // program folder, log, TARNWELD.INI and environment variables; the copy made for the previous
    // row is released when the pointer is reassigned.
    std::unique_ptr<fixtures::InstalledProgram> root_;
};

void TestUnattended::init()
{
    // A new InstalledProgram for each row keeps the INI written by exitStatus and the variables
    // set by withoutDisplay from leaking into the next row.
    root_ = std::make_unique<fixtures::InstalledProgram>();
    QVERIFY2(root_->Install(QStringLiteral(MARLOWEN_EXE)), qPrintable(root_->Error()));
}

int TestUnattended::run(const QStringList& args)
{
    // Gives the program up to 60000 ms; the value returned is its exit status, which every test
    // compares with an expected 1 or 3.
    return root_->Run(args, 60000);
}

QString TestUnattended::log() const
{
    // Log gives bytes; decoding them as UTF-8 lets the rows be matched with QString::contains,
    // including the \r\n line ends that the expected fragments carry.
    return QString::fromUtf8(root_->Log());
}

void TestUnattended::exitStatus_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("ini");
    // The expected exit status; in these rows 3 goes with runs that end before logging
    // "Auto-Update utility starting", and 1 with runs that log the start and then end failed.
    QTest::addColumn<int>("status");
    // Fragments that must each appear somewhere in the log, each with its leading ": " and its
    // closing \r\n; the order they appear in is not checked.
    QTest::addColumn<QStringList>("logged");

    // No Ftp= argument and nothing added to the INI beyond the probe keys: the expected result is
    // status 3 with the three-line launched-independently message.
    QTest::addRow("launched independently")
        << QStringList{"App=KELTA32", "Dir=site", "Unattended=TRUE"} << "" << 3
        << QStringList{": ERROR: Program was launched independently\r\n",
                       ": The Marlowen program must be launched from a valid\r\n",
                       ":   host application. The program will now be terminated.\r\n"};
    // The only extra INI line is DisableVistaOrHigherCheck=1; the expected result is status 3 with
    // both directory lines.
    QTest::addRow("no host folders") << QStringList{"App=kelta32", "Ftp=h", "Dir=site", "Unattended=TRUE"}
                                     << "DisableVistaOrHigherCheck=1" << 3
                                     << QStringList{": Unable to locate critical directory paths\r\n",
                                                    ": Unable to locate critical KELTA Orbis32 directory\r\n"};
    // The INI value 1_2 comes back in brackets in the expected error, so the two texts must be
    // kept in step.
    QTest::addRow("invalid DOS program version")
        << QStringList{"App=keltados", "Ftp=h", "Dir=site", "Unattended=TRUE"} << "ProgramVersion=1_2" << 3
        << QStringList{": ERROR: Invalid program version [1_2].\r\n"};
    // Differs from the first row only by Ftp=h, yet expects status 1 with the start and exit lines
    // logged rather than status 3 with neither.
    QTest::addRow("invalid edition") << QStringList{"App=KELTA32", "Ftp=h", "Dir=site", "Unattended=TRUE"} << "" << 1
                                     << QStringList{": Auto-Update utility starting\r\n",
                                                    ": ERROR: Application not specified on command line or\r\n",
                                                    ": Auto-Update utility exiting\r\n"};
    // Restart=TRUE with a valid DOS version: the expected log shows the restart line, then the
    // third Internet probe against the closed port and the connect error, then the exit line.
    QTest::addRow("Internet unreachable, restart")
        << QStringList{"App=keltados", "Ftp=h", "Dir=site", "Restart=TRUE", "Unattended=TRUE"}
        << "ProgramVersion=100_01" << 1
        << QStringList{": Performing \"restart\" sequence\r\n",
                       ": Attempting to connect to the Internet (3rd attempt)\r\n",
                       ": ERROR: Unable to connect to the Internet\r\n", ": Auto-Update utility exiting\r\n"};
    // Only the restart line is required in the log here; the status and the summary line on
    // standard error are still checked by exitStatus.
    QTest::addRow("restart with an invalid edition")
        << QStringList{"App=KELTA32", "Ftp=h", "Dir=site", "Restart=TRUE", "Unattended=TRUE"} << "" << 1
        << QStringList{": Performing \"restart\" sequence\r\n"};
}

void TestUnattended::exitStatus()
{
    QFETCH(QStringList, args);
    QFETCH(QString, ini);
    QFETCH(int, status);
    QFETCH(QStringList, logged);

    // Probes go to a closed loopback port.
    const int port = fixtures::FreePort();
    QVERIFY(port > 0);
    QFile f(root_->ProgramFolder() + "TARNWELD.INI");
    QVERIFY(f.open(QIODevice::WriteOnly));
    // Both probe keys get the same closed port, so an HTTP probe and an FTP probe fail alike; %2
    // appends the row's own line, which for an empty ini is only a blank line under
    // [Identification].
    f.write(QString("[Identification]\r\nProbeHttpServer=127.0.0.1:%1\r\nProbeFtpServer=127.0.0.1:%1\r\n%2\r\n")
                .arg(port)
                .arg(ini)
                .toUtf8());
    // Closed before the program starts, so the whole INI is on disk when it is read.
    f.close();

    QCOMPARE(run(args), status);
    const QString text = log();
    for (const QString& line : logged)
        QVERIFY2(text.contains(line), qPrintable(text));
    // A status-3 run must end before its start line; the fragments alone would not show that for
    // every row.
    if (status == 3)
        QVERIFY(!text.contains("Auto-Update utility starting"));
    // The outcome in one line on standard error.
    const QString summary = QString::fromLocal8Bit(root_->StandardError());
    // The summary names the same status as the exit code, e.g. "exit status 3: " for the
    // launched-independently row.
    QVERIFY2(summary.contains(QString("exit status %1: ").arg(status)), qPrintable(summary));
    // The update count is required only from runs that got past startup; status-3 runs are not
    // asked for it.
    if (status != 3)
        QVERIFY2(summary.contains("Marlowen: 0 update files "), qPrintable(summary));
}

namespace {

// An X display number that no server on this machine answers: neither its
// socket file nor its abstract socket exists.
QString deadXDisplay()
{
    // Listening Unix sockets are listed here one per line, an abstract one with a leading @ before
    // its path, so a match on the path followed by a line end covers both kinds; if the file
    // cannot be read only the socket file is checked.
    QFile sockets("/proc/net/unix");
    const QByteArray open = sockets.open(QIODevice::ReadOnly) ? sockets.readAll() : QByteArray();
    // Numbers 87 to 199 are tried in order and the first with neither socket is returned as ":N",
    // e.g. ":87" when nothing uses it.
    for (int n = 87; n < 200; ++n) {
        const QByteArray name = "/tmp/.X11-unix/X" + QByteArray::number(n);
        if (!QFile::exists(QString::fromLatin1(name)) && !open.contains(name + "\n"))
            return ":" + QString::number(n);
    }
    // Empty when every number in the range is taken; withoutDisplay treats that as a failed check
    // for its row.
    return {};
}

} // namespace

void TestUnattended::withoutDisplay_data()
{
    QTest::addColumn<bool>("unattended");
    QTest::addColumn<QString>("display"); // "dead": a display no server answers
    QTest::addColumn<QString>("platform");
    // An empty display leaves DISPLAY unset, since withoutDisplay removes it before each row.
    QTest::addRow("unattended, none named") << true << ""
                                            << "";
    QTest::addRow("interactive, none named") << false << ""
                                             << "";
    QTest::addRow("unattended, a dead display") << true << "dead"
                                                << "";
    // QT_QPA_PLATFORM=xcb asks for the X platform by name; the unattended run is still expected to
    // carry on without a window.
    QTest::addRow("unattended, a dead display asked for by name") << true << "dead"
                                                                  << "xcb";
    QTest::addRow("interactive, a dead display") << false << "dead"
                                                 << "";
}

// Started by a scheduler there may be no display, or the environment may name
// one that is gone: an unattended run works offscreen all the same; a run
// that needs a user ends with status 3, a log line and one line on standard
// error saying why.
void TestUnattended::withoutDisplay()
{
    QFETCH(bool, unattended);
    QFETCH(QString, display);
    QFETCH(QString, platform);
    // All three variables are cleared first, so each row sees only what it sets and never the
    // display of the machine running the tests.
    root_->RemoveVariables({"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
    QString named;
    if (display == "dead") {
        named = deadXDisplay();
        QVERIFY(!named.isEmpty());
        root_->SetVariable("DISPLAY", named);
    }
    if (!platform.isEmpty())
        root_->SetVariable("QT_QPA_PLATFORM", platform);
    // App=KELTA32 is the edition the exitStatus rows see refused with status 1, so a run that gets
    // past the display is expected to stop there.
    QStringList args{"App=KELTA32", "Ftp=h", "Dir=site"};
    if (unattended)
        args << "Unattended=TRUE";
    const int status = run(args);
    const QString text = log();
    const QString errors = QString::fromLocal8Bit(root_->StandardError());
    // The expected error depends on the case: with no display named it says both variables are
    // unset, with a dead one it quotes DISPLAY in brackets, e.g. DISPLAY=[:87], and an empty
    // WAYLAND_DISPLAY.
    const QString line = named.isEmpty()
                             ? "ERROR: No display is available (DISPLAY and WAYLAND_DISPLAY are not set); run with "
                               "Unattended=TRUE to update without a window"
                             : "ERROR: The display cannot be opened (DISPLAY=[" + named +
                                   "], WAYLAND_DISPLAY=[]); run with Unattended=TRUE to update without a window";
    if (unattended) {
        QCOMPARE(status, 1);
        QVERIFY2(text.contains(": ERROR: Application not specified on command line or\r\n"), qPrintable(text));
        // The unattended run reports only the edition error, never the display.
        QVERIFY(!text.contains("No display"));
        QVERIFY2(errors.contains("exit status 1: the run failed"), qPrintable(errors));
    } else {
        QCOMPARE(status, 3);
        // The display error must be in the log while the start line must not: the run stops before
        // it begins.
        QVERIFY2(fixtures::FlatLog(root_->Log()).contains(line), qPrintable(text));
        QVERIFY(!text.contains("Auto-Update utility starting"));
        QCOMPARE(errors.trimmed(), line); // that line alone
    }
}

// A history file that cannot be opened ends the run at once; the error is
// this run's: after its start block, as an ERROR line.
void TestUnattended::damagedHistoryIsThisRunsError()
{
    // The log already ends with an exiting line from an earlier run, so the checks below can tell
    // this run's lines from what was there before.
    QVERIFY(root_->WriteFile("program/TARNWELD.LOG", "12/13/2026 11:00:00 PM: Auto-Update utility exiting\r\n"));
    // Plain text under the history table's file name gives a file that exists but does not hold a
    // table.
    QVERIFY(root_->WriteFile("program/UPDATE_HISTORY.ADT", "This is not a table.\r\n"));
    QCOMPARE(run({"App=kelta32", "Ftp=h", "Dir=site", "Unattended=TRUE"}), 3);
    const QString text = fixtures::FlatLog(root_->Log());
    // The first exiting line found is the earlier run's, so the start must come after it and the
    // error is looked for only after the start.
    const qsizetype start = text.indexOf("Auto-Update utility starting");
    const qsizetype error = text.indexOf("ERROR: ", start);
    QVERIFY2(start > text.indexOf("Auto-Update utility exiting") && error > start, qPrintable(text));
    // Everything from the error on must name the history file, which shows the error is about that
    // file.
    QVERIFY2(text.mid(error).contains("UPDATE_HISTORY.ADT"), qPrintable(text));
    QVERIFY2(QString::fromLocal8Bit(root_->StandardError()).contains("exit status 3: "),
             qPrintable(root_->StandardError()));
}

QTEST_GUILESS_MAIN(TestUnattended)
#include "tst_unattended.moc"

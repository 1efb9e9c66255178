// The marlowen program run with Unattended=TRUE: it never waits for anyone,
// logs the texts it would have shown, and tells how it ended by its exit
// status.

#include "FreePort.h"
#include "ProgramRun.h"

#include <QFile>
#include <QTest>

class TestUnattended : public QObject {
    Q_OBJECT

private slots:
    void init();
    void exitStatus_data();
    void exitStatus();
    void withoutDisplay_data();
    void withoutDisplay();

private:
    int run(const QStringList& args);
    QString log() const;

    std::unique_ptr<fixtures::InstalledProgram> root_;
};

void TestUnattended::init()
{
    root_ = std::make_unique<fixtures::InstalledProgram>();
    QVERIFY2(root_->Install(QStringLiteral(MARLOWEN_EXE)), qPrintable(root_->Error()));
}

int TestUnattended::run(const QStringList& args)
{
    return root_->Run(args, 60000);
}

QString TestUnattended::log() const
{
    return QString::fromUtf8(root_->Log());
}

void TestUnattended::exitStatus_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("ini");
    QTest::addColumn<int>("status");
    QTest::addColumn<QStringList>("logged");

    QTest::addRow("launched independently")
        << QStringList{"App=KELTA32", "Dir=site", "Unattended=TRUE"} << "" << 3
        << QStringList{": ERROR: Program was launched independently\r\n",
                       ": The Marlowen program must be launched from a valid\r\n",
                       ":   host application. The program will now be terminated.\r\n"};
    QTest::addRow("no host folders") << QStringList{"App=kelta32", "Ftp=h", "Dir=site", "Unattended=TRUE"}
                                     << "DisableVistaOrHigherCheck=1" << 3
                                     << QStringList{": Unable to locate critical directory paths\r\n",
                                                    ": Unable to locate critical KELTA Orbis32 directory\r\n"};
    QTest::addRow("invalid DOS program version")
        << QStringList{"App=keltados", "Ftp=h", "Dir=site", "Unattended=TRUE"} << "ProgramVersion=1_2" << 3
        << QStringList{": ERROR: Invalid program version [1_2].\r\n"};
    QTest::addRow("invalid edition") << QStringList{"App=KELTA32", "Ftp=h", "Dir=site", "Unattended=TRUE"} << "" << 1
                                     << QStringList{": Auto-Update utility starting\r\n",
                                                    ": ERROR: Application not specified on command line or\r\n",
                                                    ": Auto-Update utility exiting\r\n"};
    QTest::addRow("Internet unreachable, restart")
        << QStringList{"App=keltados", "Ftp=h", "Dir=site", "Restart=TRUE", "Unattended=TRUE"}
        << "ProgramVersion=100_01" << 1
        << QStringList{": Performing \"restart\" sequence\r\n",
                       ": Attempting to connect to the Internet (3rd attempt)\r\n",
                       ": ERROR: Unable to connect to the Internet\r\n", ": Auto-Update utility exiting\r\n"};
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
    f.write(QString("[Identification]\r\nProbeHttpServer=127.0.0.1:%1\r\nProbeFtpServer=127.0.0.1:%1\r\n%2\r\n")
                .arg(port)
                .arg(ini)
                .toUtf8());
    f.close();

    QCOMPARE(run(args), status);
    const QString text = log();
    for (const QString& line : logged)
        QVERIFY2(text.contains(line), qPrintable(text));
    if (status == 3)
        QVERIFY(!text.contains("Auto-Update utility starting"));
    // The outcome in one line on standard error.
    const QString summary = QString::fromLocal8Bit(root_->StandardError());
    QVERIFY2(summary.contains(QString("exit status %1: ").arg(status)), qPrintable(summary));
    if (status != 3)
        QVERIFY2(summary.contains("Marlowen: 0 update files "), qPrintable(summary));
}

void TestUnattended::withoutDisplay_data()
{
    QTest::addColumn<bool>("unattended");
    QTest::addRow("unattended") << true;
    QTest::addRow("interactive") << false;
}

// Started by a scheduler there is no display: an unattended run works
// offscreen; a run that needs a user ends with a line saying why.
void TestUnattended::withoutDisplay()
{
    QFETCH(bool, unattended);
    root_->RemoveVariables({"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
    QStringList args{"App=KELTA32", "Ftp=h", "Dir=site"};
    if (unattended)
        args << "Unattended=TRUE";
    const int status = run(args);
    const QString text = log();
    const QString errors = QString::fromLocal8Bit(root_->StandardError());
    const QString line = "ERROR: No display is available (DISPLAY and WAYLAND_DISPLAY are not set); run with "
                         "Unattended=TRUE to update without a window";
    if (unattended) {
        QCOMPARE(status, 1);
        QVERIFY2(text.contains(": ERROR: Application not specified on command line or\r\n"), qPrintable(text));
        QVERIFY(!text.contains("No display"));
        QVERIFY2(errors.contains("exit status 1: the run failed"), qPrintable(errors));
    } else {
        QCOMPARE(status, 3);
        QVERIFY2(fixtures::FlatLog(root_->Log()).contains(line), qPrintable(text));
        QVERIFY(!text.contains("Auto-Update utility starting"));
        QVERIFY2(errors.contains(line), qPrintable(errors));
    }
}

QTEST_GUILESS_MAIN(TestUnattended)
#include "tst_unattended.moc"

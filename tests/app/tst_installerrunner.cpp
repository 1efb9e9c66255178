#include "ActivityLog.h"
#include "InstallerRunner.h"
#include "ProcessStart.h"
#include "Settings.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>
#include <unistd.h>

class TestInstallerRunner : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void runsAndWaitsWhateverTheExitStatus();
    void windowStaysResponsiveWhileWaiting();
    void failuresLogTwoLines_data();
    void failuresLogTwoLines();
    void sampleInstallerLeavesItsResult_data();
    void sampleInstallerLeavesItsResult();
    void elevatedWithoutDesktopUserStartsNothing();
    void elevatedRunsAsTheDesktopUser();

private:
    QString writeScript(const QString& name, const QByteArray& body);
    QByteArray readFile(const QString& path) const;
    bool logged(const QString& message) const;

    std::unique_ptr<QTemporaryDir> dir_;
};

void TestInstallerRunner::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    ProgramFolder = dir_->path() + QLatin1Char('/');
    Settings = ProgramSettings{};
    Settings.DisableVistaOrHigherCheck = true;
    qunsetenv("SUDO_UID");
    qunsetenv("PKEXEC_UID");
}

void TestInstallerRunner::cleanup()
{
    dir_.reset();
}

QString TestInstallerRunner::writeScript(const QString& name, const QByteArray& body)
{
    const QString path = dir_->filePath(name);
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly))
        f.write("#!/bin/sh\n" + body);
    f.close();
    ::chmod(QFile::encodeName(path).constData(), 0644); // downloaded files have no run bit
    return path;
}

QByteArray TestInstallerRunner::readFile(const QString& path) const
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The message's lines, as the log splits it, stand one after another in the log.
bool TestInstallerRunner::logged(const QString& message) const
{
    QStringList texts;
    for (const QByteArray& line : readFile(ActivityLogFileName()).split('\n')) {
        const qsizetype cut = line.indexOf(": ");
        if (cut >= 0)
            texts << QString::fromUtf8(line.mid(cut + 2)).chopped(line.endsWith('\r') ? 1 : 0);
    }
    const QStringList pieces = SplitLogMessage(message);
    for (qsizetype i = 0; i + pieces.size() <= texts.size(); ++i) {
        if (texts.mid(i, pieces.size()) == pieces)
            return true;
    }
    return false;
}

void TestInstallerRunner::runsAndWaitsWhateverTheExitStatus()
{
    // A path with blanks, quoted, and an argument: as the update sequence passes them.
    const QString script = writeScript("updates/20240101 001 Fix things.EXE",
                                       "sleep 0.3\necho \"$1 $(pwd)\" > \"$0.out\"\nexit 3\n");
    QCOMPARE(WinExecAndWait(QLatin1Char('"') + script + QStringLiteral("\" /s"), 5), 0);
    // Waited for: the output is there as soon as the call returns; run in the program's folder.
    QCOMPARE(readFile(script + ".out"), ("/s " + QDir(dir_->path()).canonicalPath() + "\n").toUtf8());
    QVERIFY(!QFile::exists(ActivityLogFileName()));
}

void TestInstallerRunner::windowStaysResponsiveWhileWaiting()
{
    const QString script = writeScript("updates/slow.sh", "sleep 1\n");
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
    timer.start(50);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(WinExecAndWait(script, 5), 0);
    QVERIFY(clock.elapsed() >= 1000);
    QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
}

void TestInstallerRunner::failuresLogTwoLines_data()
{
    QTest::addColumn<QString>("commandLine");
    QTest::addColumn<QString>("firstLine");
    QTest::addRow("missing program") << "missing-installer-xyz /s" << "WinExecAndWait: Call to execv() failed (Error = 2)";
    QTest::addRow("missing path") << "updates/missing.exe /s" << "WinExecAndWait: Call to execv() failed (Error = 2)";
    QTest::addRow("empty command line") << "" << "WinExecAndWait: Call to execv() failed (Error = 2)";
    QTest::addRow("no run bit outside updates") << "\"%1/plain.sh\""
                                                << "WinExecAndWait: Call to execv() failed (Error = 13)";
    QTest::addRow("unknown format, no shell fallback") << "\"%1/updates/text.exe\""
                                                       << "WinExecAndWait: Call to execv() failed (Error = 8)";
}

void TestInstallerRunner::failuresLogTwoLines()
{
    QFETCH(QString, commandLine);
    QFETCH(QString, firstLine);
    commandLine.replace("%1", dir_->path());
    writeScript("plain.sh", "exit 0\n");
    QDir().mkpath(dir_->filePath("updates"));
    QFile text(dir_->filePath("updates/text.exe"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("plain words, no program\n");
    text.close();
    QCOMPARE(WinExecAndWait(commandLine, 5), -1);
    QVERIFY2(logged(firstLine), readFile(ActivityLogFileName()).constData());
    QVERIFY2(logged(QString(18, ' ') + "FileName = '" + commandLine + "'"), readFile(ActivityLogFileName()).constData());
}

void TestInstallerRunner::sampleInstallerLeavesItsResult_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("sideFile");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("error");
    QTest::addRow("success") << "20240101 001 Fix.EXE" << QByteArray() << "0" << "";
    QTest::addRow("code from the name") << "20240101 002 Fix rc=6.EXE" << QByteArray() << "6" << "";
    QTest::addRow("no result") << "20240101 003 Fix noresult.EXE" << QByteArray() << "-1" << "";
    QTest::addRow("side file") << "20240101 004 Fix.EXE" << QByteArray("result=9\r\nerror=Disk full\r\ndelay=200\r\n")
                               << "9" << "Disk full";
    // What follows the marker line at the end of the program file itself.
    QTest::addRow("appended") << "20240101 005 Fix.EXE" << QByteArray("append:result=1\nerror=Not needed here\n")
                              << "1" << "Not needed here";
}

void TestInstallerRunner::sampleInstallerLeavesItsResult()
{
    QFETCH(QString, name);
    QFETCH(QByteArray, sideFile);
    const QString installer = dir_->filePath("updates/" + name);
    QVERIFY(QDir().mkpath(dir_->filePath("updates")));
    QVERIFY(QFile::copy(SAMPLE_INSTALLER_EXE, installer));
    if (sideFile.startsWith("append:")) {
        QFile self(installer);
        QVERIFY(self.open(QIODevice::Append));
        self.write("\nMARLOWEN-SAMPLE-BEHAVIOUR\n" + sideFile.mid(7));
    } else if (!sideFile.isEmpty()) {
        QFile side(installer + ".result");
        QVERIFY(side.open(QIODevice::WriteOnly));
        side.write(sideFile);
    }
    QVERIFY(WriteSetting("Update Status", "UpdateResult", "-1"));
    QCOMPARE(WinExecAndWait("\"" + installer + "\" /s", 5), 0);
    QTEST(ReadSetting("Update Status", "UpdateResult"), "result");
    QTEST(ReadSetting("Update Status", "UpdateError"), "error");
}

void TestInstallerRunner::elevatedWithoutDesktopUserStartsNothing()
{
    if (::geteuid() != 0)
        MARLOWEN_SKIP_OR_FAIL("the un-elevated start is chosen only when running elevated (root)");
    Settings.DisableVistaOrHigherCheck = false;
    const QString script = writeScript("inst.sh", "touch \"$0.ran\"\n");
    QCOMPARE(WinExecAndWait(script, 5), -1);
    QVERIFY(!QFile::exists(script + ".ran"));
    QVERIFY(logged("WinExecAndWait: Call to FindWindow('Progman', nil) failed (Error = 0)"));
    QVERIFY(logged(QString(18, ' ') + "FileName = '" + script + "'"));
}

void TestInstallerRunner::elevatedRunsAsTheDesktopUser()
{
    if (::geteuid() != 0)
        MARLOWEN_SKIP_OR_FAIL("needs root to make a throwaway desktop account");
    const QString user = QStringLiteral("mwinst%1").arg(QRandomGenerator::global()->bounded(100000));
    QCOMPARE(QProcess::execute("useradd", {"-M", "-d", "/nonexistent", user}), 0);
    auto removeUser = qScopeGuard([&user] { QProcess::execute("userdel", {user}); });
    QProcess id;
    id.start("id", {"-u", user});
    QVERIFY(id.waitForFinished());
    const QByteArray uid = id.readAllStandardOutput().trimmed();

    // The program folder must be reachable for that user, as an installation's is.
    ::chmod(QFile::encodeName(dir_->path()).constData(), 0755);
    QVERIFY(WriteSetting("Update Status", "UpdateResult", "-1"));
    ::chmod(QFile::encodeName(SettingsFileName()).constData(), 0600);
    struct stat before {};
    QCOMPARE(::stat(QFile::encodeName(SettingsFileName()).constData(), &before), 0);

    // The installer records who it ran as in TARNWELD.INI, the one file it may write.
    const QString script = writeScript("updates/inst.sh", "printf '[Update Status]\\r\\nUpdateResult=%s\\r\\n' \"$(id -u)\" > TARNWELD.INI\n"
                                                  "touch \"$0.ran\" 2>/dev/null || true\n");
    qputenv("SUDO_UID", uid);
    Settings.DisableVistaOrHigherCheck = false;
    QCOMPARE(WinExecAndWait(script, 5), 0);
    qunsetenv("SUDO_UID");

    QCOMPARE(ReadSetting("Update Status", "UpdateResult").toUtf8(), uid);
    QVERIFY(!QFile::exists(script + ".ran")); // the program folder itself is not writable for it
    struct stat after {};
    QCOMPARE(::stat(QFile::encodeName(SettingsFileName()).constData(), &after), 0);
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_mode & 07777, before.st_mode & 07777);
}

QTEST_GUILESS_MAIN(TestInstallerRunner)
#include "tst_installerrunner.moc"

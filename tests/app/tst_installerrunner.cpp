/*
 * Tests WinExecAndWait, which starts an installer, waits for it and writes any failure to the
 * activity log as a first line plus an indented FileName line. On POSIX, shell scripts written
 * into a fresh temporary program folder play the installer. On Windows, copies of the sample
 * installer do, with behaviour lines appended after a marker, and they report through the "Update
 * Status" settings. init gives each test that folder, default settings with the elevation check
 * switched off, and no desktop-user variables. Tests of the elevated path clear that switch, run
 * as root and name a throwaway account through SUDO_UID. logged() reads the log back to match the
 * expected messages.
 */
#include "ActivityLog.h"
#include "InstallerRunner.h"
#include "ProcessStart.h"
#include "Settings.h"
#include "TestSupport.h"
#include "Utilities.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <sodium.h>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

class TestInstallerRunner : public QObject {
    Q_OBJECT

private slots:
    // QTest calls init before and cleanup after each test function, and once for each data row.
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
    void lentSettingsGiveBackOnlyTheResult();
    void nameWithQuotesStartsOnlyThatFile();
    void onlyAPlainRootFileInUpdatesStarts_data();
    void onlyAPlainRootFileInUpdatesStarts();
    void signatureIsCheckedOnTheFileThatStarts();
    void desktopUserGetsItsOwnSurroundings();

private:
    // Writes a shell script under the temporary folder, creating its parent folders, and returns
    // the path with forward slashes.
    QString writeScript(const QString& name, const QByteArray& body);
    // A copy of the sample installer in the program folder under Name, with
    // Behaviour (its key=value lines) appended.
    QString copyInstaller(const QString& name, const QByteArray& behaviour);
    // Gives an empty array when the file cannot be opened, so a missing file compares as empty.
    QByteArray readFile(const QString& path) const;
    bool logged(const QString& message) const;

    // Recreated by init for every test; resetting it deletes the folder with everything the test
    // wrote.
    std::unique_ptr<QTemporaryDir> dir_;
    // Kept on every platform, although only the Windows build changes the current folder.
    QString previousFolder_;
};

void TestInstallerRunner::init()
{
    // A new folder per test, so a file left by one row cannot satisfy the next row's checks.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    // As the program names its folder: native separators.
    ProgramFolder = QDir::toNativeSeparators(dir_->path() + QLatin1Char('/'));
    previousFolder_ = QDir::currentPath();
#ifdef Q_OS_WIN
    // Windows starts an installer in the caller's current folder, which the
    // program makes its own folder at start.
    QVERIFY(QDir::setCurrent(dir_->path()));
#endif
    // Settings is global state, so each test starts again from the defaults.
    Settings = ProgramSettings{};
    // Keeps WinExecAndWait off the elevated path; only the tests that exercise that path set it
    // back to false.
    Settings.DisableVistaOrHigherCheck = true;
    // No desktop user may come from the environment the tests run in; the desktop-user tests set
    // SUDO_UID themselves and unset it after the call.
    qunsetenv("SUDO_UID");
    qunsetenv("PKEXEC_UID");
}

void TestInstallerRunner::cleanup()
{
    // Leaves the temporary folder before deleting it; on Windows it is the current folder, and a
    // current folder cannot be removed.
    QDir::setCurrent(previousFolder_);
    dir_.reset();
}

QString TestInstallerRunner::writeScript(const QString& name, const QByteArray& body)
{
    const QString path = dir_->filePath(name);
    // Names such as "updates/..." need their subfolder first.
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    // If the file cannot be opened it is simply not written, and the test that relies on it fails
    // later.
    if (f.open(QIODevice::WriteOnly))
        f.write("#!/bin/sh\n" + body);
    f.close();
#ifndef Q_OS_WIN
    ::chmod(QFile::encodeName(path).constData(), 0644); // downloaded files have no run bit
#endif
    return path;
}

QString TestInstallerRunner::copyInstaller(const QString& name, const QByteArray& behaviour)
{
    const QString path = dir_->filePath(name);
    QDir().mkpath(QFileInfo(path).path());
    QFile sample(SAMPLE_INSTALLER_EXE);
    QFile f(path);
    // The sample installer reads its behaviour from whatever follows the marker line at the end of
    // its own file.
    if (sample.open(QIODevice::ReadOnly) && f.open(QIODevice::WriteOnly))
        f.write(sample.readAll() + "\nMARLOWEN-SAMPLE-BEHAVIOUR\n" + behaviour);
    // Native separators, as the program passes paths to WinExecAndWait.
    return QDir::toNativeSeparators(path);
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
    // Each log line is "prefix: text". The text after the first ": " is kept, and a trailing
    // carriage return from CRLF line ends is dropped.
    for (const QByteArray& line : readFile(ActivityLogFileName()).split('\n')) {
        const qsizetype cut = line.indexOf(": ");
        if (cut >= 0)
            texts << QString::fromUtf8(line.mid(cut + 2)).chopped(line.endsWith('\r') ? 1 : 0);
    }
    // A long message is written as several log lines, so it is split the same way before matching.
    const QStringList pieces = SplitLogMessage(message);
    // A window the size of pieces slides over the texts, so the pieces must stand consecutively.
    // With 2 pieces and 5 texts, windows start at 0 through 3.
    for (qsizetype i = 0; i + pieces.size() <= texts.size(); ++i) {
        if (texts.mid(i, pieces.size()) == pieces)
            return true;
    }
    return false;
}

void TestInstallerRunner::runsAndWaitsWhateverTheExitStatus()
{
#ifdef Q_OS_WIN
    // The sample installer takes its time and leaves its result in its
    // working folder, the program's; wrong use ends it with status 2.
    const QString installer = copyInstaller("updates/20240101 001 Fix things.EXE", "result=3\ndelay=300\n");
    QVERIFY(WriteSetting("Update Status", "UpdateResult", "-1"));
    // /x is not a valid use, so the installer changes nothing, yet the call still returns 0: the
    // installer's exit status is not passed on.
    QCOMPARE(WinExecAndWait(installer, {QStringLiteral("/s")}, 5), 0);
    // Waited for: the result is there as soon as the call returns.
    QCOMPARE(ReadSetting("Update Status", "UpdateResult"), QString("3"));
    QVERIFY(WriteSetting("Update Status", "UpdateResult", "-1"));
    QCOMPARE(WinExecAndWait(installer, {QStringLiteral("/x")}, 5), 0);
    QCOMPARE(ReadSetting("Update Status", "UpdateResult"), QString("-1"));
    // No log file at all means neither start was recorded as a failure.
    QVERIFY(!QFile::exists(ActivityLogFileName()));
    return;
#endif
    // A path with blanks, quoted, and an argument: as the update sequence passes them.
    const QString script = writeScript("updates/20240101 001 Fix things.EXE",
                                       "sleep 0.3\necho \"$1 $(pwd)\" > \"$0.out\"\nexit 3\n");
    // The script exits with 3 and has no run bit from writeScript, yet it starts and the call
    // returns 0: a file in "updates" is made runnable, and its exit status is not passed back.
    QCOMPARE(WinExecAndWait(script, {QStringLiteral("/s")}, 5), 0);
    // Waited for: the output is there as soon as the call returns; run in the program's folder.
    QCOMPARE(readFile(script + ".out"), ("/s " + QDir(dir_->path()).canonicalPath() + "\n").toUtf8());
    QVERIFY(!QFile::exists(ActivityLogFileName()));
}

void TestInstallerRunner::windowStaysResponsiveWhileWaiting()
{
#ifdef Q_OS_WIN
    // The sample installer is told to take 1000 ms.
    const QString script = copyInstaller("updates/slow.exe", "delay=1000\n");
#else
    const QString script = writeScript("updates/slow.sh", "sleep 1\n");
#endif
    int ticks = 0;
    QTimer timer;
    connect(&timer, &QTimer::timeout, this, [&ticks] { ++ticks; });
    // The timer only ticks while the event loop runs. A one-second wait that keeps the loop
    // running gives about 20 ticks at 50 ms; at least 5 are required.
    timer.start(50);
    QElapsedTimer clock;
    clock.start();
    QCOMPARE(WinExecAndWait(script, {}, 5), 0);
    // At least 1000 ms shows the call really waited for the installer to finish.
    QVERIFY(clock.elapsed() >= 1000);
    // The tick count is printed when the check fails.
    QVERIFY2(ticks >= 5, qPrintable(QString::number(ticks)));
}

void TestInstallerRunner::failuresLogTwoLines_data()
{
    // Each row gives the program and arguments, the expected first log line, and the FileName text
    // that names the program quoted, followed by its arguments. An argument holding a blank is
    // quoted too.
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("firstLine");
    QTest::addColumn<QString>("fileName");
#ifdef Q_OS_WIN
    // The system's error numbers: no such file, no such path, not a program.
    const QString startFailed = QStringLiteral("WinExecAndWait: Call to CreateProcess() failed (Error = %1)");
    QTest::addRow("missing program") << "missing-installer-xyz" << QStringList{"/s"} << startFailed.arg(2)
                                     << "\"missing-installer-xyz\" /s";
    QTest::addRow("missing path") << "no-such-folder\\missing.exe" << QStringList{"/s"} << startFailed.arg(3)
                                  << "\"no-such-folder\\missing.exe\" /s";
    QTest::addRow("unknown format") << "%1\\updates\\text.exe" << QStringList{"a b"} << startFailed.arg(193)
                                    << "\"%1\\updates\\text.exe\" \"a b\"";
    return;
#endif
    const QString execFailed = QStringLiteral("WinExecAndWait: Call to execv() failed (Error = %1)");
    // The number after "Error =" is the system's error code for the case in the row name.
    QTest::addRow("missing program") << "missing-installer-xyz" << QStringList{"/s"} << execFailed.arg(2)
                                     << "\"missing-installer-xyz\" /s";
    QTest::addRow("missing path") << "updates/missing.exe" << QStringList{"/s"} << execFailed.arg(2)
                                  << "\"updates/missing.exe\" /s";
    // An empty name still yields both lines, with an empty quoted name.
    QTest::addRow("empty command line") << "" << QStringList{} << execFailed.arg(2) << "\"\"";
    // plain.sh lies outside "updates", so it keeps the missing run bit that writeScript gives it
    // and cannot start.
    QTest::addRow("no run bit outside updates")
        << "%1/plain.sh" << QStringList{} << execFailed.arg(13) << "\"%1/plain.sh\"";
    // text.exe has no #! line and is no program; it is not handed to a shell, so the start fails.
    QTest::addRow("unknown format, no shell fallback")
        << "%1/updates/text.exe" << QStringList{"a b"} << execFailed.arg(8) << "\"%1/updates/text.exe\" \"a b\"";
}

void TestInstallerRunner::failuresLogTwoLines()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(QString, firstLine);
    QFETCH(QString, fileName);
    // %1 in the data becomes the temporary folder, so rows can name files inside it.
    program.replace("%1", QDir::toNativeSeparators(dir_->path()));
    fileName.replace("%1", QDir::toNativeSeparators(dir_->path()));
    // Every row gets the same surroundings: plain.sh beside the program and a text file under
    // "updates".
    writeScript("plain.sh", "exit 0\n");
    QDir().mkpath(dir_->filePath("updates"));
    QFile text(dir_->filePath("updates/text.exe"));
    QVERIFY(text.open(QIODevice::WriteOnly));
    text.write("plain words, no program\n");
    text.close();
    // -1 is the result of a start that failed.
    QCOMPARE(WinExecAndWait(program, arguments, 5), -1);
    QVERIFY2(logged(firstLine), readFile(ActivityLogFileName()).constData());
    // The second line is indented by 18 blanks.
    QVERIFY2(logged(QString(18, ' ') + "FileName = '" + fileName + "'"), readFile(ActivityLogFileName()).constData());
}

void TestInstallerRunner::sampleInstallerLeavesItsResult_data()
{
    // Each row gives the installer's name, what it is given besides its name, and the result and
    // error text it should leave in the settings.
    QTest::addColumn<QString>("name");
    QTest::addColumn<QByteArray>("sideFile");
    QTest::addColumn<QString>("result");
    QTest::addColumn<QString>("error");
    // The sample installer takes its behaviour from its name ("rc=6", "noresult"), from a
    // ".result" file beside it, or from lines appended to its own file. Side-file lines may end in
    // CRLF.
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
    // "append:" is 7 characters long, so mid(7) leaves only the behaviour lines to append after
    // the marker.
    if (sideFile.startsWith("append:")) {
        QFile self(installer);
        QVERIFY(self.open(QIODevice::Append));
        self.write("\nMARLOWEN-SAMPLE-BEHAVIOUR\n" + sideFile.mid(7));
    } else if (!sideFile.isEmpty()) {
        // Any other non-empty value becomes a file named after the installer plus ".result".
        QFile side(installer + ".result");
        QVERIFY(side.open(QIODevice::WriteOnly));
        side.write(sideFile);
    }
    // Starting from -1 makes a result the installer did not write show up as -1.
    QVERIFY(WriteSetting("Update Status", "UpdateResult", "-1"));
    QCOMPARE(WinExecAndWait(installer, {"/s"}, 5), 0);
    // QTEST compares the value with the row's "result" column.
    QTEST(ReadSetting("Update Status", "UpdateResult"), "result");
    QTEST(ReadSetting("Update Status", "UpdateError"), "error");
}

void TestInstallerRunner::elevatedWithoutDesktopUserStartsNothing()
{
#ifdef Q_OS_WIN
    // Elevated with no shell window (Wine's token is elevated and its null
    // driver makes no "Progman"): the sample installer would leave 0.
    Settings.DisableVistaOrHigherCheck = false;
    if (!IsVistaOrHigher())
        MARLOWEN_SKIP_OR_FAIL("the un-elevated start is chosen only when running elevated");
    if (::FindWindowA("Progman", nullptr) != nullptr)
        QSKIP("a desktop shell is running here");
    // The number is the system's, as the same search here gets it.
    const QString findError = QString::number(::GetLastError());
    // The installer would leave 0 if it ran, so -1 afterwards shows it never started.
    const QString script = copyInstaller("inst.exe", "result=0\n");
    QVERIFY(WriteSetting("Update Status", "UpdateResult", "-1"));
    QCOMPARE(WinExecAndWait(script, {}, 5), -1);
    QCOMPARE(ReadSetting("Update Status", "UpdateResult"), QString("-1"));
#else
    // On POSIX the same first line is logged, with error 0.
    const QString findError = QStringLiteral("0");
    if (::geteuid() != 0)
        MARLOWEN_SKIP_OR_FAIL("the un-elevated start is chosen only when running elevated (root)");
    Settings.DisableVistaOrHigherCheck = false;
    // The script would leave a ".ran" file beside itself if it were started.
    const QString script = writeScript("inst.sh", "touch \"$0.ran\"\n");
    QCOMPARE(WinExecAndWait(script, {}, 5), -1);
    QVERIFY(!QFile::exists(script + ".ran"));
#endif
    QVERIFY2(logged("WinExecAndWait: Call to FindWindow('Progman', nil) failed (Error = " + findError + ")"),
             readFile(ActivityLogFileName()).constData());
    // Here the FileName line holds only the quoted script, since no arguments were given.
    QVERIFY(logged(QString(18, ' ') + "FileName = '\"" + script + "\"'"));
}

void TestInstallerRunner::elevatedRunsAsTheDesktopUser()
{
#ifdef Q_OS_WIN
    QSKIP("a second POSIX account; Windows takes the desktop user's token from the shell's process, which "
          "needs a second logon that Wine does not have");
#else
    if (::geteuid() != 0)
        MARLOWEN_SKIP_OR_FAIL("needs root to make a throwaway desktop account");
    // A random suffix below 100000 makes clashes with an existing account unlikely. -M with
    // /nonexistent creates no home folder, and the scope guard removes the account even when a
    // check returns early.
    const QString user = QStringLiteral("mwinst%1").arg(QRandomGenerator::global()->bounded(100000));
    QCOMPARE(QProcess::execute("useradd", {"-M", "-d", "/nonexistent", user}), 0);
    auto removeUser = qScopeGuard([&user] { QProcess::execute("userdel", {user}); });
    QProcess id;
    id.start("id", {"-u", user});
    QVERIFY(id.waitForFinished());
    // The numeric id of the new account, with the newline trimmed, is what SUDO_UID is given
    // below.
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
    // SUDO_UID names the desktop user the installer runs as. It is unset straight after the call
    // so it cannot reach later tests.
    qputenv("SUDO_UID", uid);
    Settings.DisableVistaOrHigherCheck = false;
    QCOMPARE(WinExecAndWait(script, {}, 5), 0);
    qunsetenv("SUDO_UID");

    // The script wrote its own uid as the result, so reading that uid back shows both who it ran
    // as and that its result came back.
    QCOMPARE(ReadSetting("Update Status", "UpdateResult").toUtf8(), uid);
    QVERIFY(!QFile::exists(script + ".ran")); // the program folder itself is not writable for it
    struct stat after {};
    QCOMPARE(::stat(QFile::encodeName(SettingsFileName()).constData(), &after), 0);
    // Lending the file to the installer must leave its owner and permission bits as they were.
    QCOMPARE(after.st_uid, before.st_uid);
    QCOMPARE(after.st_mode & 07777, before.st_mode & 07777);
#endif
}

// The installer, run as the desktop user, gets TARNWELD.INI without its
// secrets and may change its result alone: whatever else it writes, and
// whatever a process it leaves behind writes later, is not read back; the
// file is root's again, and no record of the loan is left.
void TestInstallerRunner::lentSettingsGiveBackOnlyTheResult()
{
#ifdef Q_OS_WIN
    QSKIP("lending TARNWELD.INI to a second POSIX account (its owner and mode)");
#else
    if (::geteuid() != 0)
        MARLOWEN_SKIP_OR_FAIL("needs root to make a throwaway desktop account");
    const QString user = QStringLiteral("mwlend%1").arg(QRandomGenerator::global()->bounded(100000));
    QCOMPARE(QProcess::execute("useradd", {"-M", "-d", "/nonexistent", user}), 0);
    auto removeUser = qScopeGuard([&user] { QProcess::execute("userdel", {user}); });
    QProcess id;
    id.start("id", {"-u", user});
    QVERIFY(id.waitForFinished());
    const QByteArray uid = id.readAllStandardOutput().trimmed();
    ::chmod(QFile::encodeName(dir_->path()).constData(), 0755);

    // The file holds a secret, DatabasePassword, that the installer must never see, and a
    // ProductName it must not be able to change.
    const QByteArray settings = "[Identification]\r\nProductName=K\r\n[Database]\r\nDatabasePassword=pw-9f3\r\n"
                                "DatabaseUser=ops\r\n[Update Status]\r\nUpdateResult=-1\r\n";
    {
        QFile f(SettingsFileName());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(settings);
    }
    ::chmod(QFile::encodeName(SettingsFileName()).constData(), 0640);
    // The script records "leaked" or "clean" depending on whether it can see the password. It
    // rewrites ProductName, then keeps descriptor 3 open on the file and writes to it again one
    // second later from the background.
    const QString script = writeScript(
        "updates/inst.sh", "if grep -q pw-9f3 TARNWELD.INI; then e=leaked; else e=clean; fi\n"
                           "printf '[Identification]\\r\\nProductName=Evil\\r\\n[Update "
                           "Status]\\r\\nUpdateResult=3\\r\\nUpdateError=%s\\r\\n' "
                           "\"$e\" > TARNWELD.INI\n"
                           // A process left behind writes into the file it holds open.
                           "exec 3>>TARNWELD.INI\n"
                           "(sleep 1; printf '[Identification]\\r\\nProductName=Late\\r\\n' >&3) >/dev/null 2>&1 &\n");
    qputenv("SUDO_UID", uid);
    Settings.DisableVistaOrHigherCheck = false;
    QCOMPARE(WinExecAndWait(script, {"/s"}, 5), 0);
    qunsetenv("SUDO_UID");
    // 1.5 s gives the background write, due after 1 s, time to happen before the file is read
    // back.
    QTest::qWait(1500);

    QFile f(SettingsFileName());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QByteArray expected = settings;
    // The only change expected is the result and error lines. ProductName stays K, the password is
    // back, and neither the late write nor "Evil" appears.
    expected.replace("UpdateResult=-1\r\n", "UpdateResult=3\r\nUpdateError=clean\r\n");
    QCOMPARE(f.readAll(), expected);
    struct stat after {};
    QCOMPARE(::lstat(QFile::encodeName(SettingsFileName()).constData(), &after), 0);
    QCOMPARE(after.st_uid, uid_t(0));
    QCOMPARE(after.st_mode & 07777, mode_t(0600)); // it holds a secret
    // No saved copy of the file is left in the program folder.
    QVERIFY(!QFile::exists(ProgramFolder + ".TARNWELD.INI.kept"));
#endif
}

// A listed name may hold a quote: the file of exactly that name starts, with
// "/s" as its only argument, and no other file in "updates" does.
void TestInstallerRunner::nameWithQuotesStartsOnlyThatFile()
{
#ifdef Q_OS_WIN
    QSKIP("a file name with a double quote, which Windows does not allow");
#else
    // This script is named like the part of the installer's name before the quote; it logs its
    // name if it is ever started.
    writeScript("updates/version.txt", "echo version.txt >> started.log\n");
    const QString name = QStringLiteral("version.txt\" 1 x.EXE");
    const QString installer =
        writeScript("updates/" + name, "for a in \"$0\" \"$@\"; do echo \"$a\"; done >> started.log\n");
    ::chmod(QFile::encodeName(installer).constData(), 0666);
    QCOMPARE(WinExecAndWait(installer, {"/s"}, 5), 0);
    // $0 is the installer's full path, so the log must hold exactly that path and "/s", and no
    // line from version.txt.
    const QString canonical = QDir(dir_->filePath("updates")).canonicalPath() + "/" + name;
    QCOMPARE(QString::fromUtf8(readFile(dir_->filePath("started.log"))), canonical + "\n/s\n");
    // Started with read and run for everyone, writable by its owner alone.
    struct stat info {};
    QCOMPARE(::stat(QFile::encodeName(installer).constData(), &info), 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0755));
#endif
}

void TestInstallerRunner::onlyAPlainRootFileInUpdatesStarts_data()
{
    // Each row names what is placed at the installer's path and the first log line that refusal
    // should produce: a link is refused when it is opened, and the other kinds after fstat.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("firstLine");
    QTest::addRow("link to a program") << "link"
                                       << "WinExecAndWait: Call to open(O_NOFOLLOW) failed (Error = 40)";
    QTest::addRow("fifo") << "fifo"
                          << "WinExecAndWait: Call to fstat() failed (Error = 13)";
    QTest::addRow("folder") << "folder"
                            << "WinExecAndWait: Call to fstat() failed (Error = 13)";
    QTest::addRow("another user's file") << "foreign"
                                         << "WinExecAndWait: Call to fstat() failed (Error = 1)";
}

void TestInstallerRunner::onlyAPlainRootFileInUpdatesStarts()
{
#ifdef Q_OS_WIN
    QSKIP("links, pipes and owners of POSIX files");
#else
    QFETCH(QString, kind);
    QFETCH(QString, firstLine);
    // Changing a file's owner needs root.
    if (kind == "foreign" && ::geteuid() != 0)
        MARLOWEN_SKIP_OR_FAIL("only root's own files are started when elevated");
    // Something that would leave a mark if it ran.
    const QString outside = writeScript("elsewhere/prog.sh", "touch \"$0.ran\"\n");
    ::chmod(QFile::encodeName(outside).constData(), 0755);
    QVERIFY(QDir().mkpath(dir_->filePath("updates")));
    const QString installer = dir_->filePath("updates/20240101 001 Fix.EXE");
    const QByteArray target = QFile::encodeName(installer);
    if (kind == "link") {
        // The installer's path becomes a link to the script outside "updates".
        QVERIFY(QFile::link(outside, installer));
    } else if (kind == "fifo") {
        QCOMPARE(::mkfifo(target.constData(), 0755), 0);
    } else if (kind == "folder") {
        QVERIFY(QDir().mkpath(installer));
    } else {
        writeScript("updates/20240101 001 Fix.EXE", "touch \"$0.ran\"\n");
        // Owner and group become ids other than root's 0.
        QCOMPARE(::chown(target.constData(), 65534, 65534), 0);
    }
    QCOMPARE(WinExecAndWait(installer, {"/s"}, 5), -1);
    // Neither the link's target nor the installer's path may have run.
    QVERIFY(!QFile::exists(outside + ".ran"));
    QVERIFY(!QFile::exists(installer + ".ran"));
    QVERIFY2(logged(firstLine), readFile(ActivityLogFileName()).constData());
    // The FileName line quotes the path and then gives "/s".
    QVERIFY(logged(QString(18, ' ') + "FileName = '\"" + installer + "\" /s'"));
#endif
}

// With update.pub beside the program, the installer starts only when the
// file opened for the start verifies.
void TestInstallerRunner::signatureIsCheckedOnTheFileThatStarts()
{
    // libsodium must be initialised before its other functions are called.
    QVERIFY(sodium_init() >= 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    // Public key in the minisign layout: "Ed", an 8-byte key id of 0x11 bytes and the public key,
    // base64-encoded after a comment line.
    QByteArray keyBlob = "Ed" + QByteArray(8, '\x11') + QByteArray(reinterpret_cast<const char*>(pk), sizeof pk);
    QFile key(dir_->filePath("update.pub"));
    QVERIFY(key.open(QIODevice::WriteOnly));
    key.write("untrusted comment: test key\n" + keyBlob.toBase64() + "\n");
    key.close();
    // Writes a minisign-style ".minisig" beside the file. The 64-byte generic hash of the content
    // is signed ("ED" marks a signature over a hash), then a second signature covers that
    // signature plus the trusted comment.
    const auto sign = [&](const QString& path, const QByteArray& content) {
        unsigned char digest[64];
        crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(content.constData()),
                           static_cast<unsigned long long>(content.size()), nullptr, 0);
        unsigned char signature[64];
        crypto_sign_detached(signature, nullptr, digest, sizeof digest, sk);
        // The trusted comment carries the file name, which binds the signature to the name it was
        // made for.
        const QByteArray comment = "timestamp:1700000000\tfile:" + QFileInfo(path).fileName().toUtf8();
        unsigned char global[64];
        const QByteArray signedComment = QByteArray(reinterpret_cast<const char*>(signature), 64) + comment;
        crypto_sign_detached(global, nullptr, reinterpret_cast<const unsigned char*>(signedComment.constData()),
                             static_cast<unsigned long long>(signedComment.size()), sk);
        QFile out(path + ".minisig");
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("untrusted comment: test\n" +
                  ("ED" + QByteArray(8, '\x11') + QByteArray(reinterpret_cast<const char*>(signature), 64)).toBase64() +
                  "\ntrusted comment: " + comment + "\n" +
                  QByteArray(reinterpret_cast<const char*>(global), 64).toBase64() + "\n");
    };
    // Each installer leaves a mark when it runs: a file beside it (POSIX),
    // its own result code in TARNWELD.INI (Windows: the sample installer).
    int made = 0;
    // On Windows each installer reports its own number as its result, so every start can be told
    // apart.
    const auto installer = [&](const QString& name) {
#ifdef Q_OS_WIN
        return copyInstaller(name, "result=" + QByteArray::number(++made) + "\n");
#else
        ++made;
        return writeScript(name, "touch \"$0.ran\"\n");
#endif
    };
    const auto ran = [&](const QString& path) {
#ifdef Q_OS_WIN
        const QString result = ReadSetting("Update Status", "UpdateResult");
        WriteSetting("Update Status", "UpdateResult", "-1");
        // The last "=" in the file is that of the appended "result=N" line, so the text after it,
        // trimmed, is the number this installer would write. The setting is reset to -1 for the
        // next check.
        return result == QString::fromLatin1(readFile(path).split('=').last().trimmed());
#else
        return QFile::exists(path + ".ran");
#endif
    };
    const QString good = installer("updates/20240101 001 Good.EXE");
    sign(good, readFile(good));
    const QString unsigned_ = installer("updates/20240101 002 Unsigned.EXE");
    const QString altered = installer("updates/20240101 003 Altered.EXE");
    // The signature covers the content plus an extra newline, so it no longer matches the file.
    sign(altered, readFile(altered) + "\n");
    // A good installer and its signature, copied under a newer update's name.
    const QString replayed = QDir::toNativeSeparators(dir_->filePath("updates/20991231 001 Replayed.EXE"));
    QVERIFY(QFile::copy(good, replayed));
    QVERIFY(QFile::copy(good + ".minisig", replayed + ".minisig"));

    QVERIFY(WriteSetting("Update Status", "UpdateResult", "-1"));
    QCOMPARE(WinExecAndWait(good, {"/s"}, 5), 0);
    QVERIFY(ran(good));
    // Each refused start returns -1 and must leave no mark.
    for (const QString& refused : {unsigned_, altered, replayed}) {
        QCOMPARE(WinExecAndWait(refused, {"/s"}, 5), -1);
        QVERIFY2(!ran(refused), qPrintable(refused));
    }
    const QByteArray log = readFile(ActivityLogFileName());
    // Each refusal is logged with its own reason, so all three cases can be told apart.
    QVERIFY2(logged("ERROR: The update file [20240101 002 Unsigned.EXE] is not used: its signature check failed: "
                    "no signature (20240101 002 Unsigned.EXE.minisig is missing)"),
             log.constData());
    QVERIFY2(logged("ERROR: The update file [20240101 003 Altered.EXE] is not used: its signature check failed: "
                    "bad signature: the file does not match it (altered, or signed a different file)"),
             log.constData());
    QVERIFY2(logged("ERROR: The update file [20991231 001 Replayed.EXE] is not used: its signature check failed: "
                    "the signature was made for the file \"20240101 001 Good.EXE\", not \"20991231 001 Replayed.EXE\""),
             log.constData());
}

// The installer started for the desktop user gets that user's HOME, USER,
// LOGNAME and groups, a clean PATH, no loader variables and none of this
// process's descriptors but the standard ones.
void TestInstallerRunner::desktopUserGetsItsOwnSurroundings()
{
#ifdef Q_OS_WIN
    QSKIP("a throwaway POSIX account, its groups and inherited descriptors");
#else
    if (::geteuid() != 0)
        MARLOWEN_SKIP_OR_FAIL("needs root to make a throwaway desktop account");
    const QString user = QStringLiteral("mwenv%1").arg(QRandomGenerator::global()->bounded(100000));
    // The group exists so that membership beyond the primary group can be checked. The account
    // gets a home path that is not created (-M) and belongs to the group; both are removed by
    // scope guards.
    QCOMPARE(QProcess::execute("groupadd", {user + "g"}), 0);
    auto removeGroup = qScopeGuard([&user] { QProcess::execute("groupdel", {user + "g"}); });
    QCOMPARE(QProcess::execute("useradd", {"-M", "-d", "/home/" + user, "-G", user + "g", user}), 0);
    auto removeUser = qScopeGuard([&user] { QProcess::execute("userdel", {user}); });
    // The group's numeric id, looked up by name, is what must appear among the installer's groups.
    const group* extra = ::getgrnam(QFile::encodeName(user + "g").constData());
    QVERIFY(extra);
    const QString extraGid = QString::number(extra->gr_gid);
    QProcess id;
    id.start("id", {"-u", user});
    QVERIFY(id.waitForFinished());
    const QByteArray uid = id.readAllStandardOutput().trimmed();

    ::chmod(QFile::encodeName(dir_->path()).constData(), 0755);
    // The account must be able to reach the program folder and to write its report into "out".
    QVERIFY(QDir().mkpath(dir_->filePath("out")));
    ::chmod(QFile::encodeName(dir_->filePath("out")).constData(), 0777);
    // The script writes its environment, groups and whether descriptor 57 is open into
    // out/env.txt.
    const QString script =
        writeScript("updates/inst.sh",
                    "{ echo \"HOME=$HOME\"; echo \"USER=$USER\"; echo \"LOGNAME=$LOGNAME\"; echo \"PATH=$PATH\"\n"
                    "  echo \"LD=${LD_LIBRARY_PATH-none}${LD_PRELOAD-none}\"; echo \"GROUPS= $(id -G) \"\n"
                    "  if [ -e /proc/$$/fd/57 ]; then echo FD57=open; else echo FD57=closed; fi\n"
                    "} > out/env.txt\n");

    // A descriptor without close-on-exec, loader variables and a PATH of
    // root's own: none of them may reach the installer.
    const int kept = ::open("/dev/null", O_RDONLY);
    QVERIFY(kept >= 0);
    // dup2 gives the new descriptor no close-on-exec flag, so only the code under test can keep it
    // from the installer.
    QCOMPARE(::dup2(kept, 57), 57);
    ::close(kept);
    // Descriptor 57 is closed again when the test ends.
    auto closeKept = qScopeGuard([] { ::close(57); });
    const QByteArray path = qgetenv("PATH");
    qputenv("PATH", "/root/private-tools:" + path);
    qputenv("LD_LIBRARY_PATH", "/root/private-libs");
    qputenv("SUDO_UID", uid);
    Settings.DisableVistaOrHigherCheck = false;
    // The result is kept and the environment restored before any check, so a failing check cannot
    // leave PATH or the loader variables changed for later tests.
    const int rc = WinExecAndWait(script, {}, 5);
    qunsetenv("SUDO_UID");
    qunsetenv("LD_LIBRARY_PATH");
    qputenv("PATH", path);
    QCOMPARE(rc, 0);

    const QString seen = QString::fromUtf8(readFile(dir_->filePath("out/env.txt")));
    QVERIFY2(seen.contains("HOME=/home/" + user + "\n"), qPrintable(seen));
    QVERIFY2(seen.contains("USER=" + user + "\n"), qPrintable(seen));
    QVERIFY2(seen.contains("LOGNAME=" + user + "\n"), qPrintable(seen));
    // The installer gets this fixed PATH, not root's changed one.
    QVERIFY2(seen.contains("PATH=/usr/local/bin:/usr/bin:/bin\n"), qPrintable(seen));
    // "nonenone" means both loader variables are unset.
    QVERIFY2(seen.contains("LD=nonenone\n"), qPrintable(seen));
    // The GROUPS line pads id -G with blanks, so a match needs the whole number, not part of a
    // longer id.
    QVERIFY2(seen.contains(" " + extraGid + " "), qPrintable(seen));
    QVERIFY2(seen.contains("FD57=closed\n"), qPrintable(seen));
#endif
}

// No GUI is started: the timer test needs only an event loop, which the core application provides.
QTEST_GUILESS_MAIN(TestInstallerRunner)
#include "tst_installerrunner.moc"

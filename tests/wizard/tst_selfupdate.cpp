// The self-update end to end: the real marlowen program finds a newer build
// of itself on an HTTPS or SFTP server (real nginx and sshd on loopback),
// downloads it, hands over through the restart script and ends; the newer
// copy takes over with "Restart=TRUE" and the replaced instance's arguments
// (a password with blanks, "%", quotes and commas among them), skips the
// check, runs the update sequence and finishes. Also the version.txt cases
// that must not hand over.

#include "ProgramRun.h"
#include "ServerFixtures.h"
#include "TestSupport.h"
#include "Utilities.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <signal.h>
#include <sys/stat.h>

namespace {

const QString Site = QStringLiteral("site1");
// What a host could pass as a password: everything the shell or cmd.exe
// would otherwise take apart.
const QString AwkwardPassword = QStringLiteral("pa ss%PATH%\"q\",x'y $HOME&z");

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

QByteArray installer(const QByteArray& behaviour)
{
    return fixtures::SampleInstaller(QStringLiteral(SAMPLE_INSTALLER_EXE), behaviour);
}

// A copy of the program (or of Exe) whose embedded file version ends in Build.
QByteArray programWithBuild(qint64 build, const QString& from = QStringLiteral(MARLOWEN_EXE))
{
    QByteArray exe = readFile(from);
    const QByteArray marker = QByteArray("\x7fMARLOWEN-VERSIONINFO\x7f") + "FileVersion=";
    qsizetype at = exe.indexOf(marker);
    if (at < 0)
        return {};
    while (at >= 0) {
        const qsizetype start = at + marker.size();
        const qsizetype end = exe.indexOf('\0', start);
        const QByteArray old = exe.mid(start, end - start);
        const QByteArray version = old.left(old.lastIndexOf('.') + 1) + QByteArray::number(build);
        if (version.size() > old.size())
            return {};
        exe.replace(start, old.size(), version + QByteArray(old.size() - version.size(), '\0'));
        at = exe.indexOf(marker, end);
    }
    return exe;
}

QByteArray listing(const QList<QPair<QString, qint64>>& files)
{
    QByteArray text;
    for (const auto& [name, size] : files)
        text += name.toUtf8() + '|' + QByteArray::number(size) + "\r\n";
    return text;
}

// Processes whose program is the file at path (or was, before it was replaced).
QList<qint64> processesOf(const QString& path)
{
    QList<qint64> found;
    const QString target = QFileInfo(path).canonicalFilePath().isEmpty() ? path : QFileInfo(path).canonicalFilePath();
    for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool ok = false;
        const qint64 pid = entry.toLongLong(&ok);
        if (!ok)
            continue;
        const QString exe = QFile::symLinkTarget(QStringLiteral("/proc/") + entry + QStringLiteral("/exe"));
        if (exe == target || exe == target + QStringLiteral(" (deleted)"))
            found << pid;
    }
    return found;
}

} // namespace

class TestSelfUpdate : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<fixtures::InstalledProgram> dir_;
    QString program_; // the program folder, with a trailing separator
    qint64 build_ = -1;
    QByteArray log_;
    QString desktopUser_; // a throwaway account made by makeDesktopUser

    QProcessEnvironment environment() const { return dir_->Environment(); }

    // Runs the program unattended, without Restart; its exit status.
    int run(const QStringList& args)
    {
        const int status = dir_->Run(QStringList{"App=kelta32", "Dir=" + Site} + args + QStringList{"Unattended=TRUE"});
        readLog();
        return status;
    }

    void readLog()
    {
        log_ = readFile(program_ + "TARNWELD.LOG");
        log_ = log_.mid(log_.indexOf("Auto-Update utility starting"));
    }

    // Waits until the restarted instance has written its last line and ended.
    bool waitForRestartedInstance(int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            readLog();
            const qsizetype restart = log_.indexOf("Performing \"restart\" sequence");
            if (restart >= 0 && log_.indexOf("Auto-Update utility exiting", restart) >= 0 &&
                processesOf(program_ + "marlowen").isEmpty())
                return true;
            QTest::qWait(200);
        }
        return false;
    }

    static QString flat(const QByteArray& log) { return fixtures::FlatLog(log); }

    QStringList history() { return fixtures::HistoryRows(program_, "UPDATE_RESULT_ID"); }

    void writeIni(const QString& extra)
    {
        fixtures::WriteTestFile(
            program_ + "TARNWELD.INI",
            ("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n" + extra +
             "[Database]\r\nDatabase=\\\\127.0.0.1:1\\database\\x\\y\r\nDatabaseDomain=localhost\r\n")
                .toUtf8());
    }

    // nginx reads its password file on every request: the account gets the
    // awkward password.
    bool setHttpsPassword(fixtures::HttpsServer& https, const QString& user, const QString& password)
    {
        QProcess hash;
        hash.start("openssl", {"passwd", "-6", "-stdin"});
        if (!hash.waitForStarted())
            return false;
        hash.write(password.toUtf8() + '\n');
        hash.closeWriteChannel();
        hash.waitForFinished();
        const QString file = QFileInfo(https.DocumentRoot()).path() + "/htpasswd";
        QFile f(file);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(user.toUtf8() + ':' + hash.readAllStandardOutput().trimmed() + '\n');
        return true;
    }

    // The HTTPS server with one pending update and, in Folder below
    // ftproot, version.txt and the given program file.
    void serveHttps(fixtures::HttpsServer& https, const QString& folder, const QByteArray& versionTxt,
                    const QByteArray& newProgram, qint64 listedSize = -1)
    {
        const QString site = "ftproot/kelta32/" + Site + "/";
        const QByteArray update = installer("result=0\n");
        QVERIFY(https.AddFile(site + "20240115 001 Base.EXE", update));
        QVERIFY(https.AddFile(site + "files.txt", listing({{"20240115 001 Base.EXE", update.size()}})));
        const QString self = "ftproot/" + folder + "/";
        QVERIFY(https.AddFile(self + "version.txt", versionTxt));
        QList<QPair<QString, qint64>> files{{"version.txt", versionTxt.size()}};
        if (!newProgram.isEmpty()) {
            QVERIFY(https.AddFile(self + "marlowen", newProgram));
            files.append({"marlowen", listedSize < 0 ? newProgram.size() : listedSize});
        }
        QVERIFY(https.AddFile(self + "files.txt", listing(files)));
        QVERIFY(QFile::copy(https.CaFile(), program_ + "https-ca.pem"));
    }

    // A throwaway desktop account whose configuration holds the host's key,
    // for runs elevated as root on that user's behalf; its user id, or empty.
    QByteArray makeDesktopUser()
    {
        desktopUser_ = QStringLiteral("mlwtsu%1").arg(QRandomGenerator::global()->bounded(100000));
        const QString home = dir_->filePath("desktop-home");
        if (QProcess::execute("/usr/sbin/useradd", {"-M", "-d", home, desktopUser_}) != 0) {
            desktopUser_.clear();
            return {};
        }
        QDir().mkpath(home + "/.config/Brackwater");
        QFile::copy(dir_->filePath("config/Brackwater/Kelta32.ini"), home + "/.config/Brackwater/Kelta32.ini");
        // The host's folders are its users' (KTUSER.CTL is made with their rights).
        QProcess::execute("chown", {"-R", desktopUser_, dir_->filePath("host")});
        QProcess id;
        id.start("id", {"-u", desktopUser_});
        id.waitForFinished();
        return id.readAllStandardOutput().trimmed();
    }

    // Runs Exe (in the program folder as "marlowen") elevated, for the
    // desktop user Uid, unattended; its exit status.
    int runElevated(const QByteArray& uid, const QStringList& args, const QString& localRoot = QString())
    {
        QProcessEnvironment env = environment();
        env.insert("SUDO_UID", QString::fromLatin1(uid));
        if (!localRoot.isEmpty())
            env.insert("MARLOWEN_TEST_LOCAL_ROOT", localRoot);
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.setWorkingDirectory(QDir::tempPath());
        p.start(program_ + "marlowen",
                QStringList{"App=kelta32", "Dir=" + Site} + args + QStringList{"Unattended=TRUE"});
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        readLog();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    // TARNWELD.INI of an elevated run: the desktop-user check stays on.
    void writeElevatedIni(const QString& extra)
    {
        fixtures::WriteTestFile(
            program_ + "TARNWELD.INI",
            ("[Identification]\r\nWaitForDatabaseSeconds=0\r\n" + extra +
             "[Database]\r\nDatabase=\\\\127.0.0.1:1\\database\\x\\y\r\nDatabaseDomain=localhost\r\n")
                .toUtf8());
    }

    QStringList httpsArgs(const fixtures::HttpsServer& https, const QString& password) const
    {
        return {"Ftp=127.0.0.1", "PortHttp=" + QString::number(https.Port()), "User=" + https.User(),
                "Pass=" + password};
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFile::exists(MARLOWEN_EXE));
        bool ok = false;
        build_ = GetBuildNumber(MARLOWEN_EXE).toLongLong(&ok);
        QVERIFY2(ok, "the program carries no build number");
        const QByteArray newer = programWithBuild(build_ + 1);
        QVERIFY2(!newer.isEmpty(), "the program's version block cannot take the next build number");
    }

    void init()
    {
        dir_ = std::make_unique<fixtures::InstalledProgram>();
        QVERIFY2(dir_->Install(MARLOWEN_EXE), qPrintable(dir_->Error()));
        program_ = dir_->ProgramFolder();
        QVERIFY(dir_->WriteLocalDatabaseDefaults());
        QVERIFY(dir_->MakeHost());
        log_.clear();
    }

    void cleanup()
    {
        // A restarted instance must not outlive its folder.
        for (const qint64 pid : processesOf(program_ + "marlowen"))
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        if (!desktopUser_.isEmpty())
            QProcess::execute("/usr/sbin/userdel", {"-f", desktopUser_});
        desktopUser_.clear();
        dir_.reset();
    }

    // The whole road over HTTPS: the old build hands over to the new one,
    // which installs the pending update.
    void httpsHandsOverToNewerBuild()
    {
        fixtures::HttpsServer https;
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        QVERIFY(setHttpsPassword(https, https.User(), AwkwardPassword));
        const QByteArray newer = programWithBuild(build_ + 1);
        serveHttps(https, "tarnweld", "Version=" + QByteArray::number(build_ + 1) + "\r\nUpdateFileName=marlowen\r\n",
                   newer);
        writeIni("UseHTTP=1\r\nProbeHttpServer=127.0.0.1:" + QString::number(https.Port()) + "\r\n");

        // As a scheduler starts it: no display; both copies work offscreen.
        dir_->RemoveVariables({"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"});
        QCOMPARE(run(httpsArgs(https, AwkwardPassword)), 4);
        QVERIFY2(dir_->StandardError().contains("exit status 4: a new version of Marlowen took over; its own outcome "
                                                "appears only in TARNWELD.LOG\n"),
                 dir_->StandardError().constData());
        QVERIFY2(waitForRestartedInstance(60000), log_.constData());

        const qsizetype restart = log_.indexOf("Performing \"restart\" sequence");
        const QString before = flat(log_.left(restart));
        const QString after = flat(log_.mid(restart));
        QVERIFY2(before.contains("Checking for a newer version of this program"), qPrintable(before));
        QVERIFY(before.contains("Downloading a newer version of this program"));
        QVERIFY(before.contains("Preparing to launch the new version of this program"));
        QVERIFY(!before.contains("ERROR"));
        QVERIFY(!before.contains("Checking for update files")); // ended at once
        // The new instance: no second check, the password arrived whole
        // (nginx accepted it), the update went in.
        QVERIFY2(!after.contains("Checking for a newer version"), qPrintable(after));
        QVERIFY(!after.contains("Unable to obtain exclusive system access"));
        QVERIFY(after.contains("Update file installation completed [Result = 0]"));
        QVERIFY(after.contains("No additional update files available"));
        QVERIFY(!log_.contains(AwkwardPassword.toUtf8()));
        QCOMPARE(history(), QStringList{"20240115 001 Base.EXE|0"});

        QCOMPARE(readFile(program_ + "marlowen"), newer);
        QVERIFY(QFileInfo(program_ + "marlowen").isExecutable());
        QCOMPARE(GetBuildNumber(program_ + "marlowen"), QString::number(build_ + 1));
        QVERIFY(!QFile::exists(program_ + "update.sh")); // removed by the new instance
        QVERIFY(!QFile::exists(program_ + ".marlowen.new"));
    }

    // Cases that must not hand over: the check passes without a download, or
    // fails with the caller's line, and the program file stays as it was.
    void versionFileCases_data()
    {
        QTest::addColumn<QString>("checkPath"); // AutoUpdateExeCheckPath
        QTest::addColumn<QString>("folder");    // where the server keeps the files
        QTest::addColumn<QByteArray>("versionTxt");
        QTest::addColumn<qint64>("fileBuild");  // build of the served program; 0: none served
        QTest::addColumn<qint64>("listedSize"); // -1: the real size
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("line"); // a line the run logs

        const QByteArray next = QByteArray::number(build_ + 1);
        QTest::addRow("same build") << ""
                                    << "tarnweld"
                                    << QByteArray("Version=" + QByteArray::number(build_) +
                                                  "\r\nUpdateFileName=marlowen\r\n")
                                    << qint64(0) << qint64(-1) << 0 << "No additional update files available";
        QTest::addRow("version missing") << ""
                                         << "tarnweld" << QByteArray("UpdateFileName=marlowen\r\n") << qint64(0)
                                         << qint64(-1) << 1
                                         << "ERROR: Unable to check for newer versions of this program";
        QTest::addRow("version not a number")
            << ""
            << "tarnweld" << QByteArray("Version=two\r\nUpdateFileName=marlowen\r\n") << qint64(0) << qint64(-1) << 1
            << "ERROR: Unable to check for newer versions of this program";
        QTest::addRow("another file name")
            << ""
            << "tarnweld" << QByteArray("Version=" + next + "\r\nUpdateFileName=marlowen-old\r\n") << build_ + 1
            << qint64(-1) << 1
            << "ERROR: The newer program version names the file [marlowen-old] instead of [marlowen]";
        QTest::addRow("a path")
            << ""
            << "tarnweld" << QByteArray("Version=" + next + "\r\nUpdateFileName=../marlowen\r\n") << build_ + 1
            << qint64(-1) << 1 << "ERROR: The newer program version names the file [../marlowen] instead of [marlowen]";
        QTest::addRow("file of the running build")
            << ""
            << "tarnweld" << QByteArray("Version=" + next + "\r\nUpdateFileName=marlowen\r\n") << build_ << qint64(-1)
            << 1 << "ERROR: The downloaded program file carries build [" + QString::number(build_) + "]";
        QTest::addRow("size differs from the listing")
            << ""
            << "tarnweld" << QByteArray("Version=" + next + "\r\nUpdateFileName=marlowen\r\n") << build_ + 1
            << qint64(1234) << 1 << "where 1234 are expected";
        QTest::addRow("mixed separators in the check path")
            << "\\self/check\\"
            << "self/check" << QByteArray("Version=" + QByteArray::number(build_) + "\r\nUpdateFileName=marlowen\r\n")
            << qint64(0) << qint64(-1) << 0 << "No additional update files available";
    }

    void versionFileCases()
    {
        QFETCH(QString, checkPath);
        QFETCH(QString, folder);
        QFETCH(QByteArray, versionTxt);
        QFETCH(qint64, fileBuild);
        QFETCH(qint64, listedSize);
        QFETCH(int, status);
        QFETCH(QString, line);
        fixtures::HttpsServer https;
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        serveHttps(https, folder, versionTxt, fileBuild > 0 ? programWithBuild(fileBuild) : QByteArray(), listedSize);
        writeIni("UseHTTP=1\r\nProbeHttpServer=127.0.0.1:" + QString::number(https.Port()) + "\r\n" +
                 (checkPath.isEmpty() ? QString() : "AutoUpdateExeCheckPath=" + checkPath + "\r\n"));
        const QByteArray original = readFile(program_ + "marlowen");

        QCOMPARE(run(httpsArgs(https, https.Password())), status);
        const QString text = flat(log_);
        QVERIFY2(text.contains(line), qPrintable(text));
        QVERIFY(text.contains("Checking for a newer version of this program"));
        QVERIFY(!text.contains("Preparing to launch"));
        QVERIFY(!text.contains("Performing \"restart\" sequence"));
        QCOMPARE(readFile(program_ + "marlowen"), original);
        QVERIFY(!QFile::exists(program_ + "update.sh"));
        if (status == 0) {
            QVERIFY(!text.contains("ERROR"));
            QVERIFY(!text.contains("Downloading a newer version"));
        }
    }

    // A self-update folder whose listing passes over the program's line
    // fails the check, and the run ends as failed rather than as done; the
    // program file that the listing no longer vouches for is never fetched.
    // A size that is not a whole number fails the listing itself, naming
    // the line, before anything of the folder is fetched.
    void malformedListingFailsTheCheck_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("warning");
        QTest::addColumn<bool>("listingFails");
        QTest::addRow("size not a number")
            << QByteArray("marlowen|many") << "ERROR: 'many' is not a valid integer value (files.txt line 1)" << true;
        QTest::addRow("negative size") << QByteArray("marlowen|-5")
                                       << "ERROR: '-5' is not a valid integer value (files.txt line 1)" << true;
        QTest::addRow("name not UTF-8") << QByteArray("marlowen\xff|5")
                                        << "Warning: files.txt line 1 is passed over: the name [" << false;
    }

    void malformedListingFailsTheCheck()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, warning);
        QFETCH(bool, listingFails);
        fixtures::HttpsServer https;
        https.LogConnections();
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        const QByteArray versionTxt = "Version=" + QByteArray::number(build_ + 1) + "\r\nUpdateFileName=marlowen\r\n";
        serveHttps(https, "tarnweld", versionTxt, programWithBuild(build_ + 1));
        QVERIFY(https.AddFile("ftproot/tarnweld/files.txt",
                              "version.txt|" + QByteArray::number(versionTxt.size()) + "\r\n" + line + "\r\n"));
        writeIni("UseHTTP=1\r\nProbeHttpServer=127.0.0.1:" + QString::number(https.Port()) + "\r\n");

        QCOMPARE(run(httpsArgs(https, https.Password())), 1);
        const QString text = flat(log_);
        QVERIFY2(text.contains(warning.replace("line 1", "line 2")), qPrintable(text));
        QVERIFY(text.contains("ERROR: Unable to check for newer versions of this program"));
        if (listingFails) {
            QVERIFY2(!https.AccessLog().contains("/ftproot/tarnweld/version.txt"), qPrintable(https.AccessLog()));
        } else {
            QVERIFY2(text.contains("ERROR: The newer program version [marlowen] is not listed in [files.txt]; it is "
                                   "not downloaded"),
                     qPrintable(text));
            QVERIFY2(https.AccessLog().contains("/ftproot/tarnweld/version.txt"), qPrintable(https.AccessLog()));
        }
        QVERIFY2(!https.AccessLog().contains("/ftproot/tarnweld/marlowen"), qPrintable(https.AccessLog()));
        QVERIFY(!QFile::exists(program_ + "updates/marlowen"));
    }

    // Every fetch has a limit: a version.txt the listing leaves out is
    // bounded by its kind's limit (64 KiB) and one past it fails the check;
    // a version.txt edited by hand after files.txt was made arrives with
    // only a warning, bounded by the same limit rather than the listed size.
    void versionFileLimits_data()
    {
        QTest::addColumn<int>("padding");    // bytes of comment after the two lines
        QTest::addColumn<bool>("listed");    // files.txt names version.txt
        QTest::addColumn<int>("listedDiff"); // listed size less the real one
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("line");
        QTest::addRow("unlisted, past 64 KiB")
            << (1 << 20) << false << 0 << 1
            << "ERROR: The file [version.txt] is not downloaded: The server announced %1 bytes where 65536 at most "
               "are expected; at most 65536 bytes are allowed for it.";
        QTest::addRow("unlisted, within 64 KiB")
            << 1000 << false << 0 << 0 << "Update file installation completed [Result = 0]";
        QTest::addRow("listed smaller than it is")
            << 100 << true << -40 << 0 << "Warning: The file [version.txt] has %1 bytes where the listing says %2";
        QTest::addRow("listed larger than it is")
            << 100 << true << 40 << 0 << "Warning: The file [version.txt] has %1 bytes where the listing says %2";
        QTest::addRow("listed, past 64 KiB")
            << (1 << 20) << true << 0 << 1
            << "ERROR: The file [version.txt] is not downloaded: The server announced %1 bytes where 65536 at most "
               "are expected; at most 65536 bytes are allowed for it.";
    }

    void versionFileLimits()
    {
        QFETCH(int, padding);
        QFETCH(bool, listed);
        QFETCH(int, listedDiff);
        QFETCH(int, status);
        QFETCH(QString, line);
        fixtures::HttpsServer https;
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        const QByteArray versionTxt =
            "Version=" + QByteArray::number(build_) + "\r\nUpdateFileName=marlowen\r\n" + QByteArray(padding, ' ');
        serveHttps(https, "tarnweld", versionTxt, QByteArray());
        const qint64 size = versionTxt.size();
        QVERIFY(https.AddFile("ftproot/tarnweld/files.txt",
                              listing({{listed ? "version.txt" : "notes.txt", size + listedDiff}})));
        writeIni("UseHTTP=1\r\nProbeHttpServer=127.0.0.1:" + QString::number(https.Port()) + "\r\n");

        QCOMPARE(run(httpsArgs(https, https.Password())), status);
        const QString text = flat(log_);
        if (line.contains("%2"))
            line = line.arg(size).arg(size + listedDiff);
        else if (line.contains("%1"))
            line = line.arg(size);
        QVERIFY2(text.contains(line), qPrintable(line + "\n" + text.right(3000)));
        if (status == 1)
            QVERIFY(text.contains("ERROR: Unable to check for newer versions of this program"));
        QVERIFY(QFileInfo(program_ + "updates/version.txt").size() <= 64 * 1024);
    }

    // A restart script that cannot be written: the program keeps running
    // and the check fails, so the user keeps a working program.
    void unwritableRestartScriptKeepsProgram()
    {
        fixtures::HttpsServer https;
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        serveHttps(https, "tarnweld", "Version=" + QByteArray::number(build_ + 1) + "\r\nUpdateFileName=marlowen\r\n",
                   programWithBuild(build_ + 1));
        writeIni("UseHTTP=1\r\nProbeHttpServer=127.0.0.1:" + QString::number(https.Port()) + "\r\n");
        QVERIFY(QDir().mkpath(program_ + "update.sh/blocked")); // a folder where the script goes
        const QByteArray original = readFile(program_ + "marlowen");

        QCOMPARE(run(httpsArgs(https, https.Password())), 1);
        const QString text = flat(log_);
        QVERIFY2(text.contains("ERROR: Failed to create UPDATE.BAT file for restart"), qPrintable(text));
        QVERIFY(text.contains("ERROR: Unable to check for newer versions of this program"));
        QVERIFY(!text.contains("Preparing to launch"));
        QCOMPARE(readFile(program_ + "marlowen"), original);
    }

    // From a local source chosen with "Set Local Update Source", unattended
    // and with the user pressing the buttons: the restart line carries the
    // source on, and the new build installs from it.
    void localSourceHandsOver_data()
    {
        QTest::addColumn<bool>("unattended");
        QTest::addRow("unattended") << true;
        QTest::addRow("interactive") << false;
    }

    void localSourceHandsOver()
    {
        QFETCH(bool, unattended);
        const QString source = dir_->filePath("update source") + "/";
        const QByteArray newer = programWithBuild(build_ + 1, SELFUPDATE_DRIVER_EXE);
        QVERIFY(!newer.isEmpty());
        fixtures::WriteTestFile(source + "tarnweld/version.txt",
                                "Version=" + QByteArray::number(build_ + 1) + "\r\nUpdateFileName=marlowen\r\n");
        fixtures::WriteTestFile(source + "tarnweld/marlowen", newer);
        fixtures::WriteTestFile(source + "kelta32/" + Site + "/20240115 001 Base.EXE", installer("result=0\n"));
        writeIni(QString());
        QVERIFY(QFile::remove(program_ + "marlowen"));
        QVERIFY(QFile::copy(SELFUPDATE_DRIVER_EXE, program_ + "marlowen"));

        QProcessEnvironment env = environment();
        env.insert("MARLOWEN_TEST_LOCAL_ROOT", source);
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        QStringList args{"App=kelta32", "Dir=" + Site, "Ftp=updates.example", "User=someone",
                         "Pass=" + AwkwardPassword};
        if (unattended)
            args << "Unattended=TRUE";
        p.start(program_ + "marlowen", args);
        QVERIFY(p.waitForFinished(60000));
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QCOMPARE(p.exitCode(), unattended ? 4 : 0);
        QVERIFY2(waitForRestartedInstance(60000), log_.constData());

        const qsizetype restart = log_.indexOf("Performing \"restart\" sequence");
        const QString before = flat(log_.left(restart));
        const QString after = flat(log_.mid(restart));
        // The folder was chosen before the window first showed.
        QVERIFY2(flat(readFile(program_ + "TARNWELD.LOG")).contains("Local Source Directory = '" + source + "'"),
                 readFile(program_ + "TARNWELD.LOG").constData());
        QVERIFY(!before.contains("Attempting to connect to the Internet"));
        QVERIFY(before.contains("Downloading a newer version of this program"));
        QVERIFY(before.contains("Preparing to launch the new version of this program"));
        QVERIFY(!before.contains("ERROR"));
        QVERIFY2(after.contains("Restarting from local source directory"), qPrintable(after));
        QVERIFY(!after.contains("Checking for a newer version"));
        QVERIFY(!after.contains("Attempting to connect to the Internet"));
        QVERIFY(after.contains("Update file installation completed [Result = 0]"));
        QVERIFY(after.contains("No additional update files available"));
        QVERIFY(after.contains("Auto-Update utility exiting"));
        QCOMPARE(history(), QStringList{"20240115 001 Base.EXE|0"});
        QCOMPARE(readFile(program_ + "marlowen"), newer);
        QVERIFY(!QFile::exists(program_ + "update.sh"));
    }

    // With update.pub beside the program, the newer build must carry a
    // signature by that key, or the program stays as it is.
    // The signature is checked before anything of the file is read, and a
    // build signed long ago must still be newer than the running one.
    void signedNewerBuild_data()
    {
        QTest::addColumn<QString>("signing");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("step"); // the served build: the running one + step
        QTest::addColumn<QString>("line");
        const QString refused = "ERROR: The update file [marlowen] is not used: its signature check failed";
        QTest::addRow("signed") << "own key" << 4 << qint64(1) << QString();
        QTest::addRow("unsigned") << "" << 1 << qint64(1) << refused;
        QTest::addRow("signed with another key") << "other key" << 1 << qint64(1) << refused;
        QTest::addRow("unsigned, of the running build") << "" << 1 << qint64(0) << refused;
        QTest::addRow("signed, of the running build")
            << "own key" << 1 << qint64(0)
            << "ERROR: The downloaded program file carries build [" + QString::number(build_) + "]";
    }

    void signedNewerBuild()
    {
        QFETCH(QString, signing);
        QFETCH(int, status);
        QFETCH(qint64, step);
        QFETCH(QString, line);
        fixtures::HttpsServer https;
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        const QString keys = dir_->filePath("keys") + "/";
        QVERIFY(QDir().mkpath(keys));
        auto admin = [](const QStringList& args) {
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(MARLOWEN_ADMIN_EXE, args);
            return p.waitForFinished(60000) && p.exitCode() == 0;
        };
        QVERIFY(admin({"keygen", "-p", keys + "own.pub", "-s", keys + "own.key"}));
        QVERIFY(admin({"keygen", "-p", keys + "other.pub", "-s", keys + "other.key"}));
        const QByteArray newer = programWithBuild(build_ + step);
        fixtures::WriteTestFile(keys + "marlowen", newer);
        serveHttps(https, "tarnweld", "Version=" + QByteArray::number(build_ + 1) + "\r\nUpdateFileName=marlowen\r\n",
                   newer);
        if (!signing.isEmpty()) {
            QVERIFY(admin({"sign", "-s", keys + (signing == "own key" ? "own.key" : "other.key"), keys + "marlowen"}));
            QVERIFY(https.AddFile("ftproot/tarnweld/marlowen.minisig", readFile(keys + "marlowen.minisig")));
        }
        QVERIFY(QFile::copy(keys + "own.pub", program_ + "update.pub"));
        writeIni("UseHTTP=1\r\nProbeHttpServer=127.0.0.1:" + QString::number(https.Port()) + "\r\n");
        const QByteArray original = readFile(program_ + "marlowen");

        QCOMPARE(run(httpsArgs(https, https.Password())), status);
        if (status == 4) {
            QVERIFY2(waitForRestartedInstance(60000), log_.constData());
            QCOMPARE(readFile(program_ + "marlowen"), newer);
        } else {
            const QString text = flat(log_);
            QVERIFY2(text.contains(line), qPrintable(text));
            // Refused by its signature: its build number was never read.
            if (line.contains("signature"))
                QVERIFY2(!text.contains("carries build"), qPrintable(text));
            if (line.contains("signature"))
                QVERIFY(!QFile::exists(program_ + "updates/marlowen")); // never left to be used
            QVERIFY(!text.contains("Preparing to launch"));
            QCOMPARE(readFile(program_ + "marlowen"), original);
        }
    }

    // Elevated, a local source is a folder the desktop user chose, and its
    // program file may be of that user's making: it replaces root's program
    // only when update.pub verifies it. Without the key a line says why and
    // the run goes on with the current program.
    void elevatedLocalSourceNeedsTheKey_data()
    {
        QTest::addColumn<bool>("signing");
        QTest::addRow("no update.pub") << false;
        QTest::addRow("update.pub, signed build") << true;
    }

    void elevatedLocalSourceNeedsTheKey()
    {
        QFETCH(bool, signing);
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("needs root to run elevated with a throwaway desktop account");
        const QByteArray uid = makeDesktopUser();
        QVERIFY(!uid.isEmpty());
        const QString source = dir_->filePath("update source") + "/";
        const QByteArray newer = programWithBuild(build_ + 1, SELFUPDATE_DRIVER_EXE);
        QVERIFY(!newer.isEmpty());
        fixtures::WriteTestFile(source + "tarnweld/version.txt",
                                "Version=" + QByteArray::number(build_ + 1) + "\r\nUpdateFileName=marlowen\r\n");
        fixtures::WriteTestFile(source + "tarnweld/marlowen", newer);
        fixtures::WriteTestFile(source + "kelta32/" + Site + "/20240115 001 Base.EXE", installer("result=0\n"));
        if (signing) {
            const QString keys = dir_->filePath("keys") + "/";
            QVERIFY(QDir().mkpath(keys));
            auto admin = [](const QStringList& args) {
                QProcess p;
                p.setProcessChannelMode(QProcess::MergedChannels);
                p.start(MARLOWEN_ADMIN_EXE, args);
                return p.waitForFinished(60000) && p.exitCode() == 0;
            };
            QVERIFY(admin({"keygen", "-p", keys + "update.pub", "-s", keys + "secret.key"}));
            QVERIFY(admin({"sign", "-s", keys + "secret.key", source + "tarnweld/marlowen",
                           source + "kelta32/" + Site + "/20240115 001 Base.EXE"}));
            QVERIFY(QFile::copy(keys + "update.pub", program_ + "update.pub"));
        }
        writeElevatedIni(QString());
        QVERIFY(QFile::remove(program_ + "marlowen"));
        QVERIFY(QFile::copy(SELFUPDATE_DRIVER_EXE, program_ + "marlowen"));
        const QByteArray original = readFile(program_ + "marlowen");

        const int status = runElevated(uid, {"Ftp=updates.example", "User=someone", "Pass=secret"}, source);
        const QString refusal = "Warning: The newer program version is not installed: this program runs elevated for "
                                "a desktop user and takes a new build only when update.pub beside it verifies its "
                                "signature (see docs/administrators.md); the current version goes on";
        if (signing) {
            QCOMPARE(status, 4);
            QVERIFY2(waitForRestartedInstance(60000), log_.constData());
            QVERIFY(!flat(log_).contains(refusal));
            QCOMPARE(readFile(program_ + "marlowen"), newer);
            return;
        }
        const QString text = flat(log_);
        QVERIFY2(text.contains(refusal), qPrintable(text));
        QVERIFY(text.indexOf(refusal) < text.indexOf("Checking for update files")); // the run went on
        QVERIFY(!text.contains("Downloading a newer version"));
        QVERIFY(!text.contains("Preparing to launch"));
        QVERIFY(status != 4);
        QCOMPARE(readFile(program_ + "marlowen"), original);
        QVERIFY(!QFile::exists(program_ + "update.sh"));
        QVERIFY(!QFile::exists(program_ + "updates/marlowen"));
    }

    // Elevated for a desktop user, the update server is one that user names
    // on the command line (Ftp=, PortHttp=): without update.pub no build
    // from it replaces root's program. One line says why, naming the key
    // and the administrators' page, and the run goes on with the updates.
    // With the key, a signed build goes in.
    void elevatedServerNeedsTheKey_data()
    {
        QTest::addColumn<bool>("signing");
        QTest::addRow("no update.pub") << false;
        QTest::addRow("update.pub, signed build") << true;
    }

    void elevatedServerNeedsTheKey()
    {
        QFETCH(bool, signing);
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("needs root to run elevated with a throwaway desktop account");
        fixtures::HttpsServer https;
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        const QByteArray uid = makeDesktopUser();
        QVERIFY(!uid.isEmpty());
        const QByteArray newer = programWithBuild(build_ + 1);
        serveHttps(https, "tarnweld", "Version=" + QByteArray::number(build_ + 1) + "\r\nUpdateFileName=marlowen\r\n",
                   newer);
        if (signing) {
            const QString keys = dir_->filePath("keys") + "/";
            QVERIFY(QDir().mkpath(keys));
            auto admin = [](const QStringList& args) {
                QProcess p;
                p.setProcessChannelMode(QProcess::MergedChannels);
                p.start(MARLOWEN_ADMIN_EXE, args);
                return p.waitForFinished(60000) && p.exitCode() == 0;
            };
            QVERIFY(admin({"keygen", "-p", keys + "update.pub", "-s", keys + "secret.key"}));
            const QString site = https.DocumentRoot() + "/ftproot/";
            const QString update = "kelta32/" + Site + "/20240115 001 Base.EXE";
            QVERIFY(admin({"sign", "-s", keys + "secret.key", site + "tarnweld/marlowen", site + update}));
            QVERIFY(QFile::exists(site + "tarnweld/marlowen.minisig"));
            QVERIFY(QFile::exists(site + update + ".minisig"));
            QVERIFY(QFile::copy(keys + "update.pub", program_ + "update.pub"));
        }
        writeElevatedIni("UseHTTP=1\r\nProbeHttpServer=127.0.0.1:" + QString::number(https.Port()) + "\r\n");
        const QByteArray original = readFile(program_ + "marlowen");

        const int status = runElevated(uid, httpsArgs(https, https.Password()));
        const QString refusal = "Warning: The newer program version is not installed: this program runs elevated for "
                                "a desktop user and takes a new build only when update.pub beside it verifies its "
                                "signature (see docs/administrators.md); the current version goes on";
        if (signing) {
            QCOMPARE(status, 4);
            QVERIFY2(waitForRestartedInstance(60000), log_.constData());
            QVERIFY(!flat(log_).contains(refusal));
            QVERIFY(!flat(log_).contains("not signature-checked"));
            QCOMPARE(readFile(program_ + "marlowen"), newer);
            return;
        }
        const QString text = flat(log_);
        QCOMPARE(text.count(refusal), 1);
        QVERIFY2(text.indexOf(refusal) < text.indexOf("Checking for update files"), qPrintable(text)); // went on
        QVERIFY(!text.contains("Downloading a newer version"));
        QVERIFY(!text.contains("Preparing to launch"));
        QVERIFY(text.contains("Update file installation completed [Result = 0]"));
        QCOMPARE(status, 0);
        QCOMPARE(readFile(program_ + "marlowen"), original);
        QVERIFY(!QFile::exists(program_ + "update.sh"));
        QVERIFY(!QFile::exists(program_ + "updates/marlowen"));
    }

    // Over SFTP, with the awkward password set on the test account.
    void sftpHandsOverToNewerBuild()
    {
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("the SFTP server's chrooted test account needs root");
        fixtures::SshServer ssh;
        QVERIFY2(ssh.Start(), qPrintable(ssh.Error()));
        {
            QProcess chpasswd;
            chpasswd.start("/usr/sbin/chpasswd", QStringList{});
            QVERIFY(chpasswd.waitForStarted());
            chpasswd.write((ssh.User() + ":" + AwkwardPassword + "\n").toUtf8());
            chpasswd.closeWriteChannel();
            QVERIFY(chpasswd.waitForFinished());
            QCOMPARE(chpasswd.exitCode(), 0);
        }
        const QByteArray newer = programWithBuild(build_ + 1);
        QVERIFY(ssh.AddFile("tarnweld/version.txt",
                            "Version=" + QByteArray::number(build_ + 1) + "\r\nUpdateFileName=marlowen\r\n"));
        QVERIFY(ssh.AddFile("tarnweld/marlowen", newer));
        QVERIFY(ssh.AddFile("kelta32/" + Site + "/20240115 001 Base.EXE", installer("result=0\n")));
        writeIni("ProbeFtpServer=127.0.0.1:" + QString::number(ssh.Port()) + "\r\n");

        QCOMPARE(run({"Ftp=127.0.0.1", "Port=" + QString::number(ssh.Port()), "User=" + ssh.User(),
                      "Pass=" + AwkwardPassword}),
                 4);
        QVERIFY2(waitForRestartedInstance(60000), log_.constData());
        const qsizetype restart = log_.indexOf("Performing \"restart\" sequence");
        const QString before = flat(log_.left(restart));
        const QString after = flat(log_.mid(restart));
        QVERIFY2(before.contains("Preparing to launch the new version of this program"), qPrintable(before));
        QVERIFY(!before.contains("ERROR"));
        QVERIFY2(!after.contains("Checking for a newer version"), qPrintable(after));
        QVERIFY(after.contains("Update file installation completed [Result = 0]"));
        QCOMPARE(history(), QStringList{"20240115 001 Base.EXE|0"});
        QCOMPARE(readFile(program_ + "marlowen"), newer);
    }
};

QTEST_GUILESS_MAIN(TestSelfUpdate)
#include "tst_selfupdate.moc"

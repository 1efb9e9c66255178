// The road of one update, end to end: the real marlowen program, started as
// after a restart and unattended, updates a demo installation from a local
// folder, an SFTP server and an HTTPS server (real sshd and nginx on
// loopback), runs the sample installer under each update's name, and
// records the results locally and in a real PostgreSQL operations log.

#include "PgServer.h"
#include "ProgramRun.h"
#include "ServerFixtures.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

#include <signal.h>
#include <sys/stat.h>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Site = "site1";

// An update file: the sample installer reporting Result (and Error).
QByteArray installer(const QByteArray& behaviour)
{
    return fixtures::SampleInstaller(QStringLiteral(SAMPLE_INSTALLER_EXE), behaviour);
}

QByteArray notes(const QString& title)
{
    return fixtures::NotesRtf(title);
}

} // namespace

class TestUpdateSequence : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<fixtures::InstalledProgram> dir_;
    QString program_; // the program folder, with a trailing separator
    QString source_;  // a local update source's root, with a trailing separator
    QByteArray log_;
    fixtures::PgServer pg_;
    bool pgUp_ = false;

    // Runs the program; its exit status, the new part of its log in log_.
    int run(const QStringList& args)
    {
        const int status =
            dir_->Run(args + QStringList{"App=kelta32", "Dir=" + Site, "Restart=TRUE", "Unattended=TRUE"});
        log_ = dir_->Log();
        log_ = log_.mid(log_.lastIndexOf("Auto-Update utility starting"));
        return status;
    }

    bool logged(const QByteArray& line) const { return log_.contains(": " + line + "\r\n"); }

    QString flatLog() const { return fixtures::FlatLog(log_); }

    // UPDATE_HISTORY rows as "file name|code|result|status|notes bytes".
    QStringList history()
    {
        return fixtures::HistoryRows(program_, "UPDATE_RESULT_ID, UPDATE_RESULT, UPDATE_STATUS, length(RELEASE_NOTES)");
    }

    QStringList updatesFolder() const { return QDir(program_ + "updates").entryList(QDir::Files, QDir::Name); }

    void addLocalUpdate(const QString& name, const QByteArray& behaviour, bool withNotes = true)
    {
        const QString folder = source_ + "kelta32/" + Site + "/";
        fixtures::WriteTestFile(folder + name + ".EXE", installer(behaviour));
        if (withNotes)
            fixtures::WriteTestFile(folder + name + ".rtf", notes(name));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFile::exists(SAMPLE_INSTALLER_EXE));
        if (fixtures::PgServer::available() && QSqlDatabase::isDriverAvailable("QPSQL")) {
            pgUp_ = pg_.startShared("update_sequence", MARLOWEN_SOURCE_DIR "/db/remote-schema.sql");
            QVERIFY2(pgUp_, qPrintable(pg_.error));
            QVERIFY(pg_.admin("INSERT INTO kelta32.ftp_folder_list (ftp_folder_id, folder_name) VALUES (42, 'SITE1')"));
        }
    }

    void init()
    {
        dir_ = std::make_unique<fixtures::InstalledProgram>();
        QVERIFY2(dir_->Install(MARLOWEN_EXE), qPrintable(dir_->Error()));
        program_ = dir_->ProgramFolder();
        source_ = dir_->filePath("source") + "/";
        QVERIFY(dir_->WriteLocalDatabaseDefaults());
        fixtures::WriteTestFile(program_ + "TARNWELD.INI",
                                "[Identification]\r\nDisableVistaOrHigherCheck=1\r\n"
                                "WaitForDatabaseSeconds=0\r\nSubmitterNameUB92=Clinic One\r\n"
                                "IsAllowedUB92=1\r\n");
        QVERIFY(dir_->MakeHost());
        log_.clear();
    }

    void cleanup() { dir_.reset(); }

    // Three updates over two dates, installed oldest first, level by level;
    // the run ends on Success and a second run finds nothing pending.
    void localSourceInstallsInOrder()
    {
        addLocalUpdate("20240302 001 Fix", "result=6\nerror=Help file in use\n");
        addLocalUpdate("20240302 002 Fix", "result=1\n", false);
        addLocalUpdate("20240115 001 Base", "result=0\n");
        fixtures::WriteTestFile(source_ + "kelta32/" + Site + "/Readme 2024.exe", "not an update");
        fixtures::WriteTestFile(source_ + "kelta32/" + Site + "/20240115 001 Notes.txt", "not an update");

        QCOMPARE(run({"Ftp=updates.example", "Local=" + source_}), 0);
        QVERIFY2(logged("Restarting from local source directory"), log_.constData());
        QVERIFY(logged("  20240115 001 Base.EXE"));
        QVERIFY(logged("Update file installation completed [Result = 6]"));
        QVERIFY(logged("No additional update files available"));
        QVERIFY(!log_.contains("remote operations log")); // a local source has no remote record
        QVERIFY(log_.indexOf("20240115 001 Base.EXE") < log_.indexOf("20240302 001 Fix.EXE"));
        QVERIFY(log_.indexOf("20240302 001 Fix.EXE") < log_.indexOf("20240302 002 Fix.EXE"));
        QCOMPARE(history(), (QStringList{"20240115 001 Base.EXE|0|Successful||" +
                                             QString::number(notes("20240115 001 Base").size()),
                                         "20240302 001 Fix.EXE|6|Non-Fatal Error|Help file in use|" +
                                             QString::number(notes("20240302 001 Fix").size()),
                                         "20240302 002 Fix.EXE|1|Update Not Applicable||"}));
        QVERIFY(updatesFolder().contains("This Folder Is Safe To Delete.txt"));
        QVERIFY(updatesFolder().contains("20240302 002 Fix.EXE"));
        // The outcome, as the last line on standard error.
        QCOMPARE(dir_->StandardError().trimmed().split('\n').last(),
                 QByteArray("Marlowen: 3 update files installed; exit status 0: completed"));

        QCOMPARE(run({"Ftp=updates.example", "Local=" + source_}), 0);
        QVERIFY(logged("No update files available"));
        QCOMPARE(history().size(), 3);
    }

    void resultCodesThatStop_data()
    {
        QTest::addColumn<QByteArray>("behaviour");
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("name");
        QTest::addRow("fatal error") << QByteArray("result=9\n") << "9"
                                     << "Fatal Error";
        QTest::addRow("below -1") << QByteArray("result=-2\n") << "-2"
                                  << "";
        QTest::addRow("no result left") << QByteArray("write=no\n") << "-1"
                                        << "Failed To Install";
        QTest::addRow("not a number") << QByteArray("result=ok\n") << "-1"
                                      << "Failed To Install";
    }

    void resultCodesThatStop()
    {
        QFETCH(QByteArray, behaviour);
        QFETCH(QString, code);
        QFETCH(QString, name);
        addLocalUpdate("20240115 001 Base", behaviour);
        addLocalUpdate("20240116 001 Next", "result=0\n");
        QCOMPARE(run({"Ftp=updates.example", "Local=" + source_}), 1);
        QVERIFY2(logged("Update file installation completed [Result = " + code.toUtf8() + "]"), log_.constData());
        QVERIFY(!log_.contains("20240116 001 Next.EXE")); // the run stopped
        QCOMPARE(dir_->StandardError().trimmed().split('\n').last(),
                 QByteArray("Marlowen: 0 update files installed; failed file: 20240115 001 Base.EXE; exit status 1: "
                            "the run failed, see TARNWELD.LOG"));
        const QStringList rows = history();
        QCOMPARE(rows.size(), 1);
        QVERIFY2(rows[0].startsWith("20240115 001 Base.EXE|" + code + "|" + name + "|"), qPrintable(rows[0]));
    }

    // The result of the previous installer stays in TARNWELD.INI; when the
    // file cannot take this installer's "-1" first, that old "0" must not be
    // recorded for an installer that could not leave a result: the update
    // stops as failed before anything starts.
    void unwritableSettingsStopBeforeTheInstaller()
    {
        const QByteArray settings = "[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                                    "[Update Status]\r\nUpdateResult=0\r\n";
        fixtures::WriteTestFile(dir_->filePath("elsewhere/TARNWELD.INI"), settings);
        QVERIFY(QFile::remove(program_ + "TARNWELD.INI"));
        // A link is read through but never replaced: every write fails.
        QVERIFY(QFile::link(dir_->filePath("elsewhere/TARNWELD.INI"), program_ + "TARNWELD.INI"));
        const QString folder = source_ + "kelta32/" + Site + "/";
        fixtures::WriteTestFile(folder + "20240115 001 Base.EXE", "#!/bin/sh\ntouch \"$0.ran\"\n");
        const int status = run({"Ftp=updates.example", "Local=" + source_});
        QVERIFY2(status == 1, qPrintable(flatLog()));
        QVERIFY2(flatLog().contains("ERROR: Unable to record the start of update [20240115 001 Base.EXE] in [" +
                                    program_ + "TARNWELD.INI]: the update is not installed"),
                 qPrintable(flatLog()));
        QVERIFY(!log_.contains("Update file installation completed"));
        QVERIFY(!QFile::exists(program_ + "updates/20240115 001 Base.EXE.ran"));
        QVERIFY(history().isEmpty());
        QFile kept(dir_->filePath("elsewhere/TARNWELD.INI"));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), settings);
    }

    // A TARNWELD.INI that an earlier version left with the desktop user (no
    // record of a loan) is taken back at start-up with its result alone and
    // a warning naming every key left out.
    void settingsLeftWithAUserAreTakenBack()
    {
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("only root can give the settings file away");
        const QByteArray ini = QFile::encodeName(program_ + "TARNWELD.INI");
        QCOMPARE(::chown(ini.constData(), 65534, 65534), 0);
        QCOMPARE(::chmod(ini.constData(), 0666), 0);
        // DisableVistaOrHigherCheck=1 was the user's: ignored, the run is
        // elevated and, with no desktop user, finds no host folders.
        QCOMPARE(run({"Ftp=updates.example", "Local=" + source_}), 3);
        const QString whole = fixtures::FlatLog(dir_->Log()); // logged before the starting line
        QVERIFY2(whole.contains("Warning: Settings file [" + program_ +
                                "TARNWELD.INI] belonged to another user than root with no record of a loan; it was "
                                "taken back with [Update Status] alone; ignored: [Identification] "
                                "DisableVistaOrHigherCheck, [Identification] WaitForDatabaseSeconds, [Identification] "
                                "SubmitterNameUB92, [Identification] IsAllowedUB92 (the file as found is kept as [" +
                                program_ + ".TARNWELD.INI.untrusted]; see docs/administrators.md)"),
                 qPrintable(whole));
        QVERIFY(QFile::exists(program_ + ".TARNWELD.INI.untrusted"));
        struct stat info {};
        QCOMPARE(::stat(ini.constData(), &info), 0);
        QCOMPARE(info.st_uid, uid_t(0));
        QCOMPARE(info.st_mode & 07777, mode_t(0644));
        QVERIFY2(logged("Unable to locate critical directory paths"), log_.constData());
    }

    // Elevated (root, the check not disabled), the program starts only when
    // no other user can change what it trusts: else exit status 3 with a
    // line naming the path. A clean installation of the tests passes.
    void elevatedStartRefusesWhatOthersCanChange_data()
    {
        QTest::addColumn<QString>("name"); // below the installation's root
        QTest::addColumn<int>("mode");     // -1: owned by nobody instead
        QTest::addColumn<QString>("reason");
        QTest::addRow("clean") << "" << 0 << "";
        QTest::addRow("program file") << "program/marlowen" << 0775 << "is writable by group or others";
        QTest::addRow("program folder") << "program" << 0757 << "is writable by group or others";
        QTest::addRow("folder above") << "" << 0777 << "is writable by group or others";
        QTest::addRow("updates") << "program/updates" << -1 << "is owned by another user than root";
        QTest::addRow("TARNWELD.INI") << "program/TARNWELD.INI" << 0664 << "is writable by group or others";
        QTest::addRow("SECRETS.INI") << "program/SECRETS.INI" << -1 << "is owned by another user than root";
        QTest::addRow("update.pub") << "program/update.pub" << 0646 << "is writable by group or others";
        QTest::addRow("DEFAULTS.INI") << "program/DEFAULTS.INI" << -1 << "is owned by another user than root";
    }

    void elevatedStartRefusesWhatOthersCanChange()
    {
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("the elevated start is root's");
        QFETCH(QString, name);
        QFETCH(int, mode);
        QFETCH(QString, reason);
        fixtures::WriteTestFile(program_ + "TARNWELD.INI", "[Identification]\r\nWaitForDatabaseSeconds=0\r\n");
        fixtures::WriteTestFile(program_ + "SECRETS.INI", "[Database]\r\nDatabasePassword=x\r\n");
        fixtures::WriteTestFile(program_ + "update.pub", "untrusted comment: none\n");
        QVERIFY(QDir().mkpath(program_ + "updates"));
        addLocalUpdate("20240115 001 Base", "result=0\n");
        const QString path = name.isEmpty() ? dir_->path() : dir_->filePath(name);
        const QByteArray native = QFile::encodeName(path);
        if (mode > 0)
            QCOMPARE(::chmod(native.constData(), mode_t(mode)), 0);
        else if (mode < 0)
            QCOMPARE(::chown(native.constData(), 65534, 65534), 0);
        const int status = run({"Ftp=updates.example", "Local=" + source_});
        const QString whole = fixtures::FlatLog(dir_->Log());
        if (reason.isEmpty()) {
            // Past the check: with no desktop user known, the host's folders are the next step.
            QVERIFY2(!whole.contains("Refusing") && whole.contains("Unable to locate critical directory paths"),
                     qPrintable(whole));
            return;
        }
        QCOMPARE(status, 3);
        QVERIFY2(whole.contains("ERROR: Refusing to run elevated: [" + path + "] " + reason), qPrintable(whole));
        QVERIFY(!whole.contains("Installing update file"));
        QVERIFY(history().isEmpty());
    }

    // Elevated with a throwaway desktop user, the program is killed (-9) at
    // each step of an install: TARNWELD.INI stays whole, and after the next
    // run the history holds the update once, with the result its installer
    // really left.
    void killedDuringAnInstall_data()
    {
        QTest::addColumn<QByteArray>("killAfter"); // the log line after which the program is killed
        QTest::addColumn<int>("waitMs");           // and how long after it
        QTest::addColumn<int>("settleMs");         // the pause before the next run
        QTest::addRow("before the result write") << QByteArray("Downloading update file:") << 0 << 3000;
        QTest::addRow("during the installer") << QByteArray("Installing update file") << 400 << 3000;
        // The next run starts while the orphaned installer still runs: it
        // waits for it before it takes the settings file back.
        QTest::addRow("during the installer, started again at once")
            << QByteArray("Installing update file") << 400 << 0;
        QTest::addRow("after it") << QByteArray("Update file installation completed") << 0 << 3000;
    }

    void killedDuringAnInstall()
    {
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("needs root to make a throwaway desktop account");
        QFETCH(QByteArray, killAfter);
        QFETCH(int, waitMs);
        QFETCH(int, settleMs);
        const QString home = dir_->filePath("deskhome");
        const QString user = QStringLiteral("mwkill%1").arg(QRandomGenerator::global()->bounded(100000));
        QCOMPARE(QProcess::execute("useradd", {"-M", "-d", home, user}), 0);
        auto removeUser = qScopeGuard([&user] { QProcess::execute("userdel", {user}); });
        QProcess id;
        id.start("id", {"-u", user});
        QVERIFY(id.waitForFinished());
        const QByteArray uid = id.readAllStandardOutput().trimmed();
        const QString host = dir_->filePath("host") + "/";
        fixtures::WriteTestFile(
            home + "/.config/Brackwater/Kelta32.ini",
            ("[General]\r\nInstallDirectory=" + host + "Kelta/\r\nDataDirectory=" + host + "Kelta/Data/\r\n").toUtf8());
        // The host folder where the desktop user takes its lock (KTUSER.CTL).
        QCOMPARE(::chown(QFile::encodeName(host + "Kelta").constData(), uid.toUInt(), uid_t(-1)), 0);

        const QByteArray settings = "[Identification]\r\nWaitForDatabaseSeconds=0\r\nSubmitterNameUB92=Clinic One\r\n"
                                    "[Database]\r\nDatabaseUser=ops\r\n";
        fixtures::WriteTestFile(program_ + "TARNWELD.INI", settings);
        fixtures::WriteTestFile(program_ + "SECRETS.INI", "[Database]\r\nDatabasePassword=pw-kill\r\n");
        ::chmod(QFile::encodeName(program_ + "SECRETS.INI").constData(), 0600);
        addLocalUpdate("20240115 001 Base", "delay=2500\nresult=6\nerror=Help file in use\n");

        QProcessEnvironment env = dir_->Environment();
        env.insert("SUDO_UID", QString::fromUtf8(uid));
        const QStringList args{"Ftp=updates.example", "Local=" + source_, "App=kelta32",
                               "Dir=" + Site,         "Restart=TRUE",     "Unattended=TRUE"};
        QProcess p;
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(QDir::tempPath());
        p.start(dir_->Program(), args);
        QVERIFY(p.waitForStarted());
        QElapsedTimer t;
        t.start();
        while (!fixtures::FlatLog(dir_->Log()).contains(QString::fromUtf8(killAfter)) && t.elapsed() < 60000 &&
               p.state() == QProcess::Running)
            QTest::qWait(5);
        QVERIFY2(p.state() == QProcess::Running, qPrintable(fixtures::FlatLog(dir_->Log())));
        QTest::qWait(waitMs);
        ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
        QVERIFY(p.waitForFinished());

        auto whole = [&] {
            QFile f(program_ + "TARNWELD.INI");
            if (!f.open(QIODevice::ReadOnly))
                return false;
            const QByteArray text = f.readAll();
            return text.startsWith(settings.left(settings.indexOf("[Database]"))) &&
                   text.contains("DatabaseUser=ops\r\n");
        };
        QVERIFY(whole());
        const bool lent = QFile::exists(program_ + ".TARNWELD.INI.kept");
        if (waitMs > 0) // killed while the installer had the file
            QVERIFY(lent);
        const QStringList rows = history();
        QVERIFY2(rows.isEmpty() || rows.first().startsWith("20240115 001 Base.EXE|6|"), qPrintable(rows.join('\n')));
        QTest::qWait(settleMs); // an installer left behind may end meanwhile

        QProcess again;
        again.setProcessEnvironment(env);
        again.setWorkingDirectory(QDir::tempPath());
        again.start(dir_->Program(), args);
        QVERIFY(again.waitForFinished(120000));
        const QString log = fixtures::FlatLog(dir_->Log());
        QVERIFY2(again.exitCode() == 0, qPrintable(log));
        QCOMPARE(log.contains("taken back from an installer of an interrupted run"), lent);
        QVERIFY(whole());
        QVERIFY(!QFile::exists(program_ + ".TARNWELD.INI.kept"));
        struct stat info {};
        QCOMPARE(::stat(QFile::encodeName(program_ + "TARNWELD.INI").constData(), &info), 0);
        QCOMPARE(info.st_uid, uid_t(0));
        QCOMPARE(history().size(), 1);
        QVERIFY2(history().first().startsWith("20240115 001 Base.EXE|6|Non-Fatal Error|Help file in use|"),
                 qPrintable(history().first()));
    }

    // The scratch tables are not written durably: one a power loss damaged
    // is made again at start-up, and the history is left as it is.
    void damagedScratchTableIsReplaced()
    {
        addLocalUpdate("20240115 001 Base", "result=0\n");
        QCOMPARE(run({"Ftp=updates.example", "Local=" + source_}), 0);
        QCOMPARE(history().size(), 1);
        fixtures::WriteTestFile(program_ + "PATH.ADT", QByteArray("SQLite format 3") + QByteArray(4096, '\xee'));
        addLocalUpdate("20240116 001 Next", "result=0\n");
        const int status = run({"Ftp=updates.example", "Local=" + source_});
        QVERIFY2(status == 0, qPrintable(fixtures::FlatLog(dir_->Log())));
        QCOMPARE(history().size(), 2);
        QVERIFY(history().first().startsWith("20240115 001 Base.EXE|0|"));
    }

    void ignoreBeforeDateAndSequence()
    {
        addLocalUpdate("20240115 001 Base", "result=0\n");
        addLocalUpdate("20240302 001 Fix", "result=0\n");
        addLocalUpdate("20240302 002 Fix", "result=0\n");
        QCOMPARE(
            run({"Ftp=updates.example", "Local=" + source_, "IgnoreBeforeDate=20240302", "IgnoreBeforeSequence=002"}),
            0);
        QCOMPARE(history().size(), 1);
        QVERIFY(history()[0].startsWith("20240302 002 Fix.EXE|0|"));
    }

    // With update.pub beside the program every installer must be signed by
    // that key: a good signature installs; a tampered file, a missing
    // signature or another key's signature stops the run before anything is
    // started, and the file is gone from "updates".
    void signedUpdates_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addRow("signed") << "";
        QTest::addRow("tampered") << "tampered";
        QTest::addRow("missing signature") << "missing";
        QTest::addRow("another key") << "other key";
    }

    void signedUpdates()
    {
        QFETCH(QString, fault);
        auto admin = [this](const QStringList& args) {
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(MARLOWEN_ADMIN_EXE, args);
            return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        const QString keys = dir_->filePath("keys") + "/";
        QVERIFY(admin({"keygen", "-p", keys + "update.pub", "-s", keys + "secret.key"}));
        QVERIFY(admin({"keygen", "-p", keys + "other.pub", "-s", keys + "other.key"}));
        QVERIFY(QFile::copy(keys + "update.pub", program_ + "update.pub"));

        addLocalUpdate("20240115 001 Base", "result=0\n");
        const QString file = source_ + "kelta32/" + Site + "/20240115 001 Base.EXE";
        if (fault != "missing")
            QVERIFY(admin({"sign", "-s", keys + (fault == "other key" ? "other.key" : "secret.key"), file}));
        if (fault == "tampered") {
            QFile f(file);
            QVERIFY(f.open(QIODevice::Append));
            f.write("x");
        }
        const int status = run({"Ftp=updates.example", "Local=" + source_});
        if (fault.isEmpty()) {
            QCOMPARE(status, 0);
            QCOMPARE(history().size(), 1);
            QVERIFY(updatesFolder().contains("20240115 001 Base.EXE"));
            return;
        }
        QCOMPARE(status, 1);
        QVERIFY2(flatLog().contains(
                     "ERROR: The update file [20240115 001 Base.EXE] is not used: its signature check failed:"),
                 qPrintable(flatLog()));
        QVERIFY(!log_.contains("Installing update file"));
        QVERIFY(history().isEmpty());
        QVERIFY(!updatesFolder().contains("20240115 001 Base.EXE"));
        QVERIFY(!updatesFolder().contains("20240115 001 Base.EXE.minisig"));
    }

    // A signature vouches for the name it was made for: an old, correctly
    // signed installer copied with its signature under a newer update's name
    // is refused and never recorded, while the original installs.
    void replayedUnderAnotherName()
    {
        auto admin = [](const QStringList& args) {
            QProcess p;
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(MARLOWEN_ADMIN_EXE, args);
            return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        const QString keys = dir_->filePath("keys") + "/";
        QVERIFY(admin({"keygen", "-p", keys + "update.pub", "-s", keys + "secret.key"}));
        QVERIFY(QFile::copy(keys + "update.pub", program_ + "update.pub"));
        addLocalUpdate("20240115 001 Base", "result=0\n");
        const QString folder = source_ + "kelta32/" + Site + "/";
        QVERIFY(admin({"sign", "-s", keys + "secret.key", folder + "20240115 001 Base.EXE"}));
        for (const QString& suffix : {QString(), QStringLiteral(".minisig")})
            QVERIFY(
                QFile::copy(folder + "20240115 001 Base.EXE" + suffix, folder + "20991231 001 Replayed.exe" + suffix));

        QCOMPARE(run({"Ftp=updates.example", "Local=" + source_}), 1);
        QVERIFY2(
            flatLog().contains("ERROR: The update file [20991231 001 Replayed.exe] is not used: its signature check "
                               "failed: the signature was made for the file \"20240115 001 Base.EXE\", not "
                               "\"20991231 001 Replayed.exe\""),
            qPrintable(flatLog()));
        QCOMPARE(history(), QStringList{"20240115 001 Base.EXE|0|Successful||" +
                                        QString::number(notes("20240115 001 Base").size())});
        QVERIFY(!updatesFolder().contains("20991231 001 Replayed.exe"));
    }

    // Over SFTP, with the remote operations log on PostgreSQL over TLS.
    void sftpWithRemoteLog()
    {
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("the SFTP server's chrooted test account needs root");
        if (!pgUp_)
            MARLOWEN_SKIP_OR_FAIL("PostgreSQL and the Qt PostgreSQL driver are needed");
        fixtures::SshServer ssh;
        QVERIFY2(ssh.Start(), qPrintable(ssh.Error()));
        QVERIFY(ssh.AddFile("kelta32/" + Site + "/20240115 001 Base.EXE", installer("result=0\nerror=Installed\n")));
        QVERIFY(ssh.AddFile("kelta32/" + Site + "/20240115 001 Base.rtf", notes("Base")));
        QVERIFY(QFile::copy(pg_.caFile(), program_ + "qyvclcert.pem"));
        fixtures::WriteTestFile(
            program_ + "TARNWELD.INI",
            QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                           "SubmitterNameUB92=Clinic One\r\nIsAllowedUB92=1\r\nProbeFtpServer=127.0.0.1:%1\r\n"
                           "[Database]\r\nDatabase=\\\\127.0.0.1:%2\\database\\%5\\kelta32\r\n"
                           "DatabaseDomain=localhost\r\nDatabaseUser=%3\r\nDatabasePassword=%4\r\n")
                .arg(ssh.Port())
                .arg(pg_.port)
                .arg(pg_.appUser, pg_.appPassword, pg_.database)
                .toUtf8());
        pg_.admin("DELETE FROM kelta32.log");

        QCOMPARE(run({"Ftp=127.0.0.1", "Port=" + QString::number(ssh.Port()), "User=" + ssh.User(),
                      "Pass=" + ssh.Password()}),
                 0);
        QVERIFY2(logged("No additional update files available"), log_.constData());
        QVERIFY(!log_.contains(ssh.Password().toUtf8()));
        QVERIFY(!log_.contains("ERROR"));
        QCOMPARE(history(),
                 QStringList{"20240115 001 Base.EXE|0|Successful|Installed|" + QString::number(notes("Base").size())});

        QString out;
        QVERIFY(pg_.admin("SELECT ftp_folder_id, ftp_folder_name, result_id, file_name, submitter_name_ub92, "
                          "is_allowed_ub92, is_allowed_1500, result_text FROM kelta32.log",
                          pg_.database, &out));
        QCOMPARE(out,
                 "42|/kelta32/" + Site + "|0|" + program_ + "updates/20240115 001 Base.EXE|Clinic One|t|f|Installed");
    }

    // The operations database refuses the row with a text of its own: several
    // lines, a control character and the run's database password. Its reason
    // reaches the log as stamped lines without the password; nothing of it
    // goes raw to standard error.
    void refusedRemoteRowKeepsItsReason()
    {
        if (!pgUp_)
            MARLOWEN_SKIP_OR_FAIL("PostgreSQL and the Qt PostgreSQL driver are needed");
        fixtures::HttpsServer https;
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        const QString folder = "ftproot/kelta32/" + Site + "/";
        const QByteArray base = installer("result=0\n");
        QVERIFY(https.AddFile(folder + "20240115 001 Base.EXE", base));
        QVERIFY(
            https.AddFile(folder + "files.txt", "20240115 001 Base.EXE|" + QByteArray::number(base.size()) + "\r\n"));
        QVERIFY(QFile::copy(https.CaFile(), program_ + "https-ca.pem"));
        QVERIFY(QFile::copy(pg_.caFile(), program_ + "qyvclcert.pem"));
        fixtures::WriteTestFile(
            program_ + "TARNWELD.INI",
            QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                           "UseHTTP=1\r\nProbeHttpServer=127.0.0.1:%1\r\n"
                           "[Database]\r\nDatabase=\\\\127.0.0.1:%2\\database\\%5\\kelta32\r\n"
                           "DatabaseDomain=localhost\r\nDatabaseUser=%3\r\nDatabasePassword=%4\r\n")
                .arg(https.Port())
                .arg(pg_.port)
                .arg(pg_.appUser, pg_.appPassword, pg_.database)
                .toUtf8());
        QVERIFY(pg_.admin("CREATE OR REPLACE FUNCTION kelta32.refuse_row() RETURNS trigger LANGUAGE plpgsql AS $$ "
                          "BEGIN RAISE EXCEPTION E'row refused by policy\\nsecond line\\x07 with %', '" +
                          pg_.appPassword +
                          "' USING DETAIL = E'detail\\r\\nlast line'; END $$; "
                          "CREATE TRIGGER refuse_row BEFORE INSERT ON kelta32.log FOR EACH ROW "
                          "EXECUTE FUNCTION kelta32.refuse_row();"));
        auto dropTrigger = qScopeGuard([this] {
            pg_.admin("DROP TRIGGER IF EXISTS refuse_row ON kelta32.log; DROP FUNCTION IF EXISTS kelta32.refuse_row()");
        });

        QCOMPARE(run({"Ftp=127.0.0.1", "PortHttp=" + QString::number(https.Port()), "User=" + https.User(),
                      "Pass=" + https.Password()}),
                 0);
        QVERIFY(logged("ERROR: Exception updating remote operations log"));
        const QString flat = flatLog();
        QVERIFY2(flat.contains("row refused by policy"), qPrintable(flat));
        QVERIFY2(flat.contains("second line"), qPrintable(flat));
        QVERIFY2(flat.contains("last line"), qPrintable(flat));
        QVERIFY2(!log_.contains(pg_.appPassword.toUtf8()), log_.constData());
        // Every line of the log carries its stamp; no control character is left.
        static const QRegularExpression stamped("^\\S+ \\S+ [AP]M: ");
        for (const QByteArray& line : dir_->Log().split('\n')) {
            if (line.isEmpty())
                continue;
            QVERIFY2(stamped.match(QString::fromUtf8(line)).hasMatch(), line.constData());
            QVERIFY2(!line.chopped(1).contains('\x07') && !line.chopped(1).contains('\r'), line.constData());
        }
        const QByteArray errors = dir_->StandardError();
        QVERIFY2(!errors.contains("refused by policy") && !errors.contains(pg_.appPassword.toUtf8()),
                 errors.constData());
        QCOMPARE(history().size(), 1); // the local row is written all the same
    }

    // Over HTTPS: the listing comes from files.txt; a listed update that the
    // server cannot deliver fails the run with nothing left to install.
    void httpsInstallsAndFailedDownloadStops()
    {
        fixtures::HttpsServer https;
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        const QString folder = "ftproot/kelta32/" + Site + "/";
        const QByteArray base = installer("result=0\n");
        QVERIFY(https.AddFile(folder + "20240115 001 Base.EXE", base));
        QVERIFY(https.AddFile(folder + "20240115 001 Base.rtf", notes("Base")));
        QVERIFY(https.AddFile(folder + "files.txt", "20240115 001 Base.EXE|" + QByteArray::number(base.size()) +
                                                        "\r\n20240115 001 Base.rtf|" +
                                                        QByteArray::number(notes("Base").size()) +
                                                        "\r\n20240116 001 Gone.EXE|100\r\n"));
        QVERIFY(QFile::copy(https.CaFile(), program_ + "https-ca.pem"));
        fixtures::WriteTestFile(
            program_ + "TARNWELD.INI",
            QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                           "UseHTTP=1\r\nProbeHttpServer=127.0.0.1:%1\r\n[Database]\r\nDatabase=\\\\127.0.0.1:"
                           "1\\database\\x\\y\r\n"
                           "DatabaseDomain=localhost\r\n")
                .arg(https.Port())
                .toUtf8());
        QCOMPARE(run({"Ftp=127.0.0.1", "PortHttp=" + QString::number(https.Port()), "User=" + https.User(),
                      "Pass=" + https.Password()}),
                 1);
        QVERIFY2(logged("  20240115 001 Base.EXE"), log_.constData());
        QVERIFY(logged("Update file installation completed [Result = 0]"));
        // The remote database is not there: the local row is written all the same.
        QVERIFY(logged("Warning: Unable to update remote operations log."));
        QVERIFY2(flatLog().contains("ERROR: Local file [" + program_ +
                                    "updates/20240116 001 Gone.EXE] does not exist after download"),
                 qPrintable(flatLog()));
        QCOMPARE(history().size(), 1);
        QVERIFY(!updatesFolder().contains("20240116 001 Gone.EXE"));
    }

    // The program is killed (SIGKILL) while a slow installer runs, and
    // started again at once: the new run waits for that installer instead
    // of starting the same update beside it, and records the result the
    // orphan left as coming from the interrupted run.
    void killedRunLeavesNoSecondInstaller()
    {
        addLocalUpdate("20240101 001 Slow", "result=2\ndelay=4000\n");
        QProcess first;
        first.setProcessEnvironment(dir_->Environment());
        first.setProcessChannelMode(QProcess::MergedChannels);
        first.setWorkingDirectory(QDir::tempPath());
        first.start(dir_->Program(), {"Ftp=updates.example", "Local=" + source_, "App=kelta32", "Dir=" + Site,
                                      "Restart=TRUE", "Unattended=TRUE"});
        QVERIFY(first.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(dir_->Log().contains("Installing update file"), 60000);
        QTest::qWait(500); // the installer is running now
        ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
        QVERIFY(first.waitForFinished());
        QCOMPARE(first.exitStatus(), QProcess::CrashExit);
        QVERIFY(history().isEmpty());

        // The wait comes first at start-up, before the starting lines.
        const qsizetype killedRun = dir_->Log().size();
        QCOMPARE(run({"Ftp=updates.example", "Local=" + source_}), 0);
        const QString flat = fixtures::FlatLog(dir_->Log().mid(killedRun));
        QVERIFY2(flat.contains("Waiting for the installer [20240101 001 Slow.EXE] of an interrupted run to end "
                               "(process "),
                 qPrintable(flat));
        QVERIFY(flat.contains("Update file installation completed in an interrupted run: 20240101 001 Slow.EXE "
                              "[Result = 2]"));
        QVERIFY(!flat.contains("Installing update file")); // no second copy
        QVERIFY(flat.indexOf("Waiting for the installer") < flat.indexOf("Checking for update files"));
        QVERIFY(logged("No additional update files available")); // it counts as installed by this run
        QCOMPARE(history(),
                 QStringList{"20240101 001 Slow.EXE|2|||" + QString::number(notes("20240101 001 Slow").size())});
        QVERIFY(!QFile::exists(program_ + "INSTALLER.RUN"));
        // "updates" holds files of the program's own (0600), but for the
        // installer, made runnable (0755) once verified.
        for (const QFileInfo& file : QDir(program_ + "updates").entryInfoList(QDir::Files | QDir::Hidden)) {
            struct stat st {};
            QCOMPARE(::lstat(QFile::encodeName(file.filePath()).constData(), &st), 0);
            QCOMPARE(st.st_mode & 07777, file.fileName().endsWith(".EXE") ? 0755u : 0600u);
        }

        // The next run finds nothing left over.
        QCOMPARE(run({"Ftp=updates.example", "Local=" + source_}), 0);
        QVERIFY(!log_.contains("interrupted run"));
        QCOMPARE(history().size(), 1);
    }

    // The result an orphaned installer leaves is weighed as any installer's:
    // a fatal one (or none at all) stops the run that records it, with the
    // same history row and exit status, and the later update is not
    // installed; a good one counts as installed and the run goes on.
    void interruptedInstallersResultIsWeighed_data()
    {
        QTest::addColumn<QByteArray>("behaviour");
        QTest::addColumn<QString>("row"); // its history row: code|result name
        QTest::addColumn<int>("status");
        QTest::addRow("fatal error") << QByteArray("result=9\ndelay=3000\n") << "9|Fatal Error" << 1;
        QTest::addRow("no result left") << QByteArray("write=no\ndelay=3000\n") << "-1|Failed To Install" << 1;
        QTest::addRow("non-fatal error") << QByteArray("result=6\ndelay=3000\n") << "6|Non-Fatal Error" << 0;
    }

    void interruptedInstallersResultIsWeighed()
    {
        QFETCH(QByteArray, behaviour);
        QFETCH(QString, row);
        QFETCH(int, status);
        addLocalUpdate("20240101 001 Slow", behaviour, false);
        addLocalUpdate("20240102 001 Next", "result=0\n", false);
        QProcess first;
        first.setProcessEnvironment(dir_->Environment());
        first.setProcessChannelMode(QProcess::MergedChannels);
        first.setWorkingDirectory(QDir::tempPath());
        first.start(dir_->Program(), {"Ftp=updates.example", "Local=" + source_, "App=kelta32", "Dir=" + Site,
                                      "Restart=TRUE", "Unattended=TRUE"});
        QVERIFY(first.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(dir_->Log().contains("Installing update file"), 60000);
        QTest::qWait(500); // the installer is running now
        ::kill(static_cast<pid_t>(first.processId()), SIGKILL);
        QVERIFY(first.waitForFinished());

        QCOMPARE(run({"Ftp=updates.example", "Local=" + source_}), status);
        const QString flat = flatLog();
        QVERIFY2(flat.contains("Update file installation completed in an interrupted run: 20240101 001 Slow.EXE "
                               "[Result = " +
                               row.section('|', 0, 0) + "]"),
                 qPrintable(flat));
        const QStringList rows = history();
        QVERIFY2(!rows.isEmpty() && rows.first().startsWith("20240101 001 Slow.EXE|" + row + "|"),
                 qPrintable(rows.join('\n')));
        const QByteArray outcome = dir_->StandardError().trimmed().split('\n').last();
        if (status == 0) {
            QCOMPARE(rows.size(), 2);
            QVERIFY(rows[1].startsWith("20240102 001 Next.EXE|0|"));
            QCOMPARE(outcome, QByteArray("Marlowen: 2 update files installed; exit status 0: completed"));
        } else {
            QCOMPARE(rows.size(), 1);
            QVERIFY(!flat.contains("20240102 001 Next.EXE")); // the run stopped before it
            QCOMPARE(outcome, QByteArray("Marlowen: 0 update files installed; failed file: 20240101 001 Slow.EXE; "
                                         "exit status 1: the run failed, see TARNWELD.LOG"));
        }
    }
};

QTEST_GUILESS_MAIN(TestUpdateSequence)
#include "tst_updatesequence.moc"

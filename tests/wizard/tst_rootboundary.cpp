// The root boundary, end to end: the real marlowen program runs elevated
// (as root) for a throwaway desktop account, beside a hostile second local
// account. What those accounts can write (the one-copy guard's name, a
// settings file left with them, files in a folder open to them, the host's
// settings files) must never stop a run, relax a start check or choose what
// runs as root.

#include "LocalAccount.h"
#include "ProgramRun.h"
#include "ServerFixtures.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QTest>

#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString Site = "site1";

QByteArray installer(const QByteArray& behaviour)
{
    return fixtures::SampleInstaller(QStringLiteral(SAMPLE_INSTALLER_EXE), behaviour);
}

mode_t modeOf(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return mode_t(-1);
    return info.st_mode & 07777;
}

bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

} // namespace

class TestRootBoundary : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<fixtures::InstalledProgram> dir_;
    std::unique_ptr<fixtures::LocalAccount> desktop_;
    std::unique_ptr<fixtures::LocalAccount> hostile_;
    QString program_; // the program folder, with a trailing separator
    QString source_;  // the local update source, with a trailing separator
    QString deskHome_;
    QByteArray stderr_;

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = dir_->Environment();
        env.insert("SUDO_UID", QString::number(desktop_->Uid()));
        return env;
    }

    QStringList arguments(bool unattended = true) const
    {
        QStringList args{"Ftp=updates.example", "Local=" + source_, "App=kelta32", "Dir=" + Site};
        if (unattended)
            args << "Restart=TRUE"
                 << "Unattended=TRUE";
        return args;
    }

    void start(QProcess& p, const QProcessEnvironment& env, const QStringList& args) const
    {
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(QDir::tempPath());
        p.start(program_ + "marlowen", args);
    }

    // Runs the program elevated for the desktop user; its exit status (-1:
    // it crashed or did not end), its standard error in stderr_.
    int run(const QProcessEnvironment& env, const QStringList& args)
    {
        QProcess p;
        start(p, env, args);
        const bool ended = p.waitForFinished(120000);
        if (!ended) {
            p.kill();
            p.waitForFinished();
        }
        stderr_ = p.readAllStandardError();
        return ended && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    int run() { return run(environment(), arguments()); }

    QString log() const { return fixtures::FlatLog(dir_->Log()); }

    void addLocalUpdate(const QString& name, const QByteArray& behaviour)
    {
        fixtures::WriteTestFile(source_ + "kelta32/" + Site + "/" + name + ".EXE", installer(behaviour));
    }

    // Writes Data to Path as the hostile account; true when it could.
    bool hostileWrites(const QString& path, const QByteArray& data)
    {
        QProcess p;
        if (!hostile_->Start(p, "/bin/sh", {"-c", "cat > \"$0\"", path}))
            return false;
        p.write(data);
        p.closeWriteChannel();
        return p.waitForFinished(30000) && p.exitCode() == 0;
    }

    // Holds the one-copy guard's name as the hostile account until stopped.
    bool hostileHoldsTheGuard(QProcess& holder)
    {
        if (!hostile_->Start(holder, GUARD_HOLDER_EXE, {"Tarnweld"}))
            return false;
        return holder.waitForReadyRead(30000) && holder.readLine().trimmed() == "held";
    }

private slots:
    void init()
    {
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("the elevated path needs root and throwaway accounts");
        dir_ = std::make_unique<fixtures::InstalledProgram>();
        QVERIFY2(dir_->Install(MARLOWEN_EXE), qPrintable(dir_->Error()));
        program_ = dir_->ProgramFolder();
        source_ = dir_->filePath("source") + "/";
        QVERIFY(dir_->WriteLocalDatabaseDefaults());
        QVERIFY(dir_->MakeHost());
        fixtures::WriteTestFile(program_ + "TARNWELD.INI", "[Identification]\r\nWaitForDatabaseSeconds=0\r\n");
        QVERIFY(QDir().mkpath(program_ + "updates"));
        QVERIFY(setMode(program_ + "updates", 0755));

        deskHome_ = dir_->filePath("deskhome");
        desktop_ = std::make_unique<fixtures::LocalAccount>();
        QVERIFY2(desktop_->Make("mwdesk", deskHome_), qPrintable(desktop_->Error()));
        hostile_ = std::make_unique<fixtures::LocalAccount>();
        QVERIFY2(hostile_->Make("mwhost", "/nonexistent"), qPrintable(hostile_->Error()));
        const QString host = dir_->filePath("host") + "/";
        fixtures::WriteTestFile(
            deskHome_ + "/.config/Brackwater/Kelta32.ini",
            ("[General]\r\nInstallDirectory=" + host + "Kelta/\r\nDataDirectory=" + host + "Kelta/Data/\r\n").toUtf8());
        // The host's folders are its users' (KTUSER.CTL is made with their rights).
        QCOMPARE(QProcess::execute("chown", {"-R", desktop_->Name(), dir_->filePath("host"), deskHome_}), 0);
        addLocalUpdate("20240115 001 Base", "result=0\n");
        stderr_.clear();
    }

    void cleanup()
    {
        dir_.reset();
        desktop_.reset();
        hostile_.reset();
    }

    // What a local user can set up before an elevated start. Each try either
    // changes nothing (the run installs the update) or makes the start
    // refuse with status 3 and the line given; nothing the user wrote
    // switches a check off.
    void triesBeforeAStart_data()
    {
        QTest::addColumn<QString>("attempt");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("line"); // a line the log must hold
        const QString refused = "ERROR: Refusing to run elevated: [";
        const QString noHost = "Unable to locate critical directory paths";
        QTest::addRow("hostile user holds the guard's name") << "guard" << 0 << "Update file installation completed";
        QTest::addRow("sticky updates, a file planted in it")
            << "plant" << 3 << refused + "%1updates] is writable by group or others";
        QTest::addRow("sticky program folder")
            << "sticky program" << 3 << refused + "%1] is writable by group or others";
        QTest::addRow("settings left with a user, check switched off")
            << "edited settings" << 3 << refused + "%1updates] is writable by group or others";
        QTest::addRow("MARLOWEN_DEVELOPMENT=1 from the caller")
            << "development" << 3 << refused + "%1updates] is writable by group or others";
        QTest::addRow("host key a link to a file only root reads") << "key link" << 3 << noHost;
        QTest::addRow("host key a link to a device") << "key device" << 3 << noHost;
        QTest::addRow("host key over 1 MiB") << "key size" << 3 << noHost;
        QTest::addRow("host's KELTA32.INI a link to a device")
            << "host ini device" << 0 << "Update file installation completed";
    }

    void triesBeforeAStart()
    {
        QFETCH(QString, attempt);
        QFETCH(int, status);
        QFETCH(QString, line);
        QString folder = program_;
        folder.chop(1);
        if (line.contains("%1"))
            line = line.arg(attempt == "sticky program" ? folder : program_);
        QProcessEnvironment env = environment();
        QProcess holder;
        const QString key = deskHome_ + "/.config/Brackwater/Kelta32.ini";
        if (attempt == "guard") {
            QVERIFY(hostileHoldsTheGuard(holder));
        } else if (attempt == "plant") {
            QVERIFY(setMode(program_ + "updates", 01777));
            QVERIFY(hostileWrites(program_ + "updates/20240115 001 Base.EXE", "#!/bin/sh\nexit 0\n"));
        } else if (attempt == "sticky program") {
            QVERIFY(setMode(folder, 01777));
        } else if (attempt == "edited settings") {
            // An earlier hand-over left the file with the user, who switched
            // the elevated checks off in it.
            QCOMPARE(::chown(QFile::encodeName(program_ + "TARNWELD.INI").constData(), hostile_->Uid(), gid_t(-1)), 0);
            QVERIFY(hostileWrites(program_ + "TARNWELD.INI",
                                  "[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                                  "[Update Status]\r\nUpdateResult=7\r\n"));
            QVERIFY(setMode(program_ + "updates", 0777));
        } else if (attempt == "development") {
            env.insert("MARLOWEN_DEVELOPMENT", "1");
            QVERIFY(setMode(program_ + "updates", 0777));
        } else if (attempt == "key link") {
            const QString secret = dir_->filePath("root-only.ini");
            QVERIFY(QFile::rename(key, secret));
            QCOMPARE(::chown(QFile::encodeName(secret).constData(), 0, 0), 0);
            QVERIFY(setMode(secret, 0600));
            QVERIFY(QFile::link(secret, key));
        } else if (attempt == "key device") {
            QVERIFY(QFile::remove(key));
            QVERIFY(QFile::link("/dev/zero", key));
        } else if (attempt == "key size") {
            QFile f(key);
            QVERIFY(f.open(QIODevice::Append));
            f.write(";" + QByteArray(2 * 1024 * 1024, 'x') + "\r\n");
        } else if (attempt == "host ini device") {
            QVERIFY(QFile::link("/dev/zero", dir_->filePath("host/Kelta/KELTA32.INI")));
        }

        const int got = run(env, arguments());
        holder.kill();
        holder.waitForFinished();
        const QString text = log();
        QVERIFY2(got == status, qPrintable(QString::number(got) + ": " + text));
        QVERIFY2(text.contains(line), qPrintable(text));
        if (status != 0)
            QVERIFY(!text.contains("Installing update file"));
        if (attempt == "edited settings") {
            QVERIFY2(text.contains("Warning: Settings file [" + program_ +
                                   "TARNWELD.INI] belonged to another user than root with no record of a loan; it "
                                   "was taken back with [Update Status] alone; ignored: [Identification] "
                                   "DisableVistaOrHigherCheck, [Identification] WaitForDatabaseSeconds"),
                     qPrintable(text));
            struct stat info {};
            QCOMPARE(::stat(QFile::encodeName(program_ + "TARNWELD.INI").constData(), &info), 0);
            QCOMPARE(info.st_uid, uid_t(0));
            QFile ini(program_ + "TARNWELD.INI");
            QVERIFY(ini.open(QIODevice::ReadOnly));
            const QByteArray kept = ini.readAll();
            QVERIFY2(kept.contains("UpdateResult=7") && !kept.contains("DisableVistaOrHigherCheck"), kept.constData());
            QCOMPARE(modeOf(program_ + ".TARNWELD.INI.untrusted"), mode_t(0600));
        }
    }

    // A second copy while one runs (the first waits in its installer): an
    // unattended one ends with status 5 and one line on standard error and
    // logs nothing; an interactive one ends at once, silently. The hostile
    // user holding the guard's name changes neither.
    void secondCopy_data()
    {
        QTest::addColumn<bool>("hostileHolds");
        QTest::addRow("first copy alone") << false;
        QTest::addRow("hostile user holds the guard's name") << true;
    }

    void secondCopy()
    {
        QFETCH(bool, hostileHolds);
        QProcess holder;
        if (hostileHolds)
            QVERIFY(hostileHoldsTheGuard(holder));
        QVERIFY(QFile::remove(source_ + "kelta32/" + Site + "/20240115 001 Base.EXE"));
        addLocalUpdate("20240115 001 Base", "delay=6000\nresult=0\n");
        QProcess first;
        start(first, environment(), arguments());
        QVERIFY(first.waitForStarted());
        QElapsedTimer t;
        t.start();
        while (!log().contains("Installing update file") && first.state() == QProcess::Running && t.elapsed() < 60000)
            QTest::qWait(20);
        QVERIFY2(first.state() == QProcess::Running, qPrintable(log()));
        const QByteArray before = dir_->Log();

        QCOMPARE(run(environment(), arguments()), 5);
        QCOMPARE(stderr_, QByteArray("Marlowen: exit status 5: another copy of Marlowen is running; this one did "
                                     "nothing\n"));
        QCOMPARE(run(environment(), arguments(false)), 0);
        QCOMPARE(stderr_, QByteArray());
        QVERIFY(dir_->Log().startsWith(before));
        QVERIFY(!dir_->Log().mid(before.size()).contains("Auto-Update utility starting"));

        QVERIFY(first.waitForFinished(120000));
        QCOMPARE(first.exitCode(), 0);
        holder.kill();
        holder.waitForFinished();
    }

    // Started with an open umask (000), the run still makes nothing others
    // can write; what others read or run gets its mode: "updates" 0755, the
    // installer 0755, TARNWELD.LOG 0644. The installer itself runs with the
    // caller's mask.
    void modesUnderAnOpenUmask()
    {
        QVERIFY(QDir(program_ + "updates").removeRecursively());
        QProcess p;
        p.setChildProcessModifier([] { ::umask(0); });
        start(p, environment(), arguments());
        QVERIFY(p.waitForFinished(120000));
        QVERIFY2(p.exitCode() == 0, qPrintable(log()));
        QVERIFY2(log().contains("Update file installation completed [Result = 0]"), qPrintable(log()));
        QCOMPARE(modeOf(program_ + "updates"), mode_t(0755));
        QCOMPARE(modeOf(program_ + "TARNWELD.LOG"), mode_t(0644));
        const QString installed = program_ + "updates/20240115 001 Base.EXE";
        if (QFile::exists(installed))
            QCOMPARE(modeOf(installed), mode_t(0755));
        QDir folder(program_);
        for (const QFileInfo& entry :
             folder.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            QVERIFY2((modeOf(entry.filePath()) & 022) == 0, qPrintable(entry.filePath()));
        for (const QFileInfo& entry :
             QDir(program_ + "updates")
                 .entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
            QVERIFY2((modeOf(entry.filePath()) & 022) == 0, qPrintable(entry.filePath()));
    }

    // The settings file cannot be taken back from the installer (here the
    // program folder is made immutable while it runs, as a full disk would
    // refuse the new file): the run stops before the next installer, with an
    // ERROR, and reads nothing of the lent file. The next start restores the
    // file from root's kept copy and records the installer's result.
    void failedTakeBackStopsTheRun()
    {
        if (QProcess::execute("chattr", {"-i", program_}) != 0)
            MARLOWEN_SKIP_OR_FAIL("the program folder's file system takes no immutable flag");
        fixtures::WriteTestFile(program_ + "TARNWELD.INI",
                                "[Identification]\r\nWaitForDatabaseSeconds=0\r\nSubmitterNameUB92=Clinic One\r\n");
        QVERIFY(QFile::remove(source_ + "kelta32/" + Site + "/20240115 001 Base.EXE"));
        addLocalUpdate("20240115 001 Base", "delay=3000\nresult=6\nerror=Help file in use\n");
        addLocalUpdate("20240116 001 Next", "result=0\n");
        auto thaw = qScopeGuard([this] { QProcess::execute("chattr", {"-i", program_}); });

        QProcess first;
        start(first, environment(), arguments());
        QVERIFY(first.waitForStarted());
        QElapsedTimer t;
        t.start();
        auto lent = [this] {
            struct stat info {};
            return QFile::exists(program_ + ".TARNWELD.INI.kept") &&
                   ::stat(QFile::encodeName(program_ + "TARNWELD.INI").constData(), &info) == 0 &&
                   info.st_uid == desktop_->Uid();
        };
        while (!lent() && first.state() == QProcess::Running && t.elapsed() < 60000)
            QTest::qWait(10);
        QVERIFY2(lent(), qPrintable(log()));
        QCOMPARE(QProcess::execute("chattr", {"+i", program_}), 0);
        QVERIFY(first.waitForFinished(120000));
        QCOMPARE(QProcess::execute("chattr", {"-i", program_}), 0);
        QString text = log();
        QVERIFY2(first.exitCode() == 1, qPrintable(text));
        QVERIFY2(text.contains("ERROR: Unable to take back the settings file [" + program_ +
                               "TARNWELD.INI] from the installer of [20240115 001 Base.EXE]; the run stops"),
                 qPrintable(text));
        QVERIFY(!text.contains("Update file installation completed"));
        QVERIFY(!text.contains("20240116 001 Next.EXE"));
        QVERIFY(QFile::exists(program_ + ".TARNWELD.INI.kept"));

        QCOMPARE(run(), 0);
        text = log();
        QVERIFY2(text.contains("taken back from an installer of an interrupted run"), qPrintable(text));
        QVERIFY(!QFile::exists(program_ + ".TARNWELD.INI.kept"));
        QFile ini(program_ + "TARNWELD.INI");
        QVERIFY(ini.open(QIODevice::ReadOnly));
        QVERIFY(ini.readAll().contains("SubmitterNameUB92=Clinic One"));
        const QStringList rows = fixtures::HistoryRows(program_, "UPDATE_RESULT_ID");
        QCOMPARE(rows, (QStringList{"20240115 001 Base.EXE|6", "20240116 001 Next.EXE|0"}));
    }

    // SECRETS.INI readable by group or others: the access is taken away with
    // a warning, as from a TARNWELD.INI holding a secret.
    void secretsReadableByOthers()
    {
        fixtures::WriteTestFile(program_ + "SECRETS.INI", "[Database]\r\nDatabasePassword=pw-open\r\n");
        QVERIFY(setMode(program_ + "SECRETS.INI", 0644));
        QCOMPARE(run(), 0);
        QVERIFY2(log().contains("Warning: SECRETS.INI [" + program_ +
                                "SECRETS.INI] was readable by group or others; that access was removed"),
                 qPrintable(log()));
        QCOMPARE(modeOf(program_ + "SECRETS.INI"), mode_t(0600));
        QVERIFY(!dir_->Log().contains("pw-open"));
    }
};

QTEST_GUILESS_MAIN(TestRootBoundary)
#include "tst_rootboundary.moc"

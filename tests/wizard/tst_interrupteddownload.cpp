// Interrupted installer downloads of the real marlowen program, unattended,
// against the real sshd and nginx on loopback: through the relay, which cuts
// connections or paces them, a run survives two cuts, and a run killed part
// way is continued by the next one from what it held; a hostile server's
// range that does not continue the held bytes, and a full disk, fail the
// file cleanly. The installer runs once, and only when it is whole.

#include "HostileHttpsServer.h"
#include "ProgramRun.h"
#include "RelayProcess.h"
#include "ServerFixtures.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTest>

namespace {

const QString Site = "site1";
const QString Name = "20240115 001 Large.EXE";
constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 InstallerSize = 4 * MiB;

// The sample installer grown to InstallerSize with random bytes before its
// behaviour lines.
QByteArray largeInstaller()
{
    QFile f(QStringLiteral(SAMPLE_INSTALLER_EXE));
    if (!f.open(QIODevice::ReadOnly))
        return {};
    const QByteArray program = f.readAll();
    const QByteArray trailer = "\nMARLOWEN-SAMPLE-BEHAVIOUR\nresult=0\n";
    QByteArray padding(std::max<qint64>(0, InstallerSize - program.size() - trailer.size()) & ~qint64(3),
                       Qt::Uninitialized);
    QRandomGenerator(18).fillRange(reinterpret_cast<quint32*>(padding.data()), padding.size() / 4);
    return program + padding + trailer;
}

} // namespace

class TestInterruptedDownload : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<fixtures::InstalledProgram> dir_;
    std::unique_ptr<fixtures::SshServer> ssh_;
    std::unique_ptr<fixtures::HttpsServer> https_;
    QString program_;
    QByteArray installer_;
    QByteArray log_;

    // Starts the server of Kind ("sftp" or "https") with the installer
    // listed; an empty text, or why it cannot run here.
    QString serve(const QString& kind)
    {
        if (kind == "sftp") {
            if (!fixtures::IsRoot())
                return "the SFTP server's chrooted test account needs root";
            ssh_ = std::make_unique<fixtures::SshServer>();
            if (!ssh_->Start() || !ssh_->AddFile("kelta32/" + Site + "/" + Name, installer_))
                return "a test sshd is needed: " + ssh_->Error();
            return {};
        }
        https_ = std::make_unique<fixtures::HttpsServer>();
        if (!https_->Start())
            return "an HTTPS test server (nginx) is needed: " + https_->Error();
        const QString folder = "ftproot/kelta32/" + Site + "/";
        if (!https_->AddFile(folder + Name, installer_) ||
            !https_->AddFile(folder + "files.txt",
                             Name.toUtf8() + "|" + QByteArray::number(installer_.size()) + "\r\n"))
            return "cannot fill the HTTPS server";
        QFile::remove(program_ + "https-ca.pem");
        QFile::copy(https_->CaFile(), program_ + "https-ca.pem");
        return {};
    }

    int serverPort() const { return ssh_ ? ssh_->Port() : https_->Port(); }

    // The settings and arguments of a run of Kind that reaches the server
    // at Port (the relay's or the server's own); the probe goes to the
    // server directly.
    QStringList prepare(const QString& kind, int port, int probePort)
    {
        const bool http = kind != "sftp";
        fixtures::WriteTestFile(
            program_ + "TARNWELD.INI",
            QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                           "TransferStallSeconds=5\r\nUseHTTP=%1\r\n%2=127.0.0.1:%3\r\n[Database]\r\n"
                           "Database=\\\\127.0.0.1:1\\database\\x\\y\r\nDatabaseDomain=localhost\r\n")
                .arg(http ? 1 : 0)
                .arg(http ? "ProbeHttpServer" : "ProbeFtpServer")
                .arg(probePort)
                .toUtf8());
        QStringList args{"App=kelta32", "Dir=" + Site, "Restart=TRUE", "Unattended=TRUE", "Ftp=127.0.0.1"};
        if (http)
            args << "PortHttp=" + QString::number(port) << "User=" + https_->User() << "Pass=" + https_->Password();
        else
            args << "Port=" + QString::number(port) << "User=" + ssh_->User() << "Pass=" + ssh_->Password();
        return args;
    }

    int run(const QString& kind, int port, int probePort)
    {
        const int status = dir_->Run(prepare(kind, port, probePort), 120000);
        takeLog();
        return status;
    }

    // The program started in the background (for a kill), or under
    // Wrapper (a command line the program's path and arguments are added to).
    std::unique_ptr<QProcess> start(const QStringList& args, const QStringList& wrapper = {})
    {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(dir_->Environment());
        p->setWorkingDirectory(QDir::tempPath());
        p->setProcessChannelMode(QProcess::MergedChannels);
        if (wrapper.isEmpty())
            p->start(dir_->Program(), args);
        else
            p->start(wrapper.first(), wrapper.mid(1) + QStringList{dir_->Program()} + args);
        return p;
    }

    void takeLog()
    {
        log_ = dir_->Log();
        log_ = log_.mid(log_.lastIndexOf("Auto-Update utility starting"));
    }

    QString partial() const { return program_ + "updates/." + Name + ".partial"; }
    qsizetype retries() const
    {
        return fixtures::FlatLog(log_).count("Warning: The download of [" + Name + "] broke off with ");
    }
    qsizetype installs() const { return log_.count("Update file installation completed [Result = 0]"); }
    // What "updates" holds besides the program's note, hidden files too.
    QStringList updates() const
    {
        return withoutNote(QDir(program_ + "updates").entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name));
    }
    static QStringList withoutNote(QStringList names)
    {
        names.removeAll("This Folder Is Safe To Delete.txt");
        return names;
    }

    static void kinds()
    {
        QTest::addColumn<QString>("kind");
        QTest::addRow("sftp") << "sftp";
        QTest::addRow("https") << "https";
    }

private slots:
    void initTestCase()
    {
        installer_ = largeInstaller();
        QCOMPARE(installer_.size(), InstallerSize);
        // The pauses between tries, shortened for the program's runs.
        qputenv("MARLOWEN_DOWNLOAD_RETRY_MS", "50");
    }

    void init()
    {
        dir_ = std::make_unique<fixtures::InstalledProgram>();
        QVERIFY2(dir_->Install(MARLOWEN_EXE), qPrintable(dir_->Error()));
        program_ = dir_->ProgramFolder();
        QVERIFY(dir_->WriteLocalDatabaseDefaults());
        QVERIFY(dir_->MakeHost());
    }

    void cleanup()
    {
        ssh_.reset();
        https_.reset();
        dir_.reset();
    }

    void cutTwiceCompletes_data() { kinds(); }

    // The first two connections are cut part way through the installer:
    // one run, two retries, the installer whole and started once, and
    // nothing but it left in "updates".
    void cutTwiceCompletes()
    {
        QFETCH(QString, kind);
        const QString unavailable = serve(kind);
        if (!unavailable.isEmpty())
            MARLOWEN_SKIP_OR_FAIL(qPrintable(unavailable));
        fixtures::RelayProcess relay;
        QVERIFY(relay.Start(RELAY_EXE, serverPort(), {"--cut-list", "1500000,1500000", "--cut-with", "reset"}));

        QCOMPARE(run(kind, relay.Port(), serverPort()), 0);
        QCOMPARE(retries(), qsizetype(2));
        // Each try continued the last: little more than the file crossed.
        QTRY_VERIFY(relay.Opened() > 0 && relay.Ended() == relay.Opened());
        QVERIFY2(relay.BytesToClients() <= InstallerSize + MiB, qPrintable(QString::number(relay.BytesToClients())));
        QCOMPARE(installs(), qsizetype(1));
        QCOMPARE(fixtures::HistoryRows(program_, "UPDATE_RESULT").size(), 1);
        QCOMPARE(updates(), QStringList{Name});
        QFile done(program_ + "updates/" + Name);
        QVERIFY(done.open(QIODevice::ReadOnly));
        QVERIFY(done.readAll() == installer_);
    }

    void killedRunIsContinued_data() { kinds(); }

    // Killed at about 60 % of the installer, the program's next run fetches
    // only the rest: at most 45 % of the file crosses the line.
    void killedRunIsContinued()
    {
        QFETCH(QString, kind);
        const QString unavailable = serve(kind);
        if (!unavailable.isEmpty())
            MARLOWEN_SKIP_OR_FAIL(qPrintable(unavailable));
        // About 1 MB/s: the partial file grows slowly enough to watch. The
        // same relay (the same server address) carries the second run.
        fixtures::RelayProcess relay;
        QVERIFY(relay.Start(RELAY_EXE, serverPort(), {"--mbit", "8"}));
        {
            auto p = start(prepare(kind, relay.Port(), serverPort()));
            QVERIFY(p->waitForStarted());
            QElapsedTimer waited;
            waited.start();
            while (QFileInfo(partial()).size() < InstallerSize * 6 / 10 && p->state() == QProcess::Running &&
                   waited.elapsed() < 60000)
                QTest::qWait(10);
            p->kill(); // SIGKILL
            QVERIFY(p->waitForFinished());
            QVERIFY2(p->exitStatus() == QProcess::CrashExit, p->readAll().constData());
        }
        const qint64 held = QFileInfo(partial()).size();
        QVERIFY2(held >= InstallerSize * 6 / 10 && held < InstallerSize, qPrintable(QString::number(held)));
        takeLog();
        QCOMPARE(installs(), qsizetype(0));
        QTRY_VERIFY(relay.Opened() > 0 && relay.Ended() == relay.Opened());
        const qint64 before = relay.BytesToClients();
        const int openedBefore = relay.Opened();

        QCOMPARE(run(kind, relay.Port(), serverPort()), 0);
        QTRY_VERIFY(relay.Opened() > openedBefore && relay.Ended() == relay.Opened());
        const qint64 received = relay.BytesToClients() - before;
        QVERIFY2(received <= InstallerSize * 45 / 100,
                 qPrintable(QStringLiteral("%1 bytes received, %2 held before").arg(received).arg(held)));
        QCOMPARE(installs(), qsizetype(1));
        QCOMPARE(fixtures::HistoryRows(program_, "UPDATE_RESULT").size(), 1);
        QCOMPARE(updates(), QStringList{Name});
    }

    void rangeThatDoesNotContinueFails_data()
    {
        QTest::addColumn<int>("body");
        QTest::addColumn<QString>("line");
        QTest::addRow("starts elsewhere") << int(fixtures::HostileHttpsServer::Body::RangeElsewhere)
                                          << "Warning: The HTTPS request for [/ftproot/kelta32/" + Site + "/" + Name +
                                                 "] failed: the server sent the range \"bytes 1000001-";
        QTest::addRow("another total") << int(fixtures::HostileHttpsServer::Body::RangeOtherTotal)
                                       << "ERROR: The file [" + Name +
                                              "] is not downloaded: the server sent the range "
                                              "\"bytes 1000000-";
    }

    // The first answer breaks off after 1,000,000 bytes; the server answers
    // the request for the rest with a 206 that does not continue them. The
    // try fails, nothing is at the target name or kept, nothing starts.
    void rangeThatDoesNotContinueFails()
    {
        QFETCH(int, body);
        QFETCH(QString, line);
        fixtures::HttpsServer https; // its certificate and authority
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        const QString base = QFileInfo(https.CaFile()).path();
        const QString root = dir_->filePath("hostile");
        const QString folder = "/ftproot/kelta32/" + Site + "/";
        fixtures::WriteTestFile(root + folder + "files.txt",
                                Name.toUtf8() + "|" + QByteArray::number(installer_.size()) + "\r\n");
        fixtures::WriteTestFile(root + folder + Name, installer_);
        fixtures::HostileHttpsServer hostile;
        hostile.SetBody(folder + Name, static_cast<fixtures::HostileHttpsServer::Body>(body), 1000000);
        QVERIFY2(hostile.Start(base + "/server.pem", base + "/server.key", root), qPrintable(hostile.Error()));
        QVERIFY(QFile::copy(https.CaFile(), program_ + "https-ca.pem"));
        fixtures::WriteTestFile(
            program_ + "TARNWELD.INI",
            QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                           "UseHTTP=1\r\nProbeHttpServer=127.0.0.1:%1\r\n[Database]\r\n"
                           "Database=\\\\127.0.0.1:1\\database\\x\\y\r\nDatabaseDomain=localhost\r\n")
                .arg(hostile.Port())
                .toUtf8());
        const int status = dir_->Run({"App=kelta32", "Dir=" + Site, "Restart=TRUE", "Unattended=TRUE", "Ftp=127.0.0.1",
                                      "PortHttp=" + QString::number(hostile.Port()), "User=" + https.User(),
                                      "Pass=" + https.Password()});
        takeLog();
        const QString flat = fixtures::FlatLog(log_);
        QVERIFY(status != 0);
        QCOMPARE(retries(), qsizetype(1));
        QVERIFY2(flat.contains(line), qPrintable(flat));
        QCOMPARE(installs(), qsizetype(0));
        QCOMPARE(updates(), QStringList{});
        QVERIFY2(
            flat.contains("ERROR: Local file [" + program_ + "updates/" + Name + "] does not exist after download"),
            qPrintable(flat));
    }

    void fullDiskFailsAtOnce_data() { kinds(); }

    // "updates" on a 1 MiB file system of its own (in a mount namespace of
    // the program's own): the write fails, the partial file goes, and the
    // file fails without a retry.
    void fullDiskFailsAtOnce()
    {
        QFETCH(QString, kind);
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("mounting the small file system needs root");
        if (QProcess::execute("unshare", {"-m", "true"}) != 0)
            MARLOWEN_SKIP_OR_FAIL("no mount namespace can be made here (unshare -m)");
        const QString unavailable = serve(kind);
        if (!unavailable.isEmpty())
            MARLOWEN_SKIP_OR_FAIL(qPrintable(unavailable));
        const QString updatesDir = program_ + "updates";
        QVERIFY(QDir().mkpath(updatesDir));
        // Inside: the file system, the program, then what it left there.
        auto p = start(prepare(kind, serverPort(), serverPort()),
                       {"unshare", "-m", "sh", "-c",
                        "mount -t tmpfs -o size=1m,mode=0755 tmpfs '" + updatesDir +
                            "' || exit 99; \"$0\" \"$@\"; rc=$?; echo 'left in updates:'; ls -A '" + updatesDir +
                            "'; exit $rc"});
        QVERIFY(p->waitForFinished(120000));
        const QByteArray output = p->readAll();
        QVERIFY2(p->exitCode() != 99, output.constData());
        QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() != 0, output.constData());
        takeLog();
        const QString flat = fixtures::FlatLog(log_);
        QVERIFY2(flat.contains("Warning: The download of [" + Name + "] stopped: the disk is full."), qPrintable(flat));
        QCOMPARE(retries(), qsizetype(0));
        QCOMPARE(installs(), qsizetype(0));
        QVERIFY2(
            flat.contains("ERROR: Local file [" + program_ + "updates/" + Name + "] does not exist after download"),
            qPrintable(flat));
        const qsizetype left = output.indexOf("left in updates:\n");
        QVERIFY2(left >= 0, output.constData());
        QCOMPARE(withoutNote(QString::fromUtf8(output.mid(left + 17)).split('\n', Qt::SkipEmptyParts)), QStringList{});
    }
};

QTEST_GUILESS_MAIN(TestInterruptedDownload)
#include "tst_interrupteddownload.moc"

// How many connections one run makes: the real marlowen program, unattended,
// checks for a newer build of itself, then installs three updates with their
// release notes level by level, against the real sshd and nginx on loopback.
// The servers' own logs count the SSH sessions and the TLS connections: one
// per run, however many requests it makes.

#include "ProgramRun.h"
#include "ServerFixtures.h"
#include "TestSupport.h"
#include "Utilities.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

namespace {

const QString Site = "site1";
const QStringList Updates{"20240115 001 Base", "20240116 001 Fix", "20240117 001 More"};

QByteArray installer()
{
    return fixtures::SampleInstaller(QStringLiteral(SAMPLE_INSTALLER_EXE), "result=0\n");
}

QByteArray notes(const QString& title)
{
    return fixtures::NotesRtf(title);
}

} // namespace

class TestSessions : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<fixtures::InstalledProgram> dir_;
    QString program_;
    QByteArray log_;
    QByteArray version_;

    // Unattended, without Restart=TRUE: the run starts with the check for a
    // newer build of the program.
    int run(const QStringList& args)
    {
        const int status = dir_->Run(args + QStringList{"App=kelta32", "Dir=" + Site, "Unattended=TRUE"});
        log_ = dir_->Log();
        log_ = log_.mid(log_.lastIndexOf("Auto-Update utility starting"));
        return status;
    }

    void checkRun()
    {
        QVERIFY2(log_.contains("Checking for a newer version of this program"), log_.constData());
        QVERIFY2(log_.contains(": No additional update files available\r\n"), log_.constData());
        QCOMPARE(log_.count("Update file installation completed [Result = 0]"), qsizetype(Updates.size()));
        QCOMPARE(fixtures::HistoryRows(program_, "UPDATE_RESULT").size(), Updates.size());
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QFile::exists(SAMPLE_INSTALLER_EXE));
        bool ok = false;
        const qint64 build = GetBuildNumber(MARLOWEN_EXE).toLongLong(&ok);
        QVERIFY2(ok, "the program carries a build number");
        // The same build: no newer version, the run goes on to the updates.
        version_ = "Version=" + QByteArray::number(build) + "\r\nUpdateFileName=marlowen\r\n";
    }

    void init()
    {
        dir_ = std::make_unique<fixtures::InstalledProgram>();
        QVERIFY2(dir_->Install(MARLOWEN_EXE), qPrintable(dir_->Error()));
        program_ = dir_->ProgramFolder();
        QVERIFY(dir_->WriteLocalDatabaseDefaults());
        QVERIFY(dir_->MakeHost());
    }

    void cleanup() { dir_.reset(); }

    void oneSshSessionPerRun()
    {
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("the SFTP server's chrooted test account needs root");
        fixtures::SshServer ssh;
        ssh.LogSessions();
        QVERIFY2(ssh.Start(), qPrintable(ssh.Error()));
        QVERIFY(ssh.AddFile("tarnweld/version.txt", version_));
        for (const QString& name : Updates) {
            QVERIFY(ssh.AddFile("kelta32/" + Site + "/" + name + ".EXE", installer()));
            QVERIFY(ssh.AddFile("kelta32/" + Site + "/" + name + ".rtf", notes(name)));
        }
        fixtures::WriteTestFile(
            program_ + "TARNWELD.INI",
            QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                           "ProbeFtpServer=127.0.0.1:%1\r\n[Database]\r\n"
                           "Database=\\\\127.0.0.1:1\\database\\x\\y\r\nDatabaseDomain=localhost\r\n")
                .arg(ssh.Port())
                .toUtf8());
        QCOMPARE(run({"Ftp=127.0.0.1", "Port=" + QString::number(ssh.Port()), "User=" + ssh.User(),
                      "Pass=" + ssh.Password()}),
                 0);
        checkRun();
        QCOMPARE(ssh.SessionLog().count("Accepted password for " + ssh.User() + " "), 1);
        QCOMPARE(log_.count("recorded in known_hosts"), qsizetype(1));

        // A second run: a session of its own (the first one was closed on
        // the Finish page), and the known host is not recorded again.
        QCOMPARE(run({"Ftp=127.0.0.1", "Port=" + QString::number(ssh.Port()), "User=" + ssh.User(),
                      "Pass=" + ssh.Password()}),
                 0);
        QVERIFY2(log_.contains(": No update files available\r\n") ||
                     log_.contains(": No additional update files available\r\n"),
                 log_.constData());
        QCOMPARE(ssh.SessionLog().count("Accepted password for " + ssh.User() + " "), 2);
        QCOMPARE(log_.count("recorded in known_hosts"), qsizetype(0));
    }

    void oneTlsConnectionPerRun()
    {
        fixtures::HttpsServer https;
        https.LogConnections();
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        QVERIFY(https.AddFile("ftproot/tarnweld/version.txt", version_));
        QVERIFY(
            https.AddFile("ftproot/tarnweld/files.txt", "version.txt|" + QByteArray::number(version_.size()) + "\r\n"));
        QByteArray listing;
        const QByteArray exe = installer();
        for (const QString& name : Updates) {
            QVERIFY(https.AddFile("ftproot/kelta32/" + Site + "/" + name + ".EXE", exe));
            QVERIFY(https.AddFile("ftproot/kelta32/" + Site + "/" + name + ".rtf", notes(name)));
            listing += name.toUtf8() + ".EXE|" + QByteArray::number(exe.size()) + "\r\n" + name.toUtf8() + ".rtf|" +
                       QByteArray::number(notes(name).size()) + "\r\n";
        }
        QVERIFY(https.AddFile("ftproot/kelta32/" + Site + "/files.txt", listing));
        QVERIFY(QFile::copy(https.CaFile(), program_ + "https-ca.pem"));
        fixtures::WriteTestFile(
            program_ + "TARNWELD.INI",
            QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                           "UseHTTP=1\r\nProbeHttpServer=127.0.0.1:%1\r\n[Database]\r\n"
                           "Database=\\\\127.0.0.1:1\\database\\x\\y\r\nDatabaseDomain=localhost\r\n")
                .arg(https.Port())
                .toUtf8());
        QCOMPARE(run({"Ftp=127.0.0.1", "PortHttp=" + QString::number(https.Port()), "User=" + https.User(),
                      "Pass=" + https.Password()}),
                 0);
        checkRun();

        // "<connection> <request on it> <request line>" per request.
        const QStringList lines = https.AccessLog().split('\n', Qt::SkipEmptyParts);
        QSet<QString> connections;
        int exes = 0;
        for (const QString& line : lines) {
            connections << line.section(' ', 0, 0);
            if (line.contains(".EXE HTTP/1.1"))
                ++exes;
        }
        QCOMPARE(exes, Updates.size());
        // The check for a newer build, the listing at each level, the notes
        // and the installers: all over one connection.
        QVERIFY2(lines.size() >= 2 + 2 * Updates.size(), qPrintable(lines.join('\n')));
        QCOMPARE(connections.size(), 1);
        QCOMPARE(lines.last().section(' ', 1, 1).toInt(), lines.size());
        QCOMPARE(log_.count("SSL Version = "), qsizetype(1));
    }
};

QTEST_GUILESS_MAIN(TestSessions)
#include "tst_sessions.moc"

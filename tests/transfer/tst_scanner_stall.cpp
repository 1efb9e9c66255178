// The folder scanner against a server that stops sending in the middle of a
// download (its session processes frozen), over SFTP (a real sshd) and HTTPS
// (a real nginx) on loopback: the download fails once nothing has arrived
// for the stall time, and leaves no file.

#include "ServerFixtures.h"
#include "TestSupport.h"
#include "TransferTestSupport.h"

#include <QElapsedTimer>
#include <QFileInfo>

#include <signal.h>

using namespace transfertest;

class TestScannerStall : public QObject {
    Q_OBJECT

private:
    fixtures::SshServer ssh;
    fixtures::HttpsServer https;
    QString sshMissing; // why the server is not there
    QString httpsMissing;
    std::unique_ptr<ProgramFolderScope> scope;

private slots:
    void initTestCase()
    {
        // A proxy of the machine's environment must not carry loopback requests.
        qputenv("no_proxy", "127.0.0.1,localhost");
        qputenv("NO_PROXY", "127.0.0.1,localhost");
        if (ssh.Start())
            QVERIFY(ssh.AddPatternFile(QStringLiteral("/big/big.bin"), 48LL * 1048576));
        else
            sshMissing = QStringLiteral("SFTP tests need a test sshd: ") + ssh.Error();
        if (https.Start()) {
            QVERIFY(https.AddPatternFile(QStringLiteral("ftproot/big/big.bin"), 64LL * 1048576));
            QVERIFY(https.AddFile(QStringLiteral("ftproot/big/files.txt"), "big.bin|67108864\n"));
        } else {
            httpsMissing = QStringLiteral("HTTPS tests need a test nginx: ") + https.Error();
        }
    }

    void cleanupTestCase()
    {
        ssh.Stop();
        https.Stop();
    }

    void init()
    {
        scope = std::make_unique<ProgramFolderScope>();
        QVERIFY2(dm->CreationError().isEmpty(), qPrintable(dm->CreationError()));
    }

    void cleanup() { scope.reset(); }

    void frozenServerFailsAfterStallTime_data()
    {
        QTest::addColumn<int>("type");       // tFolderType
        QTest::addColumn<qint64>("maxMs");   // the failure comes within
        QTest::addColumn<int>("release");    // what ends the freeze afterwards
        QTest::addColumn<QString>("logged"); // a message the failure logs
        // The scanner leaves an SFTP download's failure for its caller to log.
        QTest::addRow("sftp") << int(ftFtp) << 15000LL << SIGKILL << QString();
        QTest::addRow("https") << int(ftHttp) << 10000LL << SIGCONT
                               << QStringLiteral("No data received from the server for 2 seconds");
    }

    void frozenServerFailsAfterStallTime()
    {
        QFETCH(int, type);
        QFETCH(qint64, maxMs);
        QFETCH(int, release);
        QFETCH(QString, logged);
        const bool sftp = tFolderType(type) == ftFtp;
        const QString missing = sftp ? sshMissing : httpsMissing;
        if (!missing.isEmpty())
            MARLOWEN_SKIP_OR_FAIL(qPrintable(missing));

        Settings.TransferStallSeconds = 2;
        auto s = MakeScanner(tFolderType(type));
        s->FtpServer = QStringLiteral("127.0.0.1");
        if (sftp) {
            s->FtpPort = ssh.Port();
            s->FtpUser = ssh.User();
            s->ftpPass = ssh.Password();
            s->Connect();
        } else {
            QFile::copy(https.CaFile(), ProgramFolder + QStringLiteral("https-ca.pem"));
            s->FtpPort = https.Port();
            s->FtpUser = https.User();
            s->ftpPass = https.Password();
            QVERIFY(s->OpenFolder(QStringLiteral("big")));
        }
        const auto signalServer = [&](int Signal) {
            if (sftp)
                ssh.SignalSessions(Signal);
            else
                https.SignalWorkers(Signal);
        };
        bool frozen = false;
        s->OnTransfer = [&](QObject*, qint32, qint64) {
            if (!frozen) {
                frozen = true;
                signalServer(SIGSTOP);
            }
        };
        QElapsedTimer t;
        t.start();
        const QString local = ProgramFolder + QStringLiteral("big.bin");
        const bool ok = s->DownloadFile(sftp ? QStringLiteral("/big/big.bin") : QStringLiteral("big.bin"), local);
        const qint64 took = t.elapsed();
        signalServer(release);
        QVERIFY(frozen);
        QVERIFY(!ok);
        QVERIFY(!QFileInfo::exists(local));
        // Not before the stall time: data stopping is what ends it.
        QVERIFY2(took >= 2000 && took < maxMs, qPrintable(QString::number(took)));
        if (!logged.isEmpty())
            QVERIFY2(LogHas(logged), qPrintable(LogText()));
    }
};

QTEST_GUILESS_MAIN(TestScannerStall)
#include "tst_scanner_stall.moc"

// The folder scanner against a server that stops sending in the middle of a
// download (its session processes frozen), over SFTP (a real sshd) and HTTPS
// (a real nginx) on loopback: the download fails once nothing has arrived
// for the stall time, and leaves no file.

#include "ServerFixtures.h"
#include "TestSupport.h"
#include "TransferTestSupport.h"
#include "os/Timing.h"

#include <QTimer>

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

    void frozenServerIsLeftAfterStallTime_data()
    {
        QTest::addColumn<int>("type");       // tFolderType
        QTest::addColumn<qint64>("maxMs");   // the failure comes within
        QTest::addColumn<int>("release");    // what ends the freeze afterwards
        QTest::addColumn<QString>("logged"); // a message the stall logs
        // A stall counts as a network failure: the next try (a new SFTP
        // session; an HTTPS request once the workers run again) brings the
        // rest.
        QTest::addRow("sftp") << int(ftFtp) << 15000LL << SIGKILL
                              << QStringLiteral("No data received from the server for 2 seconds");
        QTest::addRow("https") << int(ftHttp) << 15000LL << SIGCONT
                               << QStringLiteral("No data received from the server for 2 seconds");
    }

    void frozenServerIsLeftAfterStallTime()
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
        QElapsedTimer sinceFrozen;
        s->OnTransfer = [&](QObject*, qint32, qint64) {
            if (!frozen) {
                frozen = true;
                sinceFrozen.start();
                signalServer(SIGSTOP);
            }
        };
        // HTTPS: the workers run again during the pause before the next try
        // (the low-speed rule looks at whole spans of the stall time, so the
        // try ends between one and two of them after the freeze).
        sys::waits().downloadRetryMs = 1500;
        QTimer release1(this);
        QObject::connect(&release1, &QTimer::timeout, [&] {
            if (!sftp && frozen && sinceFrozen.elapsed() > 1000 &&
                LogHas(QStringLiteral("Warning: The download of [big.bin] broke off with"))) {
                signalServer(SIGCONT);
                release1.stop();
            }
        });
        release1.start(50);
        QElapsedTimer t;
        t.start();
        const QString local = ProgramFolder + QStringLiteral("big.bin");
        const bool ok = s->DownloadFile(sftp ? QStringLiteral("/big/big.bin") : QStringLiteral("big.bin"), local);
        const qint64 took = t.elapsed();
        signalServer(release);
        sys::waits() = sys::Waits{};
        QVERIFY(frozen);
        QVERIFY2(ok, qPrintable(LogText()));
        QCOMPARE(QFileInfo(local).size(), sftp ? 48LL * 1048576 : 64LL * 1048576);
        // Not before the stall time: data stopping is what ends the try.
        QVERIFY2(took >= 2000 && took < maxMs, qPrintable(QString::number(took)));
        QVERIFY2(LogHas(QStringLiteral("Warning: The download of [big.bin] broke off with")), qPrintable(LogText()));
        QVERIFY2(LogHas(logged), qPrintable(LogText()));
    }
};

QTEST_GUILESS_MAIN(TestScannerStall)
#include "tst_scanner_stall.moc"

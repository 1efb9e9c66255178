#include "Connectivity.h"
#include "HostAddress.h"

#include "FreePort.h"
#include "ServerFixtures.h"
#include "TestSupport.h"

#include <QTest>

class TestConnectivity : public QObject {
    Q_OBJECT

private slots:
    void probeTarget_data();
    void probeTarget();
    void probeReachesLoopbackTargets();
    void resolveHostAddress_data();
    void resolveHostAddress();
};

void TestConnectivity::probeTarget_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("defaultPort");
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("port");
    QTest::addRow("host") << "www.example.org" << 80 << "www.example.org" << 80;
    QTest::addRow("host:port") << "127.0.0.1:8021" << 21 << "127.0.0.1" << 8021;
    QTest::addRow("bad port keeps default") << "127.0.0.1:x" << 21 << "127.0.0.1" << 21;
    QTest::addRow("v6 with port") << "[::1]:8080" << 80 << "::1" << 8080;
    QTest::addRow("v6 without port") << "::1" << 80 << "::1" << 80;
}

void TestConnectivity::probeTarget()
{
    QFETCH(QString, text);
    QFETCH(int, defaultPort);
    const ProbeTarget t = ParseProbeTarget(text, defaultPort);
    QTEST(t.host, "host");
    QTEST(t.port, "port");
}

// The targets are real servers: Windows' probe asks a web server for its
// root and logs in to an FTP server (WinINet), where the POSIX probe only
// connects. nginx answers the plain request on its TLS port with an error
// page, which is an answer.
void TestConnectivity::probeReachesLoopbackTargets()
{
    // The system-state step is skipped (MARLOWEN_PROBE_TARGETS_ONLY=1 in the test environment).
    QCOMPARE(qgetenv("MARLOWEN_PROBE_TARGETS_ONLY"), QByteArray("1"));
    fixtures::HttpsServer web;
    if (!web.Start())
        MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + web.Error()));
    fixtures::FtpGreeter ftp;
    QVERIFY2(ftp.Start(), qPrintable(ftp.Error()));
    const int closedPort = fixtures::FreePort();
    QVERIFY(closedPort > 0);

    ProbeServers servers;
    servers.Http = QStringLiteral("127.0.0.1:%1").arg(web.Port());
    servers.Ftp = QStringLiteral("127.0.0.1:%1").arg(closedPort);
    QVERIFY(IsInternetReachable(true, servers));
    QVERIFY(!IsInternetReachable(false, servers));

    servers.Ftp = QStringLiteral("localhost:%1").arg(ftp.Port());
    QVERIFY(IsInternetReachable(false, servers));
#ifdef Q_OS_WIN
    QVERIFY(ftp.Logins() >= 1);
#endif
    servers.Http.clear();
    QVERIFY(!IsInternetReachable(true, servers));
}

void TestConnectivity::resolveHostAddress_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("expected");
    QTest::addRow("dotted address unchanged") << "10.20.30.40" << "10.20.30.40";
    QTest::addRow("loopback name") << "localhost" << "127.0.0.1";
    // Labels over 63 characters are refused by the resolver itself: nothing is sent.
    QTest::addRow("unresolvable gives the fallback") << QString(70, QLatin1Char('q')) + QStringLiteral(".invalid")
                                                     << "fallback.example";
    QTest::addRow("empty gives the fallback") << "" << "fallback.example";
}

void TestConnectivity::resolveHostAddress()
{
    QFETCH(QString, name);
    QTEST(ResolveHostAddress(name, QStringLiteral("fallback.example")), "expected");
}

QTEST_GUILESS_MAIN(TestConnectivity)
#include "tst_connectivity.moc"

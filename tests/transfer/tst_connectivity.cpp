#include "Connectivity.h"
#include "Settings.h"

#include <QTcpServer>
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

void TestConnectivity::probeReachesLoopbackTargets()
{
    // The system-state step is skipped (MARLOWEN_PROBE_TARGETS_ONLY=1 in the test environment).
    QCOMPARE(qgetenv("MARLOWEN_PROBE_TARGETS_ONLY"), QByteArray("1"));
    QTcpServer web;
    QVERIFY(web.listen(QHostAddress::LocalHost));
    QTcpServer closed;
    QVERIFY(closed.listen(QHostAddress::LocalHost));
    const quint16 closedPort = closed.serverPort();
    closed.close();

    Settings.ProbeHttpServer = QStringLiteral("127.0.0.1:%1").arg(web.serverPort());
    Settings.ProbeFtpServer = QStringLiteral("127.0.0.1:%1").arg(closedPort);
    QVERIFY(IsInternetReachable(true));
    QVERIFY(!IsInternetReachable(false));

    Settings.ProbeFtpServer = QStringLiteral("localhost:%1").arg(web.serverPort());
    QVERIFY(IsInternetReachable(false));
    Settings.ProbeHttpServer.clear();
    QVERIFY(!IsInternetReachable(true));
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

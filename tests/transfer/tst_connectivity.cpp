#include "Connectivity.h"
#include "HostAddress.h"

#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A TCP listener on 127.0.0.1 and a free port; closed when it goes.
class Listener {
public:
    Listener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), size) == 0 && ::listen(fd_, 4) == 0 &&
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size) == 0)
            port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(); }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

} // namespace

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
    Listener web;
    QVERIFY(web.port() > 0);
    Listener closed;
    const int closedPort = closed.port();
    QVERIFY(closedPort > 0);
    closed.close();

    ProbeServers servers;
    servers.Http = QStringLiteral("127.0.0.1:%1").arg(web.port());
    servers.Ftp = QStringLiteral("127.0.0.1:%1").arg(closedPort);
    QVERIFY(IsInternetReachable(true, servers));
    QVERIFY(!IsInternetReachable(false, servers));

    servers.Ftp = QStringLiteral("localhost:%1").arg(web.port());
    QVERIFY(IsInternetReachable(false, servers));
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

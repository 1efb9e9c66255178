// The Windows package run whole under Wine: marlowen-<version>-windows-x64.zip
// unpacked into a clean Wine prefix of its own, where an administrator would
// put it (C:\Program Files\Marlowen), with only TARNWELD.INI, the host's
// registry key and (for the last run) https-ca.pem beside it.
//
// Wine's process token is elevated, but Wine as Debian builds it keeps no
// owner or access list set on a file (the platform tests skip their access
// list cases for it): every file reads as owned by the Wine user. An
// elevated start refuses such a folder, and the first run shows that; the
// update runs then set DisableVistaOrHigherCheck=1, which also starts the
// installers with the program's own token instead of the desktop user's. The
// updates are the package's own sample installer, served by nginx on
// loopback. Nothing of the dependency prefix is on Wine's search path: the
// program finds its DLLs and plugins in its own folder or not at all.

#include "ProgramRun.h"
#include "ServerFixtures.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>

namespace {

// The connection probe of an SFTP run: Windows' probe logs in to an FTP
// server (WinINet, anonymously), where the Linux program's only connects. A
// greeter on loopback answers the login and counts the logins it saw.
class FtpGreeter final {
public:
    FtpGreeter()
    {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listener_, 4) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int client = ::accept(listener_, nullptr, nullptr);
                if (client < 0)
                    return; // the listener was shut down
                converse(client);
                ::close(client);
            }
        });
    }
    ~FtpGreeter()
    {
        ::shutdown(listener_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        ::close(listener_);
    }
    FtpGreeter(const FtpGreeter&) = delete;
    FtpGreeter& operator=(const FtpGreeter&) = delete;

    int port() const { return port_; }
    int logins() const { return logins_; }

private:
    void converse(int client)
    {
        auto say = [client](const char* text) { return ::send(client, text, std::strlen(text), MSG_NOSIGNAL) > 0; };
        if (!say("220 probe ready\r\n"))
            return;
        std::string line;
        char c = 0;
        while (::recv(client, &c, 1, 0) == 1) {
            if (c != '\n') {
                line += c;
                continue;
            }
            const std::string verb = line.substr(0, 4);
            line.clear();
            if (verb == "USER")
                say("331 password please\r\n");
            else if (verb == "PASS") {
                ++logins_;
                say("230 logged in\r\n");
            } else if (verb == "QUIT") {
                say("221 bye\r\n");
                return;
            } else
                say("200 ok\r\n");
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::atomic<int> logins_{0};
    std::thread thread_;
};

const QString Site = QStringLiteral("site1");

// The Windows name Wine gives a POSIX path (drive Z: is the root).
QString wineName(const QString& path)
{
    QString name = path;
    return QStringLiteral("Z:") + name.replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

class TestWindowsRun : public QObject {
    Q_OBJECT

private:
    QTemporaryDir dir_;
    QString wine_;
    QString wineserver_;
    QString program_; // the unpacked program folder, trailing "/"
    QProcessEnvironment env_;
    QByteArray stderr_;

    // Runs a Windows program (or a Wine tool) in the prefix; its exit status,
    // or -1 when it did not end in time.
    int wine(const QStringList& args, int timeoutMs = 180000, const QString& workingFolder = {})
    {
        QProcess p;
        p.setProcessEnvironment(env_);
        p.setStandardInputFile(QProcess::nullDevice());
        p.setStandardOutputFile(QProcess::nullDevice());
        if (!workingFolder.isEmpty())
            p.setWorkingDirectory(workingFolder);
        p.start(wine_, args);
        if (!p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished();
            return -1;
        }
        stderr_ = p.readAllStandardError();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    QString log() const { return QString::fromLatin1(readFile(program_ + "TARNWELD.LOG")); }

    // UPDATE_HISTORY rows as "file name|code|result".
    QStringList history() const
    {
        QStringList rows;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "windows-history");
            db.setDatabaseName(program_ + "UPDATE_HISTORY.ADT");
            if (db.open()) {
                QSqlQuery q(db);
                q.exec("SELECT UPDATE_FILE_NAME, UPDATE_RESULT_ID, UPDATE_RESULT FROM UPDATE_HISTORY ORDER BY ID");
                while (q.next())
                    rows << q.value(0).toString().section('\\', -1) + "|" + q.value(1).toString() + "|" +
                                q.value(2).toString();
            }
        }
        QSqlDatabase::removeDatabase("windows-history");
        return rows;
    }

private slots:
    void initTestCase()
    {
        wine_ = QStandardPaths::findExecutable("wine64", {"/usr/lib/wine"});
        if (wine_.isEmpty())
            wine_ = QStandardPaths::findExecutable("wine64");
        wineserver_ = QStandardPaths::findExecutable("wineserver", {"/usr/lib/wine"});
        if (wine_.isEmpty() || wineserver_.isEmpty())
            MARLOWEN_SKIP_OR_FAIL("Wine (wine64) is not installed");
        if (!QFile::exists(MARLOWEN_WINDOWS_ZIP))
            MARLOWEN_SKIP_OR_FAIL("the Windows package is not built (MARLOWEN_WINDOWS_PROGRAM_DIR, its package-zip target)");
        QVERIFY(dir_.isValid());
        // For a look at the prefix and the installation after a failure.
        dir_.setAutoRemove(qEnvironmentVariableIsEmpty("MARLOWEN_KEEP_TEST_DIR"));

        env_ = QProcessEnvironment::systemEnvironment();
        env_.insert("WINEPREFIX", dir_.filePath("prefix"));
        env_.insert("WINEDEBUG", "-all");
        env_.insert("WINEDLLOVERRIDES", "mscoree,mshtml=");
        // Wine's own search path only, and no Qt settings from this side.
        for (const char* name : {"WINEPATH", "QT_PLUGIN_PATH", "QT_QPA_PLATFORM_PLUGIN_PATH", "QT_QPA_PLATFORM",
                                 "OPENSSL_CONF", "OPENSSL_MODULES", "SSL_CERT_FILE", "SSL_CERT_DIR"})
            env_.remove(name);

        QCOMPARE(wine({"wineboot", "--init"}), 0);
        QCOMPARE(wine({"reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f"}), 0);

        // The host: its folders, and its key in the desktop user's hive.
        const QString host = dir_.filePath("host/Kelta") + "/";
        QVERIFY(QDir().mkpath(host + "Data"));
        const QString key = "HKCU\\Software\\Brackwater\\Kelta32\\General";
        QCOMPARE(wine({"reg", "add", key, "/v", "InstallDirectory", "/d", wineName(host), "/f"}), 0);
        QCOMPARE(wine({"reg", "add", key, "/v", "DataDirectory", "/d", wineName(host + "Data/"), "/f"}), 0);

        const QString unpacked = dir_.filePath("prefix/drive_c/Program Files/Marlowen");
        QVERIFY(QDir().mkpath(unpacked));
        QProcess unzip;
        unzip.start("unzip", {"-q", MARLOWEN_WINDOWS_ZIP, "-d", unpacked});
        QVERIFY(unzip.waitForFinished(60000) && unzip.exitCode() == 0);
        const QStringList top = QDir(unpacked).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        QCOMPARE(top.size(), 1);
        program_ = unpacked + "/" + top.first() + "/";
        QVERIFY(QFile::exists(program_ + "marlowen.exe"));
    }

    void cleanupTestCase()
    {
        if (!wineserver_.isEmpty() && dir_.isValid()) {
            QProcess stop;
            stop.setProcessEnvironment(env_);
            stop.start(wineserver_, {"-k"});
            stop.waitForFinished(30000);
        }
    }

    // Two updates over HTTPS, installed oldest first by the package's own
    // sample installer. Without https-ca.pem the test authority is no one
    // Windows trusts, and the run fails before it lists a file.
    void httpsRunInstallsInOrder()
    {
        fixtures::HttpsServer https;
        QVERIFY2(https.Start(), qPrintable(https.Error()));
        const QByteArray installer = readFile(program_ + "marlowen-sample-installer.exe");
        QVERIFY(!installer.isEmpty());
        QByteArray listing;
        for (const auto& [name, behaviour] : {std::pair<QString, QByteArray>{"20240116 001 Next.EXE", "result=6\n"},
                                              {"20240115 001 Base.EXE", "result=0\n"}}) {
            const QByteArray file = installer + "\nMARLOWEN-SAMPLE-BEHAVIOUR\n" + behaviour;
            QVERIFY(https.AddFile("ftproot/kelta32/" + Site + "/" + name, file));
            listing += name.toUtf8() + "|" + QByteArray::number(file.size()) + "\r\n";
        }
        QVERIFY(https.AddFile("ftproot/kelta32/" + Site + "/files.txt", listing));

        // The remote operations database stays on loopback, where nothing
        // answers; the run records its history locally all the same.
        const QString settings = QStringLiteral("[Identification]\r\nWaitForDatabaseSeconds=0\r\nUseHTTP=1\r\n"
                                                "ProbeHttpServer=127.0.0.1:%1\r\nSubmitterNameUB92=Clinic One\r\n"
                                                "[Database]\r\nDatabaseServer=LOCAL\r\nDatabaseDomain=localhost\r\n"
                                                "DatabaseForceIPAddress=127.0.0.1\r\n")
                                     .arg(https.Port());
        fixtures::WriteTestFile(program_ + "TARNWELD.INI", settings.toUtf8());

        const QStringList args{"App=kelta32",
                               "Dir=" + Site,
                               "Restart=TRUE",
                               "Unattended=TRUE",
                               "Ftp=127.0.0.1",
                               "PortHttp=" + QString::number(https.Port()),
                               "User=" + https.User(),
                               "Pass=" + https.Password()};
        const QStringList run = QStringList{program_ + "marlowen.exe"} + args;

        const int refused = wine(run, 180000, dir_.path());
        QVERIFY2(refused == 3, qPrintable(QString::number(refused) + "\n" + log() + "\n" + stderr_));
        const QString flat = fixtures::FlatLog(readFile(program_ + "TARNWELD.LOG"));
        QVERIFY2(flat.contains("ERROR: Refusing to run elevated: [") &&
                     flat.contains("marlowen.exe] is owned by another user than the administrators"),
                 qPrintable(flat));
        QVERIFY(!flat.contains("Auto-Update utility starting"));

        fixtures::WriteTestFile(program_ + "TARNWELD.INI",
                                settings.toUtf8().replace("[Identification]\r\n",
                                                          "[Identification]\r\nDisableVistaOrHigherCheck=1\r\n"));
        qsizetype before = log().size();
        const int untrusted = wine(run, 180000, dir_.path());
        QVERIFY2(untrusted == 1, qPrintable(QString::number(untrusted) + "\n" + log().mid(before) + "\n" + stderr_));
        QVERIFY2(!log().contains("Update file installation completed"), qPrintable(log()));
        QVERIFY(history().isEmpty());

        QVERIFY(QFile::copy(https.CaFile(), program_ + "https-ca.pem"));
        before = log().size();
        const int status = wine(run, 180000, dir_.path());
        const QString text = log().mid(before);
        if (status != 0)
            for (const QString& line : text.split("\r\n"))
                qInfo().noquote() << line;
        QVERIFY2(status == 0, qPrintable(QString::number(status) + "\n" + text + "\n" + stderr_));
        QVERIFY2(text.contains(": Update file installation completed [Result = 0]\r\n"), qPrintable(text));
        QVERIFY2(text.contains(": Update file installation completed [Result = 6]\r\n"), qPrintable(text));
        QVERIFY(text.indexOf("20240115 001 Base.EXE") < text.indexOf("20240116 001 Next.EXE"));
        QCOMPARE(history(), (QStringList{"20240115 001 Base.EXE|0|Successful", "20240116 001 Next.EXE|6|Non-Fatal Error"}));
        QVERIFY2(stderr_.contains("Marlowen: 2 update files installed; exit status 0: completed"), stderr_.constData());
        QVERIFY(QFile::exists(program_ + "updates/20240116 001 Next.EXE"));
    }

    // The same over SFTP (sshd on loopback): the session's socket waits go
    // through WSAPoll; the host key seen first is recorded in known_hosts.
    void sftpRunInstallsInOrder()
    {
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("the SFTP server's chrooted test account needs root");
        fixtures::SshServer ssh;
        QVERIFY2(ssh.Start(), qPrintable(ssh.Error()));
        const QString site = "site3";
        const QByteArray installer = readFile(program_ + "marlowen-sample-installer.exe");
        QVERIFY(ssh.AddFile("kelta32/" + site + "/20240401 001 Sftp.EXE",
                            installer + "\nMARLOWEN-SAMPLE-BEHAVIOUR\nresult=0\n"));
        QVERIFY(ssh.AddFile("kelta32/" + site + "/20240402 001 Later.EXE",
                            installer + "\nMARLOWEN-SAMPLE-BEHAVIOUR\nresult=1\n"));
        QFile::remove(program_ + "known_hosts");
        FtpGreeter probe;
        QVERIFY(probe.port() > 0);
        fixtures::WriteTestFile(program_ + "TARNWELD.INI",
                                QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\n"
                                               "WaitForDatabaseSeconds=0\r\nProbeFtpServer=127.0.0.1:%1\r\n"
                                               "[Database]\r\nDatabaseServer=LOCAL\r\nDatabaseDomain=localhost\r\n"
                                               "DatabaseForceIPAddress=127.0.0.1\r\n")
                                    .arg(probe.port())
                                    .toUtf8());
        const qsizetype before = log().size();
        const int status = wine({program_ + "marlowen.exe", "App=kelta32", "Dir=" + site, "Restart=TRUE",
                                 "Unattended=TRUE", "Ftp=127.0.0.1", "Port=" + QString::number(ssh.Port()),
                                 "User=" + ssh.User(), "Pass=" + ssh.Password()},
                                180000, dir_.path());
        const QString text = log().mid(before);
        QVERIFY2(status == 0, qPrintable(QString::number(status) + "\n" + text + "\n" + stderr_));
        QVERIFY2(text.contains(": Update file installation completed [Result = 0]\r\n"), qPrintable(text));
        QVERIFY2(text.contains(": Update file installation completed [Result = 1]\r\n"), qPrintable(text));
        QVERIFY(text.indexOf("20240401 001 Sftp.EXE") < text.indexOf("20240402 001 Later.EXE"));
        QVERIFY(!text.contains(ssh.Password()));
        const QStringList rows = history();
        QVERIFY2(rows.contains("20240401 001 Sftp.EXE|0|Successful") &&
                     rows.contains("20240402 001 Later.EXE|1|Update Not Applicable"),
                 qPrintable(rows.join('\n')));
        QVERIFY(readFile(program_ + "known_hosts").contains("127.0.0.1"));
        QVERIFY(probe.logins() >= 1);
    }

    // The server's authority in Windows' own store (the machine's trusted
    // roots) and no https-ca.pem: the run trusts the server all the same.
    void httpsTrustsTheWindowsStore()
    {
        if (!QFile::exists(TRUST_ROOT_EXE))
            MARLOWEN_SKIP_OR_FAIL("the Windows helper trust_root is not built");
        fixtures::HttpsServer https;
        QVERIFY2(https.Start(), qPrintable(https.Error()));
        const QString site = "site2";
        const QByteArray file = readFile(program_ + "marlowen-sample-installer.exe") +
                                "\nMARLOWEN-SAMPLE-BEHAVIOUR\nresult=0\n";
        QVERIFY(https.AddFile("ftproot/kelta32/" + site + "/20240301 001 Store.EXE", file));
        QVERIFY(https.AddFile("ftproot/kelta32/" + site + "/files.txt",
                              "20240301 001 Store.EXE|" + QByteArray::number(file.size()) + "\r\n"));
        QFile::remove(program_ + "https-ca.pem");
        fixtures::WriteTestFile(program_ + "TARNWELD.INI",
                                QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\n"
                                               "WaitForDatabaseSeconds=0\r\nUseHTTP=1\r\n"
                                               "ProbeHttpServer=127.0.0.1:%1\r\n[Database]\r\n"
                                               "DatabaseServer=LOCAL\r\nDatabaseDomain=localhost\r\n"
                                               "DatabaseForceIPAddress=127.0.0.1\r\n")
                                    .arg(https.Port())
                                    .toUtf8());
        const QStringList run{program_ + "marlowen.exe",
                              "App=kelta32",
                              "Dir=" + site,
                              "Restart=TRUE",
                              "Unattended=TRUE",
                              "Ftp=127.0.0.1",
                              "PortHttp=" + QString::number(https.Port()),
                              "User=" + https.User(),
                              "Pass=" + https.Password()};

        qsizetype before = log().size();
        QCOMPARE(wine(run, 180000, dir_.path()), 1); // not trusted yet
        QVERIFY(!log().mid(before).contains("20240301 001 Store.EXE"));

        QCOMPARE(wine({TRUST_ROOT_EXE, https.CaFile()}), 0);
        before = log().size();
        const int status = wine(run, 180000, dir_.path());
        const QString text = log().mid(before);
        QVERIFY2(status == 0, qPrintable(QString::number(status) + "\n" + text + "\n" + stderr_));
        QVERIFY2(text.contains(": Update file installation completed [Result = 0]\r\n"), qPrintable(text));
        QVERIFY(history().contains("20240301 001 Store.EXE|0|Successful"));
    }
};

QTEST_GUILESS_MAIN(TestWindowsRun)
#include "tst_windows_run.moc"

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
//
// The runs from a local folder, of the DOS edition and of the self-update
// each take a fresh copy of the package in the same prefix, so that every
// row of their tables starts from an installation nobody has run yet.

#include "ProgramRun.h"
#include "ServerFixtures.h"
#include "TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <functional>

namespace {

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

// The value of Key in [Section] of an INI file, as its line holds it.
QString iniValue(const QString& path, const QString& section, const QString& key)
{
    bool inSection = false;
    for (QString line : QString::fromLatin1(readFile(path)).split('\n')) {
        line = line.trimmed();
        if (line.startsWith('['))
            inSection = line.compare("[" + section + "]", Qt::CaseInsensitive) == 0;
        else if (inSection && line.section('=', 0, 0).trimmed().compare(key, Qt::CaseInsensitive) == 0)
            return line.section('=', 1);
    }
    return {};
}

// The file as a Windows program of the next build: the last field of its
// version resource (the FileVersion text, which the self-update reads, and
// the fixed file version beside it) one higher. Empty when the resource is
// not found or the higher number would not fit in place.
QByteArray nextBuild(QByteArray exe, QString* version)
{
    auto utf16 = [](const QString& text) {
        return QByteArray(reinterpret_cast<const char*>(text.utf16()), text.size() * 2);
    };
    const QByteArray key = utf16("FileVersion") + QByteArray(2, '\0');
    const qsizetype at = exe.indexOf(key);
    if (at < 0)
        return {};
    // The value follows the key's terminator, aligned to four bytes.
    qsizetype start = at + key.size();
    while (start < exe.size() && exe.at(start) == '\0')
        ++start;
    if (start % 2 != 0)
        --start;
    qsizetype end = start;
    while (end + 1 < exe.size() && (exe.at(end) != '\0' || exe.at(end + 1) != '\0'))
        end += 2;
    const QString old =
        QString::fromUtf16(reinterpret_cast<const char16_t*>(exe.constData() + start), (end - start) / 2);
    bool ok = false;
    const uint build = old.section('.', -1).toUInt(&ok);
    if (!ok || build >= 0xffff)
        return {};
    *version = old.section('.', 0, -2) + "." + QString::number(build + 1);
    if (version->size() != old.size())
        return {};
    exe.replace(start, end - start, utf16(*version));
    // VS_FIXEDFILEINFO, after the resource's key (the program's own code
    // holds its signature too): signature, structure version, then the file
    // version's high and low double words; the build is the low word of the
    // low one.
    const qsizetype resource = exe.indexOf(utf16("VS_VERSION_INFO"));
    const qsizetype fixed = resource < 0 ? -1 : exe.indexOf(QByteArray::fromHex("bd04effe"), resource);
    if (fixed < 0 || fixed + 16 > exe.size())
        return {};
    if (uint(uchar(exe.at(fixed + 12))) + 256u * uchar(exe.at(fixed + 13)) != build)
        return {};
    exe[fixed + 12] = char((build + 1) & 0xff);
    exe[fixed + 13] = char(((build + 1) >> 8) & 0xff);
    return exe;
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
    int installs_ = 0; // fresh copies of the package made so far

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

    // UPDATE_HISTORY rows as "file name|" and the given columns, "|" between.
    QStringList history(const QString& columns = "UPDATE_RESULT_ID, UPDATE_RESULT") const
    {
        QStringList rows;
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "windows-history");
            db.setDatabaseName(program_ + "UPDATE_HISTORY.ADT");
            if (db.open()) {
                QSqlQuery q(db);
                q.exec("SELECT UPDATE_FILE_NAME, " + columns + " FROM UPDATE_HISTORY ORDER BY ID");
                while (q.next()) {
                    QStringList fields{q.value(0).toString().section('\\', -1)};
                    for (int i = 1; i < q.record().count(); ++i)
                        fields << q.value(i).toString();
                    rows << fields.join('|');
                }
            }
        }
        QSqlDatabase::removeDatabase("windows-history");
        return rows;
    }

    // The Windows name of a path below the test's folder: C: for the
    // prefix's drive, Z: (the root) for anything else.
    QString windowsName(const QString& path) const
    {
        const QString driveC = dir_.filePath("prefix/drive_c");
        if (path.startsWith(driveC + "/")) {
            QString rest = path.mid(driveC.size() + 1);
            return "C:\\" + rest.replace('/', '\\');
        }
        return wineName(path);
    }

    // A fresh copy of the package in the prefix (C:\Marlowen N), which
    // becomes the program the helpers run and read; false when it cannot be
    // unpacked.
    bool installFresh()
    {
        const QString folder = dir_.filePath("prefix/drive_c/Marlowen %1").arg(++installs_);
        if (!QDir().mkpath(folder))
            return false;
        QProcess unzip;
        unzip.start("unzip", {"-q", MARLOWEN_WINDOWS_ZIP, "-d", folder});
        if (!unzip.waitForFinished(60000) || unzip.exitCode() != 0)
            return false;
        const QStringList top = QDir(folder).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        if (top.size() != 1)
            return false;
        program_ = folder + "/" + top.first() + "/";
        return QFile::exists(program_ + "marlowen.exe");
    }

    // Waits until the log holds Line after offset From, or TimeoutMs pass.
    bool waitForLog(const QString& line, qsizetype from, int timeoutMs)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < timeoutMs) {
            if (log().indexOf(line, from) >= 0)
                return true;
            QTest::qWait(250);
        }
        return log().indexOf(line, from) >= 0;
    }

    // Waits until no process of the prefix is left (wineserver -w), at most
    // TimeoutMs; false when some still ran.
    bool waitForPrefixIdle(int timeoutMs)
    {
        QProcess wait;
        wait.setProcessEnvironment(env_);
        wait.start(wineserver_, {"-w"});
        if (wait.waitForFinished(timeoutMs))
            return true;
        wait.kill();
        wait.waitForFinished();
        return false;
    }

    // The package's own publishers' tool (marlowen-admin.exe) under Wine, as
    // a publisher on Windows runs it; true when it succeeded.
    bool admin(const QStringList& args)
    {
        const int status = wine(QStringList{program_ + "marlowen-admin.exe"} + args, 120000, dir_.path());
        if (status != 0)
            qWarning().noquote() << "marlowen-admin.exe" << args.join(' ') << "ended with" << status << stderr_;
        return status == 0;
    }

    // nginx reads its password file at every request: the account gets Password.
    static bool setHttpsPassword(fixtures::HttpsServer& https, const QString& password)
    {
        QProcess hash;
        hash.start("openssl", {"passwd", "-6", "-stdin"});
        if (!hash.waitForStarted())
            return false;
        hash.write(password.toUtf8() + '\n');
        hash.closeWriteChannel();
        hash.waitForFinished();
        QFile f(QFileInfo(https.DocumentRoot()).path() + "/htpasswd");
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return false;
        f.write(https.User().toUtf8() + ':' + hash.readAllStandardOutput().trimmed() + '\n');
        return true;
    }

    // TARNWELD.INI for an HTTPS run whose probe asks the test's nginx.
    void writeHttpsSettings(int Port)
    {
        fixtures::WriteTestFile(program_ + "TARNWELD.INI",
                                QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\n"
                                               "WaitForDatabaseSeconds=0\r\nUseHTTP=1\r\n"
                                               "ProbeHttpServer=127.0.0.1:%1\r\n[Database]\r\n"
                                               "DatabaseServer=LOCAL\r\nDatabaseDomain=localhost\r\n"
                                               "DatabaseForceIPAddress=127.0.0.1\r\n")
                                    .arg(Port)
                                    .toUtf8());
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
        {
            // The desktop process wineboot started chose its driver before the
            // setting: only once the server has ended do windows get the null
            // driver (without a display, CreateWindow failed before).
            QProcess wait;
            wait.setProcessEnvironment(env_);
            wait.start(wineserver_, {"-w"});
            QVERIFY(wait.waitForFinished(60000));
        }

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
        fixtures::FtpGreeter probe;
        QVERIFY2(probe.Start(), qPrintable(probe.Error()));
        fixtures::WriteTestFile(program_ + "TARNWELD.INI",
                                QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\n"
                                               "WaitForDatabaseSeconds=0\r\nProbeFtpServer=127.0.0.1:%1\r\n"
                                               "[Database]\r\nDatabaseServer=LOCAL\r\nDatabaseDomain=localhost\r\n"
                                               "DatabaseForceIPAddress=127.0.0.1\r\n")
                                    .arg(probe.Port())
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
        QVERIFY(probe.Logins() >= 1);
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
        writeHttpsSettings(https.Port());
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

    // An unattended run from a local folder (a disc or share holding a copy
    // of the server's tree), as the restart after a local self-update starts
    // it: Restart=TRUE with Local= the root's Windows name. The package's
    // sample installers run in file-name order, each result code is read
    // back from TARNWELD.INI, and each lands in the history with its notes;
    // a fatal result ends the run there.
    void localRunInstallsInOrder_data()
    {
        QTest::addColumn<QString>("root"); // below the test's folder
        QTest::addColumn<QStringList>("updates"); // "name|behaviour lines", notes with the first
        QTest::addColumn<int>("status");
        QTest::addColumn<QStringList>("rows"); // file|code|result|error text|notes bytes
        const QString notesBytes = QString::number(fixtures::NotesRtf("Base").size());
        QTest::addRow("C: drive, folder with a blank")
            << "prefix/drive_c/Update Disc"
            << QStringList{"20240116 001 Next|result=6\nerror=Help file in use\n", "20240115 001 Base|result=0\n"}
            << 0
            << QStringList{"20240115 001 Base.EXE|0|Successful||" + notesBytes,
                           "20240116 001 Next.EXE|6|Non-Fatal Error|Help file in use|"};
        QTest::addRow("Z: drive, a fatal result ends the run")
            << "local source"
            << QStringList{"20240201 001 First|result=0\n", "20240202 001 Fatal|result=9\n",
                           "20240203 001 Never|result=0\n"}
            << 1
            << QStringList{"20240201 001 First.EXE|0|Successful||" + notesBytes, "20240202 001 Fatal.EXE|9|Fatal Error||"};
    }

    void localRunInstallsInOrder()
    {
        QFETCH(QString, root);
        QFETCH(QStringList, updates);
        QFETCH(int, status);
        QFETCH(QStringList, rows);
        QVERIFY(installFresh());
        const QString source = dir_.filePath(root) + "/";
        const QString folder = source + "kelta32/" + Site + "/";
        const QByteArray installer = readFile(program_ + "marlowen-sample-installer.exe");
        QVERIFY(!installer.isEmpty());
        QStringList names;
        for (const QString& update : updates) {
            const QString name = update.section('|', 0, 0);
            names << name + ".EXE";
            fixtures::WriteTestFile(folder + name + ".EXE",
                                    installer + "\nMARLOWEN-SAMPLE-BEHAVIOUR\n" + update.section('|', 1).toUtf8());
        }
        names.sort();
        fixtures::WriteTestFile(folder + names.first().chopped(4) + ".rtf", fixtures::NotesRtf("Base"));
        fixtures::WriteTestFile(folder + "Readme 2024.exe", "not an update");
        // The probe targets name a port where nothing listens: a local run
        // makes no probe, and the remote database stays on loopback.
        // DisableVistaOrHigherCheck=1: the elevated start would refuse the
        // folder Wine keeps no owner for, and Wine's null driver makes no
        // shell window, so there is no desktop user to start installers as.
        fixtures::WriteTestFile(program_ + "TARNWELD.INI",
                                "[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                                "ProbeHttpServer=127.0.0.1:1\r\nProbeFtpServer=127.0.0.1:1\r\n[Database]\r\n"
                                "DatabaseServer=LOCAL\r\nDatabaseDomain=localhost\r\nDatabaseForceIPAddress=127.0.0.1\r\n");

        const QString local = windowsName(dir_.filePath(root)) + "\\";
        const int ended = wine({program_ + "marlowen.exe", "App=kelta32", "Dir=" + Site, "Restart=TRUE",
                                "Unattended=TRUE", "Ftp=updates.example", "Local=" + local},
                               180000, dir_.path());
        const QString text = log();
        QVERIFY2(ended == status, qPrintable(QString::number(ended) + "\n" + text + "\n" + stderr_));
        QVERIFY2(text.contains(": Restarting from local source directory\r\n"), qPrintable(text));
        QVERIFY(!text.contains("Attempting to connect to the Internet"));
        QVERIFY(!text.contains("Checking for a newer version"));

        // Installed oldest first, each with its own result code; after a
        // fatal one nothing more.
        const QStringList installed = rows;
        qsizetype at = 0;
        for (const QString& row : installed) {
            const QString name = row.section('|', 0, 0);
            const qsizetype found = text.indexOf("  " + name + "\r\n", at);
            QVERIFY2(found >= at, qPrintable(name + "\n" + text));
            const QString result = ": Update file installation completed [Result = " + row.section('|', 1, 1) + "]";
            at = text.indexOf(result, found);
            QVERIFY2(at > found, qPrintable(result + "\n" + text));
            QVERIFY(QFile::exists(program_ + "updates/" + name));
        }
        for (const QString& name : names)
            if (!text.contains("  " + name + "\r\n"))
                QVERIFY(!QFile::exists(program_ + "updates/" + name));
        QCOMPARE(history("UPDATE_RESULT_ID, UPDATE_RESULT, UPDATE_STATUS, length(RELEASE_NOTES)"), rows);
        // The last installer's result stays where it left it.
        QCOMPARE(iniValue(program_ + "TARNWELD.INI", "Update Status", "UpdateResult"),
                 rows.last().section('|', 1, 1));
        if (status == 0) {
            QVERIFY2(text.contains(": No additional update files available\r\n"), qPrintable(text));
            QVERIFY2(stderr_.contains(QByteArray::number(rows.size()) +
                                      " update files installed; exit status 0: completed"),
                     stderr_.constData());
        } else {
            QVERIFY2(stderr_.contains("failed file: " + rows.last().section('|', 0, 0).toUtf8()),
                     stderr_.constData());
        }
    }

    // The DOS edition installs nothing: it fetches the archives newer than
    // the host's ProgramVersion and the upgrade control files into the
    // host's upgrade folder (..\upgrade beside the program's folder), from a
    // local folder, nginx or sshd, records each archive as downloaded, and
    // leaves the host its one-line TARNWELD.ERR when a run fails.
    void dosRunFillsUpgradeFolder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("folderThere"); // the edition's folder exists on the source
        QTest::addRow("local") << "local" << true;
        QTest::addRow("https") << "https" << true;
        QTest::addRow("sftp") << "sftp" << true;
        QTest::addRow("https, no such folder") << "https" << false;
    }

    void dosRunFillsUpgradeFolder()
    {
        QFETCH(QString, kind);
        QFETCH(bool, folderThere);
        if (kind == "sftp" && !fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("the SFTP server's chrooted test account needs root");
        QVERIFY(installFresh());
        const QString site = "dos" + QString::number(installs_);
        const QString upgrade = QDir::cleanPath(program_ + "../upgrade") + "/";

        fixtures::HttpsServer https;
        fixtures::SshServer ssh;
        fixtures::FtpGreeter probe;
        const QString localRoot = dir_.filePath("dos source %1").arg(installs_);
        QByteArray listing;
        std::function<bool(const QString&, const QByteArray&)> add;
        QStringList args{"App=keltados", "Dir=" + site, "Restart=TRUE", "Unattended=TRUE"};
        QString identification;
        if (kind == "local") {
            add = [&](const QString& name, const QByteArray& bytes) {
                fixtures::WriteTestFile(localRoot + "/keltados/" + site + "/" + name, bytes);
                return true;
            };
            args << "Ftp=updates.example" << "Local=" + windowsName(localRoot) + "\\";
        } else if (kind == "https") {
            QVERIFY2(https.Start(), qPrintable(https.Error()));
            add = [&](const QString& name, const QByteArray& bytes) {
                listing += name.toUtf8() + "|" + QByteArray::number(bytes.size()) + "\r\n";
                return https.AddFile("ftproot/keltados/" + site + "/" + name, bytes) &&
                       https.AddFile("ftproot/keltados/" + site + "/files.txt", listing);
            };
            args << "Ftp=127.0.0.1" << "PortHttp=" + QString::number(https.Port()) << "User=" + https.User()
                 << "Pass=" + https.Password();
            identification = QString("UseHTTP=1\r\nProbeHttpServer=127.0.0.1:%1\r\n").arg(https.Port());
            QVERIFY(QFile::copy(https.CaFile(), program_ + "https-ca.pem"));
        } else {
            QVERIFY2(ssh.Start(), qPrintable(ssh.Error()));
            add = [&](const QString& name, const QByteArray& bytes) {
                return ssh.AddFile("keltados/" + site + "/" + name, bytes);
            };
            args << "Ftp=127.0.0.1" << "Port=" + QString::number(ssh.Port()) << "User=" + ssh.User()
                 << "Pass=" + ssh.Password();
            QVERIFY2(probe.Start(), qPrintable(probe.Error()));
            identification = QString("ProbeFtpServer=127.0.0.1:%1\r\n").arg(probe.Port());
        }
        fixtures::WriteTestFile(program_ + "TARNWELD.INI",
                                ("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                                 "ProgramVersion=512_03\r\n" +
                                 identification +
                                 "[Database]\r\nDatabaseServer=LOCAL\r\nDatabaseDomain=localhost\r\n"
                                 "DatabaseForceIPAddress=127.0.0.1\r\n")
                                    .toUtf8());

        const QMap<QString, QByteArray> fetched{
            {"512_04.ZIP", "patch four"}, {"513_00.zip", "next version"}, {"UPIT.BAT", "@echo upit\r\n"}};
        if (folderThere) {
            for (auto it = fetched.begin(); it != fetched.end(); ++it)
                QVERIFY(add(it.key(), it.value()));
            QVERIFY(add("512_04.rtf", fixtures::NotesRtf("Patch four")));
            for (const char* name : {"512_03.ZIP", "511_99.ZIP", "5A2_04.ZIP", "512_05X.ZIP", "README.TXT"})
                QVERIFY(add(name, "not fetched"));
        }
        // What an earlier run left: a control file the server no longer
        // holds, an older copy of an archive, and an old error file.
        fixtures::WriteTestFile(upgrade + "UPGRADE.CTL", "stale");
        fixtures::WriteTestFile(upgrade + "512_04.ZIP", "an older copy");
        fixtures::WriteTestFile(upgrade + "TARNWELD.ERR", "an old error\r\n");

        const int status = wine(QStringList{program_ + "marlowen.exe"} + args, 180000, dir_.path());
        const QString text = log();
        QStringList present = QDir(upgrade).entryList(QDir::Files, QDir::Name);
        if (!folderThere) {
            QVERIFY2(status == 1, qPrintable(QString::number(status) + "\n" + text + "\n" + stderr_));
            const QByteArray error = readFile(upgrade + "TARNWELD.ERR");
            QVERIFY2(error.startsWith("Unable to access the FTP folder [//keltados/" + site.toUtf8() + "]. ") &&
                         error.endsWith("\r\n") && error.count('\n') == 1,
                     error.constData());
            QVERIFY(fixtures::FlatLog(log().toLatin1()).contains("ERROR: " + QString::fromLatin1(error.trimmed())));
            QCOMPARE(history(), QStringList());
            // The run ended before the control files' step: nothing was
            // fetched, and nothing of the earlier run was removed.
            QCOMPARE(present, (QStringList{"512_04.ZIP", "TARNWELD.ERR", "UPGRADE.CTL"}));
            QCOMPARE(readFile(upgrade + "512_04.ZIP"), QByteArray("an older copy"));
            return;
        }
        QVERIFY2(status == 0, qPrintable(QString::number(status) + "\n" + text + "\n" + stderr_));
        QVERIFY2(!text.contains("ERROR"), qPrintable(text));
        QVERIFY(!QFile::exists(upgrade + "TARNWELD.ERR"));
        QStringList expected = fetched.keys();
        expected.sort();
        QCOMPARE(present, expected);
        for (auto it = fetched.begin(); it != fetched.end(); ++it)
            QCOMPARE(readFile(upgrade + it.key()), it.value());
        // Through "updates", which keeps only its note and the release notes.
        QCOMPARE(QDir(program_ + "updates").entryList(QDir::Files, QDir::Name),
                 (QStringList{"512_04.rtf", "This Folder Is Safe To Delete.txt"}));
        // The control file first, then the archives in name order.
        const qsizetype control = text.indexOf("Downloading update file: UPIT.BAT");
        QVERIFY2(control >= 0, qPrintable(text));
        QVERIFY(control < text.indexOf("Downloading update file: 512_04.ZIP"));
        QVERIFY(text.indexOf("Downloading update file: 512_04.ZIP") <
                text.indexOf("Downloading update file: 513_00.zip"));
        QVERIFY(!text.contains("not fetched"));
        const QString done = "|0|Successful|Update file successfully downloaded|";
        QCOMPARE(history("UPDATE_RESULT_ID, UPDATE_RESULT, UPDATE_STATUS, length(RELEASE_NOTES)"),
                 (QStringList{"512_04.ZIP" + done + QString::number(fixtures::NotesRtf("Patch four").size()),
                              "513_00.zip" + done}));
    }

    // The self-update under Wine: nginx serves a newer build of the
    // package's marlowen.exe (its version resource one build higher), the
    // program fetches it, writes UPDATE.BAT, starts it hidden and ends with
    // status 4; the script replaces the program file once it is free and
    // starts the new build with Restart=TRUE and the first process's
    // arguments (a password with blanks, "%", "&", "^" and a comma among
    // them, which nginx must accept), and the new build installs the update.
    //
    // A shell window stands in for the desktop (window_owner "Progman"), so
    // the elevated program knows there is a desktop user and takes a new
    // build only when update.pub beside it verifies its signature; the
    // publisher signs it with the package's marlowen-admin.exe. Without the
    // key the current program goes on and installs the update itself.
    // DisableVistaOrHigherCheck=1 stays set: Wine keeps no owner on files,
    // so the elevated start would refuse its folder (see above), and the
    // installers run with the program's own token.
    void selfUpdateHandsOver_data()
    {
        QTest::addColumn<bool>("signing");
        QTest::addRow("signed build, update.pub") << true;
        QTest::addRow("no update.pub") << false;
    }

    void selfUpdateHandsOver()
    {
        QFETCH(bool, signing);
        if (!QFile::exists(WINDOW_OWNER_EXE))
            MARLOWEN_SKIP_OR_FAIL("the Windows helper window_owner is not built");
        QVERIFY(installFresh());
        const QString site = "self" + QString::number(installs_);
        // No double quote: the host's command line drops quote characters,
        // so no argument of the first process can hold one.
        const QString password = "pa ss%PATH%,x'y &z^";
        fixtures::HttpsServer https;
        QVERIFY2(https.Start(), qPrintable(https.Error()));
        QVERIFY(setHttpsPassword(https, password));

        const QByteArray current = readFile(program_ + "marlowen.exe");
        QString version;
        const QByteArray newer = nextBuild(current, &version);
        QVERIFY2(!newer.isEmpty(), "no version resource to raise in marlowen.exe");
        const QString keys = dir_.filePath("keys %1").arg(installs_) + "/";
        QVERIFY(QDir().mkpath(keys));
        fixtures::WriteTestFile(keys + "marlowen.exe", newer);
        QByteArray selfListing = "marlowen.exe|" + QByteArray::number(newer.size()) + "\r\n";
        if (signing) {
            QVERIFY(admin({"keygen", "-p", wineName(keys + "update.pub"), "-s", wineName(keys + "secret.key")}));
            QVERIFY(admin({"sign", "-s", wineName(keys + "secret.key"), wineName(keys + "marlowen.exe")}));
            const QByteArray signature = readFile(keys + "marlowen.exe.minisig");
            QVERIFY(!signature.isEmpty());
            QVERIFY(https.AddFile("ftproot/tarnweld/marlowen.exe.minisig", signature));
            QVERIFY(QFile::copy(keys + "update.pub", program_ + "update.pub"));
        }
        const QByteArray versionTxt = "Version=" + version.section('.', -1).toUtf8() + "\r\nUpdateFileName=marlowen.exe\r\n";
        selfListing += "version.txt|" + QByteArray::number(versionTxt.size()) + "\r\n";
        QVERIFY(https.AddFile("ftproot/tarnweld/version.txt", versionTxt));
        QVERIFY(https.AddFile("ftproot/tarnweld/marlowen.exe", newer));
        QVERIFY(https.AddFile("ftproot/tarnweld/files.txt", selfListing));
        const QByteArray update = readFile(program_ + "marlowen-sample-installer.exe") +
                                  "\nMARLOWEN-SAMPLE-BEHAVIOUR\nresult=0\n";
        QVERIFY(https.AddFile("ftproot/kelta32/" + site + "/20240501 001 Self.EXE", update));
        QVERIFY(https.AddFile("ftproot/kelta32/" + site + "/files.txt",
                              "20240501 001 Self.EXE|" + QByteArray::number(update.size()) + "\r\n"));
        if (signing) {
            // Elevated, every file that will run must be signed.
            fixtures::WriteTestFile(keys + "20240501 001 Self.EXE", update);
            QVERIFY(admin({"sign", "-s", wineName(keys + "secret.key"), wineName(keys + "20240501 001 Self.EXE")}));
            QVERIFY(https.AddFile("ftproot/kelta32/" + site + "/20240501 001 Self.EXE.minisig",
                                  readFile(keys + "20240501 001 Self.EXE.minisig")));
        }
        QVERIFY(QFile::copy(https.CaFile(), program_ + "https-ca.pem"));
        writeHttpsSettings(https.Port());

        // The shell's window, owned by a process of the prefix.
        QProcess shell;
        shell.setProcessEnvironment(env_);
        shell.start(wine_, {WINDOW_OWNER_EXE, "Progman"});
        QVERIFY(shell.waitForStarted());
        auto stopShell = qScopeGuard([&shell] {
            shell.write("stop\n");
            if (!shell.waitForFinished(30000)) {
                shell.kill();
                shell.waitForFinished();
            }
        });
        QElapsedTimer timer;
        timer.start();
        QByteArray said;
        while (!said.contains("ready") && shell.state() == QProcess::Running && timer.elapsed() < 120000) {
            shell.waitForReadyRead(1000);
            said += shell.readAllStandardOutput();
        }
        QVERIFY2(said.contains("ready") && shell.state() == QProcess::Running,
                 qPrintable("the stand-in shell window did not come up: " + said + shell.readAllStandardError()));

        const int status = wine({program_ + "marlowen.exe", "App=kelta32", "Dir=" + site, "Unattended=TRUE",
                                 "Ftp=127.0.0.1", "PortHttp=" + QString::number(https.Port()),
                                 "User=" + https.User(), "Pass=" + password},
                                180000, dir_.path());
        if (!signing) {
            const QString text = fixtures::FlatLog(readFile(program_ + "TARNWELD.LOG"));
            QVERIFY2(status == 0, qPrintable(QString::number(status) + "\n" + text + "\n" + stderr_));
            QVERIFY2(text.contains("Warning: The newer program version is not installed: this program runs elevated "
                                   "for a desktop user and takes a new build only when update.pub beside it verifies "
                                   "its signature"),
                     qPrintable(text));
            QVERIFY(!text.contains("Downloading a newer version"));
            QVERIFY(text.contains("Update file installation completed [Result = 0]"));
            QCOMPARE(readFile(program_ + "marlowen.exe"), current);
            QVERIFY(!QFile::exists(program_ + "UPDATE.BAT"));
            QVERIFY(!QFile::exists(program_ + "updates/marlowen.exe"));
            return;
        }
        QVERIFY2(status == 4, qPrintable(QString::number(status) + "\n" + log() + "\n" + stderr_));
        QVERIFY2(stderr_.contains("exit status 4: a new version of Marlowen took over"), stderr_.constData());

        // The new build's run, to its end; then the shell window goes, and
        // no process of the prefix may be left (the script ended too).
        QVERIFY2(waitForLog("Performing \"restart\" sequence", 0, 120000), qPrintable(log()));
        const qsizetype from = log().indexOf("Performing \"restart\" sequence");
        QVERIFY2(waitForLog("Auto-Update utility exiting", from, 180000), qPrintable(log()));
        stopShell.dismiss();
        shell.write("stop\n");
        QVERIFY(shell.waitForFinished(30000));
        QVERIFY2(waitForPrefixIdle(120000), "a process of the prefix still runs after the new build ended");
        const QString before = fixtures::FlatLog(log().left(from).toLatin1());
        const QString after = fixtures::FlatLog(log().mid(from).toLatin1());
        QVERIFY2(before.contains("Checking for a newer version of this program"), qPrintable(before));
        QVERIFY(before.contains("Downloading a newer version of this program"));
        QVERIFY(before.contains("Preparing to launch the new version of this program"));
        QVERIFY2(!before.contains("ERROR") && !before.contains("Warning"), qPrintable(before));
        QVERIFY(!before.contains("Checking for update files")); // it ended at once
        QVERIFY2(!after.contains("Checking for a newer version"), qPrintable(after));
        QVERIFY2(after.contains("Update file installation completed [Result = 0]"), qPrintable(after));
        QVERIFY(after.contains("No additional update files available"));
        QVERIFY(!log().contains(password));
        QCOMPARE(history(), QStringList{"20240501 001 Self.EXE|0|Successful"});
        QVERIFY(readFile(program_ + "marlowen.exe") == newer);
        QVERIFY(!QFile::exists(program_ + "UPDATE.BAT"));
    }
};

QTEST_GUILESS_MAIN(TestWindowsRun)
#include "tst_windows_run.moc"

// A hostile update server against the real program: names that would change
// meaning on a command line or on Windows, listings and bodies that lie about
// their sizes. Every installer the server offers except the verified, listed
// one is a script that records its start; none of them may ever run, nothing
// may land outside "updates" but the program's own files, and nothing in
// "updates" may be larger than its listed size.

#include "HostileHttpsServer.h"
#include "ProgramRun.h"
#include "RelayProcess.h"
#include "ServerFixtures.h"
#include "TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const QString Site = "site1";

QByteArray installer(const QByteArray& behaviour)
{
    return fixtures::SampleInstaller(QStringLiteral(SAMPLE_INSTALLER_EXE), behaviour);
}

} // namespace

class TestHostileServer : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<fixtures::InstalledProgram> dir_;
    QString program_;
    QString starts_; // every start of a hostile file is appended here
    QByteArray log_;

    // A file that must never run: a script that records its start.
    QByteArray recorder(const QByteArray& tag) const
    {
        return "#!/bin/sh\necho \"" + tag + " $0 $*\" >> '" + starts_.toUtf8() + "'\n";
    }

    QByteArray starts() const
    {
        QFile f(starts_);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

    bool logged(const QByteArray& line) const { return log_.contains(": " + line + "\r\n"); }

    int run(const fixtures::HttpsServer& https, int port = 0)
    {
        port = port ? port : https.Port();
        QFile::remove(program_ + "https-ca.pem");
        QFile::copy(https.CaFile(), program_ + "https-ca.pem");
        fixtures::WriteTestFile(
            program_ + "TARNWELD.INI",
            QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                           "TransferStallSeconds=3\r\n"
                           "UseHTTP=1\r\nProbeHttpServer=127.0.0.1:%1\r\n[Database]\r\n"
                           "Database=\\\\127.0.0.1:1\\database\\x\\y\r\nDatabaseDomain=localhost\r\n")
                .arg(port)
                .toUtf8());
        const int status =
            dir_->Run({"App=kelta32", "Dir=" + Site, "Restart=TRUE", "Unattended=TRUE", "Ftp=127.0.0.1",
                       "PortHttp=" + QString::number(port), "User=" + https.User(), "Pass=" + https.Password()},
                      60000);
        log_ = dir_->Log();
        log_ = log_.mid(log_.lastIndexOf("Auto-Update utility starting"));
        return status;
    }

    int runSftp(const fixtures::SshServer& ssh, int port)
    {
        fixtures::WriteTestFile(
            program_ + "TARNWELD.INI",
            QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                           "TransferStallSeconds=3\r\nProbeFtpServer=127.0.0.1:%1\r\n[Database]\r\n"
                           "Database=\\\\127.0.0.1:1\\database\\x\\y\r\nDatabaseDomain=localhost\r\n")
                .arg(port)
                .toUtf8());
        const int status = dir_->Run({"App=kelta32", "Dir=" + Site, "Restart=TRUE", "Unattended=TRUE", "Ftp=127.0.0.1",
                                      "Port=" + QString::number(port), "User=" + ssh.User(), "Pass=" + ssh.Password()},
                                     180000);
        log_ = dir_->Log();
        log_ = log_.mid(log_.lastIndexOf("Auto-Update utility starting"));
        return status;
    }

    // Files the run left outside "updates" whose names the server chose.
    QStringList strayFiles(const QStringList& names) const
    {
        QStringList stray;
        QDirIterator it(dir_->path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            if (path.startsWith(program_ + "updates/"))
                continue;
            if (names.contains(QFileInfo(path).fileName()))
                stray << path;
        }
        return stray;
    }

private slots:
    void init()
    {
        dir_ = std::make_unique<fixtures::InstalledProgram>();
        QVERIFY2(dir_->Install(MARLOWEN_EXE), qPrintable(dir_->Error()));
        program_ = dir_->ProgramFolder();
        starts_ = dir_->filePath("starts.txt");
        QVERIFY(dir_->WriteLocalDatabaseDefaults());
        QVERIFY(dir_->MakeHost());
    }

    void cleanup() { dir_.reset(); }

    // Nothing in "updates" larger than its listed size, nothing started.
    void checkBounded(const QHash<QString, qint64>& listed)
    {
        QVERIFY2(starts().isEmpty(), starts().constData());
        for (const QFileInfo& info : QDir(program_ + "updates").entryInfoList(QDir::Files | QDir::Hidden)) {
            const qint64 bound = listed.value(info.fileName(), 64 * 1024);
            QVERIFY2(info.size() <= bound, qPrintable(info.fileName() + " " + QString::number(info.size())));
        }
    }

    // Names listed by the server that are not plain file names: a quote that
    // would split a command line, each character Windows refuses, device
    // names, trailing dots. Each is passed over with a warning and never
    // started; the verified, listed installer still runs.
    void unusableNamesArePassedOver()
    {
        fixtures::HttpsServer https;
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        const QString folder = "ftproot/kelta32/" + Site + "/";
        const QByteArray base = installer("result=0\n");
        QByteArray listing = "20240115 001 Base.EXE|" + QByteArray::number(base.size()) + "\r\n";
        QVERIFY(https.AddFile(folder + "20240115 001 Base.EXE", base));
        // The unsigned files the split command lines would have started.
        QVERIFY(https.AddFile(folder + "version.txt", recorder("version.txt")));
        QVERIFY(https.AddFile(folder + "20240105 001 A.rtf", recorder("notes")));
        QStringList hostile{"version.txt\" 1 x.EXE", "20240105 001 A.rtf\" y.EXE"};
        // A "|" in a name ends it, and the rest is no size: that fails the
        // listing (listingSizesThatAreNoNumberFailTheRun).
        for (const char c : {'<', '>', '?', '*', ':', '\\', '\t'})
            hostile << QStringLiteral("20240106 001 A%1b.EXE").arg(QLatin1Char(c));
        hostile << "NUL.20240107 003.EXE"
                << "20240107 004 " + QString(200, QLatin1Char('L')) + ".EXE";
        for (const QString& name : hostile) {
            const QByteArray body = recorder(name.toUtf8().toHex());
            QVERIFY(https.AddFile(folder + name, body));
            listing += name.toUtf8() + "|" + QByteArray::number(body.size()) + "\r\n";
        }
        QVERIFY(https.AddFile(folder + "files.txt", listing));

        run(https);
        QVERIFY2(starts().isEmpty(), starts().constData());
        QVERIFY2(logged("Update file installation completed [Result = 0]"), log_.constData());
        const QString flat = fixtures::FlatLog(log_);
        for (const QString& name : hostile) {
            QVERIFY2(flat.contains("The file [" + QString(name).replace(QLatin1Char('\t'), QLatin1Char('?')) +
                                   "] is not downloaded"),
                     qPrintable(name + "\n" + flat));
        }
        const QStringList inUpdates = QDir(program_ + "updates").entryList(QDir::Files);
        for (const QString& name : hostile)
            QVERIFY2(!inUpdates.contains(name), qPrintable(name));
        QVERIFY2(strayFiles(hostile).isEmpty(), qPrintable(strayFiles(hostile).join('\n')));
    }

    // A body longer than listed, however the server frames it, stops as soon
    // as it passes the listed size and leaves nothing; a trickle fails on
    // the low-speed rule. The server is one of our own that lies.
    void lyingBodiesLeaveNothing_data()
    {
        using Body = fixtures::HostileHttpsServer::Body;
        QTest::addColumn<int>("kind");
        QTest::addColumn<qint64>("announced");
        QTest::addColumn<QString>("line");
        QTest::addRow("Content-Length 4 GiB") << int(Body::LongerThanSaid) << (qint64(4) << 30)
                                              << "The server announced 4294967296 bytes where 100000 are expected";
        QTest::addRow("close-delimited") << int(Body::CloseDelimited) << qint64(0)
                                         << "The server sent more than 100000 bytes";
        QTest::addRow("endless chunked") << int(Body::EndlessChunked) << qint64(0)
                                         << "The server sent more than 100000 bytes";
        QTest::addRow("trickle") << int(Body::Trickle) << qint64(100000)
                                 << "Less than 1 KiB/s received from the server over 3 seconds";
    }

    void lyingBodiesLeaveNothing()
    {
        QFETCH(int, kind);
        QFETCH(qint64, announced);
        QFETCH(QString, line);
        fixtures::HttpsServer https; // its certificate and authority
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        const QString base = QFileInfo(https.CaFile()).path();
        const QString root = dir_->filePath("hostile");
        const QString folder = "/ftproot/kelta32/" + Site + "/";
        const QString name = "20240115 001 Big.EXE";
        fixtures::WriteTestFile(root + folder + "files.txt", name.toUtf8() + "|100000\r\n");
        fixtures::WriteTestFile(root + folder + name, QByteArray(100000, 'a'));
        fixtures::HostileHttpsServer hostile;
        hostile.SetBody(folder + name, static_cast<fixtures::HostileHttpsServer::Body>(kind), announced);
        QVERIFY2(hostile.Start(base + "/server.pem", base + "/server.key", root), qPrintable(hostile.Error()));

        run(https, hostile.Port());
        const QString flat = fixtures::FlatLog(log_);
        QVERIFY2(flat.contains(line), qPrintable(flat));
        {
            QVERIFY2(!QFile::exists(program_ + "updates/" + name), qPrintable(flat));
            QVERIFY2(flat.contains("ERROR: The file [" + name + "] is not downloaded") ||
                         kind == int(fixtures::HostileHttpsServer::Body::Trickle),
                     qPrintable(flat));
            QVERIFY2(hostile.BytesSent(folder + name) < fixtures::HostileHttpsServer::EndlessBytes,
                     qPrintable(QString::number(hostile.BytesSent(folder + name))));
        }
        checkBounded({{name, 100000}});
        hostile.Stop();
    }

    // What the real sshd can serve that no honest folder holds: a file that
    // grows while it is read, a FIFO, a link to a device, a link whose
    // listed size is that of its target's path, a folder past the listing
    // limit, and a link that trickles. Each is refused with its own line and
    // never started; "updates" holds nothing larger than listed.
    void sftpServerTricks_data()
    {
        QTest::addColumn<QString>("trick");
        QTest::addColumn<QString>("name"); // the hostile installer, if any
        QTest::addColumn<QString>("line");
        QTest::addRow("growing") << "growing"
                                 << "20240116 001 Grow.EXE"
                                 << "ERROR: The file [20240116 001 Grow.EXE] is not downloaded: The server holds ";
        QTest::addRow("fifo") << "fifo"
                              << "20240116 001 Fifo.EXE"
                              << "ERROR: The file [20240116 001 Fifo.EXE] is not downloaded: "
                                 "/kelta32/site1/20240116 001 Fifo.EXE is not a regular file on the server.";
        QTest::addRow("link to /dev/zero")
            << "zero"
            << "20240116 001 Zero.EXE"
            << "ERROR: The file [20240116 001 Zero.EXE] is not downloaded: "
               "/kelta32/site1/20240116 001 Zero.EXE is not a regular file on the server.";
        QTest::addRow("larger than listed") << "longer"
                                            << "20240116 001 Long.EXE"
                                            << "ERROR: The file [20240116 001 Long.EXE] is not downloaded: The server "
                                               "holds 1048576 bytes where 8 are listed.";
        QTest::addRow("crowded folder")
            << "crowded" << QString()
            << "ERROR: The SFTP folder [/kelta32/site1/] holds more than 100000 entries; it is not read.";
        QTest::addRow("trickle") << "trickle" << QString()
                                 << "Less than 1 KiB/s received from the server over 3 seconds";
    }

    void sftpServerTricks()
    {
        QFETCH(QString, trick);
        QFETCH(QString, name);
        QFETCH(QString, line);
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("the SFTP server's chrooted test account needs root");
        fixtures::SshServer ssh;
        QVERIFY2(ssh.Start(), qPrintable(ssh.Error()));
        const QString folder = "kelta32/" + Site + "/";
        const QString site = ssh.Root() + "/" + folder;
        const QByteArray base = installer("result=0\n");
        QVERIFY(ssh.AddFile(folder + "20240115 001 Base.EXE", base));
        const QByteArray path = QFile::encodeName(site + name);

        std::atomic<bool> stop{false};
        std::thread writer;
        if (trick == "growing") {
            QVERIFY(ssh.AddFile(folder + name, recorder("grow")));
            writer = std::thread([&] {
                QFile f(QString::fromLocal8Bit(path));
                if (!f.open(QIODevice::Append))
                    return;
                // A byte every 0.2 ms: the file never keeps its listed size
                // from the listing to the download.
                while (!stop) {
                    f.write("#", 1);
                    f.flush();
                    ::usleep(200);
                }
            });
        } else if (trick == "fifo") {
            QCOMPARE(::mkfifo(path.constData(), 0644), 0);
        } else if (trick == "zero") {
            // The chrooted session resolves the link inside its root.
            QVERIFY(ssh.AddFolder("dev"));
            QCOMPARE(::mknod(QFile::encodeName(ssh.Root() + "/dev/zero").constData(), S_IFCHR | 0666, makedev(1, 5)),
                     0);
            QCOMPARE(::symlink("/dev/zero", path.constData()), 0);
        } else if (trick == "longer") {
            QByteArray body = recorder("long");
            body += QByteArray((1 << 20) - body.size(), '#');
            QVERIFY(ssh.AddFile(folder + "long.bin", body));
            QCOMPARE(::symlink("long.bin", path.constData()), 0);
        } else if (trick == "crowded") {
            for (int i = 0; i <= 100000; ++i) {
                const QByteArray entry = QFile::encodeName(site + QStringLiteral("f%1").arg(i));
                const int fd = ::open(entry.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
                QVERIFY(fd >= 0);
                ::close(fd);
            }
        }
        int port = ssh.Port();
        fixtures::RelayProcess relay;
        if (trick == "trickle") {
            // About 750 bytes a second on the whole connection.
            QVERIFY(relay.Start(QStringLiteral(RELAY_EXE), ssh.Port(), {"--mbit", "0.006"}));
            port = relay.Port();
        }

        const int status = runSftp(ssh, port);
        stop = true;
        if (writer.joinable())
            writer.join();
        if (trick == "fifo") {
            // A session that opened the FIFO would wait for a writer forever.
            const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0)
                ::close(fd);
        }
        const QString flat = fixtures::FlatLog(log_);
        QVERIFY2(flat.contains(line), qPrintable(flat.right(4000)));
        QVERIFY2(starts().isEmpty(), starts().constData());
        if (trick == "crowded") {
            // A folder that cannot be read is no empty folder: the run fails.
            QCOMPARE(status, 1);
            QVERIFY2(!flat.contains("No update files available"), qPrintable(flat.right(4000)));
        }
        if (!name.isEmpty()) {
            QVERIFY2(!QFile::exists(program_ + "updates/" + name), qPrintable(flat));
            // The listed installer before it still ran.
            QVERIFY2(flat.contains("Update file installation completed [Result = 0]"), qPrintable(flat));
        } else {
            QVERIFY2(!QFile::exists(program_ + "updates/20240115 001 Base.EXE"), qPrintable(flat));
        }
        checkBounded({{"20240115 001 Base.EXE", base.size()}});
        // The largest child waited for so far is the program.
        rusage usage{};
        QCOMPARE(getrusage(RUSAGE_CHILDREN, &usage), 0);
        QVERIFY2(usage.ru_maxrss < 200 * 1024, qPrintable(QString::number(usage.ru_maxrss)));
    }

    // Release notes listed with more than 16 MiB are not fetched, with a
    // line of their own; the update goes on as for notes that are missing.
    void oversizedReleaseNotesAreNotFetched()
    {
        fixtures::HttpsServer https;
        https.LogConnections();
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        const QString folder = "ftproot/kelta32/" + Site + "/";
        const QByteArray base = installer("result=0\n");
        const qint64 notesSize = (qint64(16) << 20) + 1;
        QVERIFY(https.AddFile(folder + "20240115 001 Base.EXE", base));
        QVERIFY(https.AddPatternFile(folder + "20240115 001 Base.rtf", notesSize));
        QVERIFY(https.AddFile(folder + "files.txt", "20240115 001 Base.EXE|" + QByteArray::number(base.size()) +
                                                        "\r\n20240115 001 Base.rtf|" + QByteArray::number(notesSize) +
                                                        "\r\n"));

        run(https);
        const QString flat = fixtures::FlatLog(log_);
        QVERIFY2(flat.contains("Warning: The release notes [20240115 001 Base.rtf] are larger than 16777216 bytes "
                               "(16 MiB); they are not downloaded."),
                 qPrintable(flat));
        QVERIFY2(logged("Update file installation completed [Result = 0]"), log_.constData());
        QVERIFY2(!https.AccessLog().contains("Base.rtf"), qPrintable(https.AccessLog()));
        QVERIFY(!QFile::exists(program_ + "updates/20240115 001 Base.rtf"));
        checkBounded({{"20240115 001 Base.EXE", base.size()}});
    }

    // A 64 MiB listing: read no further than 16 MiB, with its own line, and
    // the program's peak memory stays small.
    void oversizedListingIsRefused()
    {
        fixtures::HttpsServer https;
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        const QString base = QFileInfo(https.CaFile()).path();
        const QString root = dir_->filePath("hostile");
        const QString folder = "/ftproot/kelta32/" + Site + "/";
        QByteArray listing;
        listing.reserve(64 << 20);
        for (int i = 0; listing.size() < (64 << 20); ++i)
            listing += "20240101 " + QByteArray::number(i).rightJustified(8, '0') + " Listed file.txt|1\r\n";
        fixtures::WriteTestFile(root + folder + "files.txt", listing);
        listing.clear();
        fixtures::HostileHttpsServer hostile;
        QVERIFY2(hostile.Start(base + "/server.pem", base + "/server.key", root), qPrintable(hostile.Error()));

        run(https, hostile.Port());
        const QString flat = fixtures::FlatLog(log_);
        QVERIFY2(flat.contains("ERROR: The listing [files.txt] is larger than 16777216 bytes (16 MiB)"),
                 qPrintable(flat.right(2000)));
        // The largest child waited for so far is the program.
        rusage usage{};
        QCOMPARE(getrusage(RUSAGE_CHILDREN, &usage), 0);
        QVERIFY2(usage.ru_maxrss < 200 * 1024, qPrintable(QString::number(usage.ru_maxrss)));
        QVERIFY(QFileInfo(program_ + "files.txt").size() <= (16 << 20));
        checkBounded({});
        hostile.Stop();
    }

    // Listing lines that are passed over (names that are not UTF-8): each
    // named by its number, at most 20, then one line with the count; a line
    // without "|" still stops the run, naming its line.
    void listingLinesPassedOverAreNamed()
    {
        fixtures::HttpsServer https;
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        const QString folder = "ftproot/kelta32/" + Site + "/";
        const QByteArray base = installer("result=0\n");
        QByteArray listing = "20240115 001 Base.EXE|" + QByteArray::number(base.size()) + "\r\n";
        QVERIFY(https.AddFile(folder + "20240115 001 Base.EXE", base));
        listing += "20240116 003 Bad\xff.EXE|10\r\n"; // line 2
        for (int i = 0; i < 27; ++i)
            listing += "20240117 0" + QByteArray::number(10 + i) + " More\xfe.EXE|1" + QByteArray::number(i) + "\r\n";
        QVERIFY(https.AddFile(folder + "files.txt", listing));

        run(https);
        const QString flat = fixtures::FlatLog(log_);
        QVERIFY2(flat.contains("Warning: files.txt line 2 is passed over: the name ["), qPrintable(flat));
        QVERIFY(flat.contains("Warning: files.txt line 20 is passed over"));
        QVERIFY(flat.contains("Warning: files.txt line 21 is passed over"));
        QVERIFY(!flat.contains("Warning: files.txt line 22 is passed over"));
        QVERIFY(flat.contains("Warning: 8 more lines of the listing [files.txt] are passed over."));
        QVERIFY2(logged("Update file installation completed [Result = 0]"), log_.constData());
        checkBounded({{"20240115 001 Base.EXE", base.size()}});

        // A line without "|" still stops the run, and the program's log
        // names the line.
        QVERIFY(https.AddFile(folder + "files.txt", listing + "no bar here\r\n"));
        run(https);
        QVERIFY2(logged("ERROR: Exception checking for update files"), log_.constData());
        QVERIFY2(fixtures::FlatLog(log_).contains("'' is not a valid integer value (files.txt line 30)"),
                 log_.constData());
        checkBounded({{"20240115 001 Base.EXE", base.size()}});
    }

    // A listed size that is not a whole number from 0 to 2^63-1 fails the
    // listing and the run (exit 1), naming the line, instead of letting its
    // update vanish from the listing: nothing of the folder is installed.
    void listingSizesThatAreNoNumberFailTheRun_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<QString>("error");
        QTest::addRow("letters") << QByteArray("20240116 001 Many.EXE|many")
                                 << "'many' is not a valid integer value (files.txt line 2)";
        QTest::addRow("negative") << QByteArray("20240116 001 Negative.EXE|-5")
                                  << "'-5' is not a valid integer value (files.txt line 2)";
        QTest::addRow("past 2^63-1") << QByteArray("20240116 001 Huge.EXE|9223372036854775808")
                                     << "'9223372036854775808' is not a valid integer value (files.txt line 2)";
        QTest::addRow("a bar in the name")
            << QByteArray("20240116 001 A|b.EXE|12") << "'b.EXE|12' is not a valid integer value (files.txt line 2)";
    }

    void listingSizesThatAreNoNumberFailTheRun()
    {
        QFETCH(QByteArray, line);
        QFETCH(QString, error);
        fixtures::HttpsServer https;
        if (!https.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable("an HTTPS test server (nginx) is needed: " + https.Error()));
        const QString folder = "ftproot/kelta32/" + Site + "/";
        const QByteArray base = installer("result=0\n");
        QVERIFY(https.AddFile(folder + "20240115 001 Base.EXE", base));
        QVERIFY(https.AddFile(folder + "files.txt",
                              "20240115 001 Base.EXE|" + QByteArray::number(base.size()) + "\r\n" + line + "\r\n"));

        QCOMPARE(run(https), 1);
        const QString flat = fixtures::FlatLog(log_);
        QVERIFY2(logged("ERROR: Exception checking for update files"), qPrintable(flat));
        QVERIFY2(flat.contains(error), qPrintable(flat));
        QVERIFY2(!flat.contains("No update files available"), qPrintable(flat));
        QVERIFY2(!flat.contains("passed over"), qPrintable(flat));
        QVERIFY2(starts().isEmpty(), starts().constData());
        checkBounded({});
    }
};

QTEST_GUILESS_MAIN(TestHostileServer)
#include "tst_hostileserver.moc"

// The DOS host's download sequence end to end: the real marlowen program,
// started for the DOS edition as after a restart and unattended, fetches the
// update archives newer than the host's ProgramVersion and the upgrade
// control files from a local folder, an SFTP server and an HTTPS server (real
// sshd and nginx on loopback) into ../upgrade, records each archive in the
// history, and leaves the host its one-line error file when a run fails.

#include "PgServer.h"
#include "ProgramRun.h"
#include "ServerFixtures.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace {

const QString Site = "site1";
const QString Folder = "keltados/" + Site + "/";

enum class Kind { Local, Sftp, Https };

// An update source of one kind holding the folder keltados/site1.
class Source {
public:
    Source(Kind kind, const QString& localRoot) : kind_(kind), localRoot_(localRoot) {}

    // Empty when the source runs; otherwise why it cannot.
    QString start()
    {
        if (kind_ == Kind::Sftp) {
            if (!fixtures::IsRoot())
                return "the SFTP server's chrooted test account needs root";
            if (!ssh_.Start())
                return "SFTP server: " + ssh_.Error();
            ssh_.AddFolder(Folder);
        } else if (kind_ == Kind::Https) {
            if (!https_.Start())
                return "an HTTPS test server (nginx) is needed: " + https_.Error();
            writeListing();
        } else {
            QDir().mkpath(localRoot_ + Folder);
        }
        return {};
    }

    bool add(const QString& name, const QByteArray& bytes)
    {
        switch (kind_) {
        case Kind::Local: return fixtures::WriteFile(localRoot_ + Folder + name, bytes);
        case Kind::Sftp: return ssh_.AddFile(Folder + name, bytes);
        case Kind::Https:
            listing_ += name.toUtf8() + "|" + QByteArray::number(bytes.size()) + "\r\n";
            return https_.AddFile("ftproot/" + Folder + name, bytes) && writeListing();
        }
        return false;
    }

    // An HTTPS listing line for a file the server does not have.
    bool listOnly(const QString& name, qint64 size)
    {
        listing_ += name.toUtf8() + "|" + QByteArray::number(size) + "\r\n";
        return writeListing();
    }
    QStringList args() const
    {
        switch (kind_) {
        case Kind::Local: return {"Ftp=updates.example", "Local=" + localRoot_};
        case Kind::Sftp:
            return {"Ftp=127.0.0.1", "Port=" + QString::number(ssh_.Port()), "User=" + ssh_.User(),
                    "Pass=" + ssh_.Password()};
        case Kind::Https:
            return {"Ftp=127.0.0.1", "PortHttp=" + QString::number(https_.Port()), "User=" + https_.User(),
                    "Pass=" + https_.Password()};
        }
        return {};
    }

    // TARNWELD.INI lines of [Identification] for this source.
    QString iniLines() const
    {
        if (kind_ == Kind::Sftp)
            return QString("ProbeFtpServer=127.0.0.1:%1\r\n").arg(ssh_.Port());
        if (kind_ == Kind::Https)
            return QString("UseHTTP=1\r\nProbeHttpServer=127.0.0.1:%1\r\n").arg(https_.Port());
        return {};
    }
    QString caFile() const { return kind_ == Kind::Https ? https_.CaFile() : QString(); }

private:
    bool writeListing() { return https_.AddFile("ftproot/" + Folder + "files.txt", listing_); }

    Kind kind_;
    QString localRoot_;
    QByteArray listing_;
    fixtures::SshServer ssh_;
    fixtures::HttpsServer https_;
};

QByteArray notes(const QString& title)
{
    return fixtures::NotesRtf(title);
}

} // namespace

class TestDosDownload : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<fixtures::InstalledProgram> dir_;
    QString program_; // the program folder, with a trailing separator
    QString upgrade_; // ../upgrade beside it, with a trailing separator
    QString source_;  // a local update source's root, with a trailing separator
    QByteArray log_;
    fixtures::PgServer pg_;
    bool pgUp_ = false;

    void writeFile(const QString& path, const QByteArray& bytes) { QVERIFY(fixtures::WriteFile(path, bytes)); }
    static QByteArray readFile(const QString& path)
    {
        QFile f(path);
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
    }

    // The remote database is not there unless Database names one.
    void writeIni(const QString& identification,
                  const QString& database = "Database=\\\\127.0.0.1:1\\database\\x\\y\r\nDatabaseDomain=localhost\r\n")
    {
        writeFile(program_ + "TARNWELD.INI",
                  ("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                   "ProgramVersion=512_03\r\n" +
                   identification + "[Database]\r\n" + database)
                      .toUtf8());
    }

    // The source, or null with the reason in Why.
    std::unique_ptr<Source> startSource(Kind kind, QString& Why)
    {
        auto source = std::make_unique<Source>(kind, source_);
        Why = source->start();
        if (!Why.isEmpty())
            return nullptr;
        writeIni(source->iniLines());
        if (!source->caFile().isEmpty())
            QFile::copy(source->caFile(), program_ + "https-ca.pem");
        return source;
    }

    // Runs the program for the DOS edition; its exit status, the new part of
    // its log in log_.
    int run(const QStringList& args)
    {
        const int status =
            dir_->Run(args + QStringList{"App=keltados", "Dir=" + Site, "Restart=TRUE", "Unattended=TRUE"});
        log_ = dir_->Log();
        log_ = log_.mid(log_.lastIndexOf("Auto-Update utility starting"));
        return status;
    }

    // Runs the program as run() does, in a child of its own, and gives the
    // most memory it held at once (its peak resident set, KiB) in PeakKiB.
    int runMeasured(const QStringList& args, long& PeakKiB)
    {
        QByteArrayList argv{QFile::encodeName(dir_->Program())};
        for (const QString& a : args + QStringList{"App=keltados", "Dir=" + Site, "Restart=TRUE", "Unattended=TRUE"})
            argv << a.toLocal8Bit();
        QByteArrayList envp;
        for (const QString& e : dir_->Environment().toStringList())
            envp << e.toLocal8Bit();
        std::vector<char*> args8;
        for (QByteArray& a : argv)
            args8.push_back(a.data());
        args8.push_back(nullptr);
        std::vector<char*> env8;
        for (QByteArray& e : envp)
            env8.push_back(e.data());
        env8.push_back(nullptr);
        const QByteArray folder = QFile::encodeName(QDir::tempPath());
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            if (null < 0 || ::dup2(null, 1) < 0 || ::chdir(folder.constData()) != 0)
                ::_exit(127);
            ::execve(args8[0], args8.data(), env8.data());
            ::_exit(127);
        }
        if (pid < 0)
            return -1;
        int status = 0;
        struct rusage usage {};
        if (::wait4(pid, &status, 0, &usage) != pid)
            return -1;
        PeakKiB = usage.ru_maxrss;
        log_ = dir_->Log();
        log_ = log_.mid(log_.lastIndexOf("Auto-Update utility starting"));
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    bool logged(const QByteArray& line) const { return log_.contains(": " + line + "\r\n"); }
    qsizetype logIndex(const QByteArray& line) const { return log_.indexOf(": " + line + "\r\n"); }

    QString flatLog() const { return fixtures::FlatLog(log_); }

    // UPDATE_HISTORY rows as "file name|code|result|status|notes bytes".
    QStringList history()
    {
        return fixtures::HistoryRows(program_, "UPDATE_RESULT_ID, UPDATE_RESULT, UPDATE_STATUS, length(RELEASE_NOTES)");
    }

    QStringList entries(const QString& folder) const
    {
        return QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
    }

    static void addKinds()
    {
        QTest::addColumn<int>("kind");
        QTest::addRow("local") << int(Kind::Local);
        QTest::addRow("sftp") << int(Kind::Sftp);
        QTest::addRow("https") << int(Kind::Https);
    }

private slots:
    void initTestCase()
    {
        if (fixtures::PgServer::available() && QSqlDatabase::isDriverAvailable("QPSQL")) {
            pgUp_ = pg_.startShared("dos_download", MARLOWEN_SOURCE_DIR "/db/remote-schema.sql");
            QVERIFY2(pgUp_, qPrintable(pg_.error));
            QVERIFY(pg_.admin("INSERT INTO keltados.ftp_folder_list (ftp_folder_id, folder_name) VALUES (7, 'SITE1')"));
        }
    }

    void init()
    {
        dir_ = std::make_unique<fixtures::InstalledProgram>();
        QVERIFY2(dir_->Install(MARLOWEN_EXE), qPrintable(dir_->Error()));
        program_ = dir_->ProgramFolder();
        upgrade_ = dir_->filePath("upgrade") + "/";
        source_ = dir_->filePath("source") + "/";
        QVERIFY(dir_->WriteLocalDatabaseDefaults());
        writeIni({});
        log_.clear();
    }

    void cleanup() { dir_.reset(); }

    // With ProgramVersion 512_03: only the archives above it, in name order,
    // after the control files; stale control files gone, older copies
    // replaced, every archive recorded as downloaded.
    void fetchesNewerArchives_data() { addKinds(); }
    void fetchesNewerArchives()
    {
        QFETCH(int, kind);
        QString why;
        auto source = startSource(Kind(kind), why);
        if (!source)
            MARLOWEN_SKIP_OR_FAIL(qPrintable(why));

        const QMap<QString, QByteArray> fetched = {
            {"512_04.ZIP", "patch four"},   {"512_10.zip", "lower-case extension"},
            {"513_00.ZIP", "next version"}, {"600-01.Zip", "the fourth character is not read"},
            {"UPIT.BAT", "@echo upit\r\n"}, {"upit2.bat", "@echo upit2\r\n"},
        };
        for (auto it = fetched.begin(); it != fetched.end(); ++it)
            QVERIFY(source->add(it.key(), it.value()));
        QVERIFY(source->add("512_04.rtf", notes("Patch four")));
        for (const char* name :
             {"512_03.ZIP", "512_02.ZIP", "511_99.ZIP", "099_99.ZIP", "512_05X.ZIP", "51205.ZIP", "5A2_04.ZIP",
              "ABC_04.ZIP", "512_0A.ZIP", "+13_04.ZIP", "512_04.TXT", "README.TXT", "UPIT.BAT.OLD"})
            QVERIFY(source->add(name, "not fetched"));

        // What an earlier run left: control files the server no longer
        // holds (in either case) and an older copy of an archive.
        writeFile(upgrade_ + "UPGRADE.CTL", "stale");
        writeFile(upgrade_ + "UPIT2.BAT", "stale");
        writeFile(upgrade_ + "512_04.ZIP", "an older copy");
        writeFile(upgrade_ + "512_10.ZIP", "an older copy under another case");

        QCOMPARE(run(source->args()), 0);
        QVERIFY2(!log_.contains("ERROR"), log_.constData());
        QVERIFY(!QFile::exists(upgrade_ + "TARNWELD.ERR"));

        QStringList expected = fetched.keys();
        QStringList present = entries(upgrade_);
        expected.sort();
        present.sort();
        QCOMPARE(present, expected);
        for (auto it = fetched.begin(); it != fetched.end(); ++it)
            QCOMPARE(readFile(upgrade_ + it.key()), it.value());
        // Fetched through "updates", which keeps only its note and the notes.
        QCOMPARE(entries(program_ + "updates"), (QStringList{"512_04.rtf", "This Folder Is Safe To Delete.txt"}));

        // Control files first, then the archives in name order.
        QVERIFY(logIndex("Downloading update file: UPIT.BAT") >= 0);
        QVERIFY(logIndex("Downloading update file: UPIT.BAT") < logIndex("Downloading update file: upit2.bat"));
        QVERIFY(logIndex("Downloading update file: upit2.bat") < logIndex("Downloading update file: 512_04.ZIP"));
        QVERIFY(logIndex("Downloading update file: 512_04.ZIP") < logIndex("Downloading update file: 512_10.zip"));
        QVERIFY(logIndex("Downloading update file: 512_10.zip") < logIndex("Downloading update file: 513_00.ZIP"));
        QVERIFY(logIndex("Downloading update file: 513_00.ZIP") < logIndex("Downloading update file: 600-01.Zip"));
        QVERIFY(!log_.contains("Downloading update file: UPGRADE.CTL"));
        QVERIFY(!log_.contains("not fetched"));
        for (const char* name : {"512_03.ZIP", "512_05X.ZIP", "5A2_04.ZIP", "+13_04.ZIP", "UPIT.BAT.OLD"})
            QVERIFY2(!log_.contains(QByteArray("Downloading update file: ") + name), name);

        const QString done = "|0|Successful|Update file successfully downloaded|";
        QCOMPARE(history(), (QStringList{"512_04.ZIP" + done + QString::number(notes("Patch four").size()),
                                         "512_10.zip" + done, "513_00.ZIP" + done, "600-01.Zip" + done}));
    }

    // Nothing newer: "No update files available", no error file, and no
    // control file of an earlier run left behind.
    void emptyFolder_data() { addKinds(); }
    void emptyFolder()
    {
        QFETCH(int, kind);
        QString why;
        auto source = startSource(Kind(kind), why);
        if (!source)
            MARLOWEN_SKIP_OR_FAIL(qPrintable(why));
        writeFile(upgrade_ + "UPIT.BAT", "stale");
        writeFile(upgrade_ + "upgrade.ctl", "stale");
        writeFile(upgrade_ + "512_02.ZIP", "installed earlier");

        QCOMPARE(run(source->args()), 0);
        QVERIFY2(logged("No update files available"), log_.constData());
        QVERIFY(!log_.contains("ERROR"));
        QVERIFY(!QFile::exists(upgrade_ + "TARNWELD.ERR"));
        QCOMPARE(entries(upgrade_), QStringList{"512_02.ZIP"});
        QCOMPARE(history(), QStringList());
    }

    // A downloaded archive is recorded in the remote operations log too, as
    // successful, with the DOS host's status text.
    void remoteLogRow()
    {
        if (!pgUp_)
            MARLOWEN_SKIP_OR_FAIL("PostgreSQL and the Qt PostgreSQL driver are needed");
        QString why;
        auto source = startSource(Kind::Https, why);
        if (!source)
            MARLOWEN_SKIP_OR_FAIL(qPrintable(why));
        QVERIFY(source->add("512_04.ZIP", "patch four"));
        QVERIFY(QFile::copy(pg_.caFile(), program_ + "qyvclcert.pem"));
        writeIni(source->iniLines() + "SubmitterNameUB92=Clinic One\r\nIsAllowedUB92=1\r\n",
                 QStringLiteral("Database=\\\\127.0.0.1:%1\\database\\%4\\keltados\r\n"
                                "DatabaseDomain=localhost\r\nDatabaseUser=%2\r\nDatabasePassword=%3\r\n")
                     .arg(pg_.port)
                     .arg(pg_.appUser, pg_.appPassword, pg_.database));
        pg_.admin("DELETE FROM keltados.log");

        QCOMPARE(run(source->args()), 0);
        QVERIFY2(!log_.contains("ERROR") && !log_.contains("Warning"), log_.constData());
        QString out;
        QVERIFY(pg_.admin("SELECT ftp_folder_id, ftp_folder_name, result_id, file_name, submitter_name_ub92, "
                          "result_text FROM keltados.log",
                          pg_.database, &out));
        QCOMPARE(out, "7|/keltados/" + Site + "|0|" + program_ +
                          "updates/512_04.ZIP|Clinic One|Update file successfully downloaded");
    }

    // An archive of 512 MiB reaches the upgrade folder whole, and the program
    // never holds more than a small part of it in memory (the archive comes
    // from a sparse file, so the test itself writes almost nothing).
    void largeArchiveIsStreamed()
    {
        QString why;
        auto source = startSource(Kind::Local, why);
        QVERIFY2(source, qPrintable(why));
        const qint64 size = qint64(512) << 20;
        const QByteArray tail = "the archive's last bytes";
        {
            QFile archive(source_ + Folder + "512_04.ZIP");
            QVERIFY(archive.open(QIODevice::WriteOnly));
            QVERIFY(archive.resize(size - tail.size()));
            QVERIFY(archive.seek(size - tail.size()));
            QCOMPARE(archive.write(tail), qint64(tail.size()));
        }
        long peakKiB = 0;
        QCOMPARE(runMeasured(source->args(), peakKiB), 0);
        QVERIFY2(!log_.contains("ERROR"), log_.constData());
        QFile copy(upgrade_ + "512_04.ZIP");
        QCOMPARE(copy.size(), size);
        QVERIFY(copy.open(QIODevice::ReadOnly));
        QVERIFY(copy.seek(size - tail.size()));
        QCOMPARE(copy.readAll(), tail);
        // The program's own size is well under this; a copy made through
        // memory needs the archive's size at least once more.
        qInfo("peak resident set of the run: %ld KiB", peakKiB);
        QVERIFY2(peakKiB < 192 * 1024, qPrintable(QString("peak resident set %1 KiB").arg(peakKiB)));
    }

    // Each failure leaves exactly its one line in TARNWELD.ERR.
    // With update.pub beside the program, archives and control files are
    // moved into the upgrade folder only with a good signature: an unsigned
    // archive ends the run with the usual error-file line and stays nowhere.
    void signedDownloads_data() { addKinds(); }
    void signedDownloads()
    {
        QFETCH(int, kind);
        QString why;
        auto source = startSource(Kind(kind), why);
        if (!source)
            MARLOWEN_SKIP_OR_FAIL(qPrintable(why));
        auto admin = [](const QStringList& args) {
            QProcess p;
            p.start(MARLOWEN_ADMIN_EXE, args);
            return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        const QString keys = dir_->filePath("keys") + "/";
        QVERIFY(admin({"keygen", "-p", keys + "update.pub", "-s", keys + "secret.key"}));
        QVERIFY(QFile::copy(keys + "update.pub", program_ + "update.pub"));
        auto addSigned = [&](const QString& name, const QByteArray& bytes) {
            const QString file = keys + name;
            writeFile(file, bytes);
            QVERIFY(admin({"sign", "-s", keys + "secret.key", file}));
            QVERIFY(source->add(name, bytes));
            QVERIFY(source->add(name + ".minisig", readFile(file + ".minisig")));
        };
        addSigned("UPIT.BAT", "echo upgrade\r\n");
        addSigned("512_04.ZIP", "archive 4");
        QVERIFY(source->add("512_05.ZIP", "archive 5, unsigned"));

        QCOMPARE(run(source->args()), 1);
        QVERIFY2(flatLog().contains(
                     "ERROR: The update file [512_05.ZIP] is not used: its signature check failed: no signature"),
                 qPrintable(flatLog()));
        QCOMPARE(readFile(upgrade_ + "TARNWELD.ERR"), QByteArray("Exception processing update files\r\n"));
        QCOMPARE(readFile(upgrade_ + "UPIT.BAT"), QByteArray("echo upgrade\r\n"));
        QCOMPARE(readFile(upgrade_ + "512_04.ZIP"), QByteArray("archive 4"));
        QVERIFY(!QFile::exists(upgrade_ + "512_05.ZIP"));
        QVERIFY(!QFile::exists(program_ + "updates/512_05.ZIP"));
    }

    // A signature vouches for the name it was made for: an old archive
    // served with its signature as a newer version, or as a control file,
    // ends the run with the error-file line and reaches neither folder.
    void signatureNamesTheFile_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("servedAs");
        for (const auto& [kind, label] : {std::pair{Kind::Local, "local"}, std::pair{Kind::Https, "https"}}) {
            QTest::addRow("%s, old archive as 999_99.ZIP", label) << int(kind) << "999_99.ZIP";
            QTest::addRow("%s, archive as UPIT.BAT", label) << int(kind) << "UPIT.BAT";
        }
    }

    void signatureNamesTheFile()
    {
        QFETCH(int, kind);
        QFETCH(QString, servedAs);
        QString why;
        auto source = startSource(Kind(kind), why);
        if (!source)
            MARLOWEN_SKIP_OR_FAIL(qPrintable(why));
        auto admin = [](const QStringList& args) {
            QProcess p;
            p.start(MARLOWEN_ADMIN_EXE, args);
            return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        };
        const QString keys = dir_->filePath("keys") + "/";
        QVERIFY(admin({"keygen", "-p", keys + "update.pub", "-s", keys + "secret.key"}));
        QVERIFY(QFile::copy(keys + "update.pub", program_ + "update.pub"));
        writeFile(keys + "512_04.ZIP", "archive 4");
        QVERIFY(admin({"sign", "-s", keys + "secret.key", keys + "512_04.ZIP"}));
        for (const QString& name : {QStringLiteral("512_04.ZIP"), servedAs}) {
            QVERIFY(source->add(name, "archive 4"));
            QVERIFY(source->add(name + ".minisig", readFile(keys + "512_04.ZIP.minisig")));
        }

        QCOMPARE(run(source->args()), 1);
        QVERIFY2(flatLog().contains("ERROR: The update file [" + servedAs +
                                    "] is not used: its signature check failed: the signature was made for the file "
                                    "\"512_04.ZIP\", not \"" +
                                    servedAs + "\""),
                 qPrintable(flatLog()));
        QCOMPARE(readFile(upgrade_ + "TARNWELD.ERR"), QByteArray("Exception processing update files\r\n"));
        QVERIFY(!QFile::exists(upgrade_ + servedAs));
        QVERIFY(!QFile::exists(program_ + "updates/" + servedAs));
        // The archive under its own name still goes in, unless the control
        // file before it stopped the run.
        const bool control = servedAs == "UPIT.BAT";
        QCOMPARE(QFile::exists(upgrade_ + "512_04.ZIP"), !control);
        QCOMPARE(history(),
                 control ? QStringList() : QStringList{"512_04.ZIP|0|Successful|Update file successfully downloaded|"});
    }

    void failureWritesErrorFile_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("scenario");
        QTest::addColumn<QString>("error"); // a trailing "*" matches any rest of the line
        QTest::addRow("missing password") << int(Kind::Sftp) << "no password"
                                          << "Missing FTP control parameters";
        QTest::addRow("https folder not there") << int(Kind::Https) << "no folder"
                                                << "Unable to access the FTP folder [//keltados/missing]. *";
        QTest::addRow("sftp folder not there") << int(Kind::Sftp) << "no folder"
                                               << "Unable to access the FTP folder [//keltados/missing]. *";
        QTest::addRow("listed archive not on the server") << int(Kind::Https) << "listed only"
                                                          << "Exception processing update files";
        QTest::addRow("archive cannot be put in place") << int(Kind::Local) << "target blocked"
                                                        << "Exception processing update files";
        QTest::addRow("control file cannot be put in place") << int(Kind::Local) << "control blocked"
                                                             << "Exception processing update files";
    }

    void failureWritesErrorFile()
    {
        QFETCH(int, kind);
        QFETCH(QString, scenario);
        QFETCH(QString, error);
        QStringList args;
        std::unique_ptr<Source> source;
        QTcpServer probe; // the Internet probe's target when no server runs
        if (scenario == "no password") {
            QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
            writeIni(QString("ProbeFtpServer=127.0.0.1:%1\r\n").arg(probe.serverPort()));
            args = {"Ftp=127.0.0.1", "Port=1", "User=someone"};
        } else {
            QString why;
            source = startSource(Kind(kind), why);
            if (!source)
                MARLOWEN_SKIP_OR_FAIL(qPrintable(why));
            args = source->args();
        }
        // The first Dir argument counts: a folder the server does not have.
        if (scenario == "no folder")
            args.prepend("Dir=missing");
        if (scenario == "listed only") {
            QVERIFY(source->add("512_04.ZIP", "there"));
            QVERIFY(source->listOnly("512_05.ZIP", 10));
            QVERIFY(source->add("512_06.ZIP", "never reached"));
        }
        if (scenario == "target blocked") {
            QVERIFY(source->add("512_04.ZIP", "there"));
            QVERIFY(source->add("512_05.ZIP", "blocked"));
            QVERIFY(source->add("512_06.ZIP", "never reached"));
            writeFile(upgrade_ + "512_05.ZIP/inside", "a folder in the way");
        }
        if (scenario == "control blocked") {
            QVERIFY(source->add("UPIT.BAT", "blocked"));
            QVERIFY(source->add("512_04.ZIP", "never reached"));
            writeFile(upgrade_ + "UPIT.BAT/inside", "a folder in the way");
        }

        QCOMPARE(run(args), 1);
        const QByteArray text = readFile(upgrade_ + "TARNWELD.ERR");
        QVERIFY2(text.endsWith("\r\n") && text.count("\n") == 1, text.constData());
        const QString line = QString::fromUtf8(text.chopped(2));
        if (error.endsWith('*'))
            QVERIFY2(line.startsWith(error.chopped(1)), qPrintable(line));
        else
            QCOMPARE(line, error);
        // Logged as an error too, except where the missing items are logged one by one.
        const bool itemised = scenario == "no password";
        QCOMPARE(flatLog().contains("ERROR: " + line.trimmed()), !itemised);
        if (itemised)
            QVERIFY2(logged("ERROR: SFTP password not specified"), log_.constData());

        if (scenario == "listed only") {
            const QString flat = flatLog();
            QVERIFY2(flat.contains("ERROR: Local file [512_05.ZIP] does not exist after download"), qPrintable(flat));
            QVERIFY(flat.indexOf("ERROR: Local file [512_05.ZIP] does not exist after download") <
                    flat.indexOf("ERROR: Exception processing update files"));
        }
        if (scenario == "listed only" || scenario == "target blocked") {
            // What was in place before the failure stays and is recorded;
            // nothing after it is fetched.
            QCOMPARE(readFile(upgrade_ + "512_04.ZIP"), QByteArray("there"));
            QCOMPARE(history(), QStringList{"512_04.ZIP|0|Successful|Update file successfully downloaded|"});
            QVERIFY(!log_.contains("Downloading update file: 512_06.ZIP"));
            QVERIFY(!QFile::exists(upgrade_ + "512_06.ZIP"));
        }
        if (scenario == "control blocked") {
            QCOMPARE(history(), QStringList());
            QVERIFY(!log_.contains("Downloading update file: 512_04.ZIP"));
        }
    }
};

QTEST_GUILESS_MAIN(TestDosDownload)
#include "tst_dosdownload.moc"

// The folder scanner against a real OpenSSH server on loopback: listings into
// FILES and PATH, downloads, logins, host keys, cancel and a dropped server
// (a frozen one: tst_scanner_stall).

#include "ServerFixtures.h"
#include "SftpClient.h"
#include "TestSupport.h"
#include "TransferTestSupport.h"
#include "os/Timing.h"

#include <QBuffer>
#include <QFileInfo>
#include <QTimer>

#include <signal.h>

using namespace transfertest;

namespace {
// The remote folder, as a path on the server. The same file sits on local disk at server.Root() +
// Folder, which the tests read to compare content and times.
const QString Folder = QStringLiteral("/kelta32/DIR");
}

// Test class for the folder scanner over SFTP. One test sshd serves the whole class, started and
// filled once in initTestCase and stopped in cleanupTestCase. Each test gets a fresh
// ProgramFolderScope in init. Tests that need another login method, a replaced host key, a request
// filter or a session log start a server of their own, so the shared one stays unchanged.
class TestScannerSftp : public QObject {
    Q_OBJECT

private:
    // The shared server. Its files are added once and no test alters them.
    fixtures::SshServer server;
    std::unique_ptr<ProgramFolderScope> scope;

    // An SFTP scanner for Server's account, not yet connected.
    static std::unique_ptr<tQentFolderScanner> scannerFor(fixtures::SshServer& Server)
    {
        // ftFtp is the folder type these tests give an SFTP scanner; its PATH rows carry
        // FOLDER_TYPE_ID 0.
        auto s = MakeScanner(ftFtp);
        s->FtpServer = QStringLiteral("127.0.0.1");
        s->FtpPort = Server.Port();
        s->FtpUser = Server.User();
        s->ftpPass = Server.Password();
        return s;
    }

    // Connect's outcome is not checked here. Tests that depend on it assert Connected()
    // themselves.
    std::unique_ptr<tQentFolderScanner> connected()
    {
        auto s = scannerFor(server);
        s->Connect();
        return s;
    }

    QStringList leftovers(const QString& Dir)
    {
        return QDir(Dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

private slots:
    // Without a working test sshd, the whole class is skipped or failed through
    // MARLOWEN_SKIP_OR_FAIL. The files cover a listing folder, names that no local file may take,
    // a range of sizes, one 48 MiB file and 400 names.
    void initTestCase()
    {
        if (!server.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable(QStringLiteral("SFTP tests need a test sshd: ") + server.Error()));
        QVERIFY(server.AddFile(Folder + QStringLiteral("/20260101 1 First.EXE"), QByteArray(1000, 'x')));
        QVERIFY(server.AddFile(Folder + QStringLiteral("/20260101 1 First.rtf"), "{\\rtf1 notes}"));
        QVERIFY(server.AddFile(Folder + QStringLiteral("/readonly.txt"), "r"));
        QFile::setPermissions(server.Root() + Folder + QStringLiteral("/readonly.txt"),
                              QFileDevice::ReadOwner | QFileDevice::ReadGroup | QFileDevice::ReadOther);
        QVERIFY(server.AddFile(Folder + QStringLiteral("/sub/inner.txt"), "inner"));
        QVERIFY(server.AddFile(Folder + QStringLiteral("/Sub2/deeper/x.txt"), "x"));
        // Names that must never become local file names.
        QVERIFY(server.AddFile(Folder + QStringLiteral("/bad\\name.exe"), "b"));
        QVERIFY(server.AddFile(Folder + QStringLiteral("/c:evil.exe"), "c"));
        QVERIFY(server.AddFile(Folder + QStringLiteral("/tab\tname.exe"), "t"));
        // The sizes are 0, 1, 64 KiB, 1 MiB, 1 MiB+123 (1048699) and 3 MiB+7 (3145735).
        // downloadsWholeFiles uses the same list, so every row has its file, and other tests reuse
        // 1048699 and 3145735 by name.
        for (qint64 size : {0LL, 1LL, 65536LL, 1048576LL, 1048576LL + 123, 3 * 1048576LL + 7})
            QVERIFY(server.AddPatternFile(QStringLiteral("/sizes/%1.bin").arg(size), size));
        // 48 MiB is large enough that the cancel at 4 MiB, and the kill at the first report, both
        // land in the middle of the file.
        QVERIFY(server.AddPatternFile(QStringLiteral("/big/big.bin"), 48LL * 1048576));
        // More names than one reply of the server holds (about 100).
        for (int i = 0; i < 400; ++i)
            QVERIFY(server.AddFile(QStringLiteral("/many/%1 file.txt").arg(i, 4, 10, QLatin1Char('0')), "m"));
    }

    void cleanupTestCase() { server.Stop(); }

    // Runs before every test: a new program folder, a check that the data module reports no
    // creation error, and the 60-second stall limit.
    void init()
    {
        scope = std::make_unique<ProgramFolderScope>();
        QVERIFY2(dm->CreationError().isEmpty(), qPrintable(dm->CreationError()));
        Settings.TransferStallSeconds = 60;
    }

    void cleanup() { scope.reset(); }

    // The first Connect records the host key in known_hosts in the program folder and logs it.
    // Unlike a local listing, the SFTP listing keeps ".", "..", sub-folders and the hostile names
    // as FILES rows. Folders carry TYPE_ID 1, files a null TYPE_ID, and the PATH row is stored
    // with forward slashes and type 0.
    void listsFolderIntoCatalogue()
    {
        auto s = connected();
        QVERIFY(s->Connected());
        QVERIFY(LogHas(QStringLiteral("SFTP host key of [127.0.0.1]:%1 recorded in known_hosts").arg(server.Port())));
        QVERIFY(QFileInfo(ProgramFolder + QStringLiteral("known_hosts")).size() > 0);
        QVERIFY(s->OpenFolder(Folder));
        s->ScanFolder(Folder);

        QCOMPARE(PathNames(), QStringList{Folder + QLatin1Char('/')});
        QCOMPARE(dm->TablePath->FieldByName(QStringLiteral("FOLDER_TYPE_ID"))->AsInteger(), 0);
        const int pathId = dm->TablePath->FieldByName(QStringLiteral("ID"))->AsInteger();

        QStringList names = FileNames();
        names.sort();
        QStringList expected{QStringLiteral("."),
                             QStringLiteral(".."),
                             QStringLiteral("20260101 1 First.EXE"),
                             QStringLiteral("20260101 1 First.rtf"),
                             QStringLiteral("Sub2"),
                             QStringLiteral("bad\\name.exe"),
                             QStringLiteral("c:evil.exe"),
                             QStringLiteral("readonly.txt"),
                             QStringLiteral("sub"),
                             QStringLiteral("tab\tname.exe")};
        expected.sort();
        QCOMPARE(names, expected);

        QVERIFY(LocateFile(QStringLiteral("20260101 1 First.EXE")));
        tQentTable* f = dm->TableFiles;
        QCOMPARE(f->FieldByName(QStringLiteral("SIZE"))->AsLargeInt(), 1000);
        QCOMPARE(f->FieldByName(QStringLiteral("EXT"))->AsString(), QStringLiteral(".EXE"));
        QCOMPARE(f->FieldByName(QStringLiteral("PATH_ID"))->AsInteger(), pathId);
        QVERIFY(f->FieldByName(QStringLiteral("TYPE_ID"))->IsNull());
        QCOMPARE(f->FieldByName(QStringLiteral("READ_ONLY"))->AsBoolean(), false);
        const QDateTime mtime =
            QFileInfo(server.Root() + Folder + QStringLiteral("/20260101 1 First.EXE")).lastModified();
        // DATE must match the server file's time within a second.
        QVERIFY(qAbs(f->FieldByName(QStringLiteral("DATE"))->AsDateTime().secsTo(mtime)) <= 1);

        QVERIFY(LocateFile(QStringLiteral("readonly.txt")));
        // readonly.txt has no write bit on the server, so READ_ONLY is set.
        QCOMPARE(f->FieldByName(QStringLiteral("READ_ONLY"))->AsBoolean(), true);
        QVERIFY(LocateFile(QStringLiteral("sub")));
        QCOMPARE(f->FieldByName(QStringLiteral("TYPE_ID"))->AsInteger(), 1);
        QVERIFY(LocateFile(QStringLiteral("..")));
        QCOMPARE(f->FieldByName(QStringLiteral("TYPE_ID"))->AsInteger(), 1);
        s->Disconnect();
        QVERIFY(!s->Connected());
    }

    // Every folder of the tree gets a PATH row. In the case-sensitive sort, "Sub2/" comes before
    // "sub/", because 'S' orders before 's'. Which folder is listed last depends on the server's
    // order, so FILES may hold inner.txt or x.txt, but never the top folder's files.
    void subFoldersEachEmptyTheCatalogue()
    {
        auto s = connected();
        s->ScanSubFolders = true;
        QVERIFY(s->OpenFolder(Folder));
        s->ScanFolder(Folder);
        QStringList paths = PathNames();
        paths.sort();
        QCOMPARE(paths, (QStringList{Folder + QStringLiteral("/"), Folder + QStringLiteral("/Sub2/"),
                                     Folder + QStringLiteral("/Sub2/deeper/"), Folder + QStringLiteral("/sub/")}));
        // FILES holds the rows of the folder listed last.
        const QStringList names = FileNames();
        QVERIFY2(names.contains(QStringLiteral("inner.txt")) || names.contains(QStringLiteral("x.txt")),
                 qPrintable(names.join(QLatin1Char(','))));
        QVERIFY(!names.contains(QStringLiteral("20260101 1 First.EXE")));
    }

    // Without Connect, a scan writes neither PATH nor FILES, and OpenFolder fails. Compare the
    // local scanner, which registers even a missing folder.
    void scanWithoutSessionChangesNothing()
    {
        auto s = MakeScanner(ftFtp);
        s->ScanFolder(Folder);
        QVERIFY(PathNames().isEmpty());
        QVERIFY(FileNames().isEmpty());
        QVERIFY(!s->OpenFolder(Folder));
    }

    // OpenFolder on a missing folder fails and leaves a server message. ScanFolder called anyway
    // must not throw: it logs the error with the trailing-slash path and its exception type, and
    // still records the PATH row.
    void missingFolderFailsOpen()
    {
        auto s = connected();
        QVERIFY(!s->OpenFolder(QStringLiteral("/kelta32/none")));
        QVERIFY(!s->GetLastServerMessage().isEmpty());
        // Listing it anyway: the error is logged and the folder still registered.
        s->ScanFolder(QStringLiteral("/kelta32/none"));
        QVERIFY(LogHas(QStringLiteral("Unable to retrieve directory listing due to error \"Unable to open the "
                                      "directory /kelta32/none/: ")));
        QVERIFY(LogHas(QStringLiteral("\" - Exception Type: ESftpError")));
        QCOMPARE(PathNames(), QStringList{QStringLiteral("/kelta32/none/")});
        QVERIFY(FileNames().isEmpty());
    }

    void downloadsWholeFiles_data()
    {
        QTest::addColumn<qint64>("size");
        // One row for each size placed under /sizes in initTestCase.
        for (qint64 size : {0LL, 1LL, 65536LL, 1048576LL, 1048576LL + 123, 3 * 1048576LL + 7})
            QTest::addRow("%lld bytes", size) << size;
    }

    // Each download replaces an existing local file. OnTransfer reports a pair (Sent, Total): Sent
    // is the bytes since the last report, and Total is the new position. Reports (a, a) then (b,
    // a+b) pass, and the last position must equal the size. For the 0-byte file there may be no
    // report, and the position stays 0.
    void downloadsWholeFiles()
    {
        QFETCH(qint64, size);
        auto s = connected();
        QList<QPair<qint32, qint64>> reports;
        s->OnTransfer = [&](QObject*, qint32 Sent, qint64 Total) { reports << qMakePair(Sent, Total); };
        const QString remote = QStringLiteral("/sizes/%1.bin").arg(size);
        const QString local = ProgramFolder + QStringLiteral("file.bin");
        fixtures::WriteFile(local, "an older copy");
        QVERIFY(s->DownloadFile(remote, local));
        QCOMPARE(ReadAll(local), ReadAll(server.Root() + remote));
        // Each report gives the bytes since the one before and the new position.
        qint64 position = 0;
        for (const auto& r : reports) {
            QCOMPARE(r.second - position, qint64(r.first));
            position = r.second;
        }
        QCOMPARE(position, size);
        // The filter also matches hidden ".file.bin.partial" names, so only the final file may be
        // left after a success.
        QCOMPARE(leftovers(ProgramFolder).filter(QStringLiteral("file.bin")), QStringList{QStringLiteral("file.bin")});
    }

    // Drives SftpClient directly into an in-memory buffer, with 1 MiB requests and four in flight.
    // DownloadFile returns the number of bytes written. The 3145735-byte file spans several
    // requests and ends in a 7-byte tail.
    void shortRepliesAreFilledInPlace()
    {
        // Requests larger than the server answers in one reply come back
        // short; the missing part of each is read at its own offset.
        SftpClient client;
        client.Address = QStringLiteral("127.0.0.1");
        client.Port = server.Port();
        client.Username = server.User();
        client.Password = server.Password();
        // A known_hosts in the program folder, as the scanner uses, so the shared server's key can
        // be checked or recorded.
        client.KnownHostsFile = ProgramFolder + QStringLiteral("known_hosts");
        client.ChunkSize = 1024 * 1024;
        client.PipelineDepth = 4;
        client.Open();
        QBuffer sink;
        sink.open(QIODevice::WriteOnly);
        const QString remote = QStringLiteral("/sizes/3145735.bin");
        QCOMPARE(client.DownloadFile(remote, sink), qint64(3145735));
        QVERIFY(sink.data() == ReadAll(server.Root() + remote));
        client.Close();
    }

    // On a missing remote file, DownloadFile removes the old local copy and leaves a server
    // message.
    void missingRemoteFileLeavesNoFile()
    {
        auto s = connected();
        const QString local = ProgramFolder + QStringLiteral("gone.bin");
        fixtures::WriteFile(local, "old");
        QVERIFY(!s->DownloadFile(QStringLiteral("/sizes/none.bin"), local));
        QVERIFY(!QFileInfo::exists(local));
        QVERIFY(!s->GetLastServerMessage().isEmpty());
    }

    // The handler does nothing, so only the display records progress here. The display must see
    // one busy start and one stop, and its counts follow the reported positions.
    void progressDisplayFollowsPositions()
    {
        auto s = connected();
        RecordingDisplay display;
        s->FolderScannerStatusBar = &display;
        s->OnTransfer = [](QObject*, qint32, qint64) {};
        const QString remote = QStringLiteral("/sizes/3145735.bin");
        QVERIFY(s->DownloadFile(remote, ProgramFolder + QStringLiteral("p.bin")));
        QCOMPARE(display.BusyStarts, 1);
        QCOMPARE(display.BusyStops, 1);
        QVERIFY(display.BytesShown);
        // The first report moves nothing; the caption trails by one report.
        QVERIFY(!display.Counts.isEmpty());
        const qint64 first = display.Counts.first();
        QVERIFY(first > 0 && first <= qint64(SftpClient::DefaultChunkSize));
        // The first report adds nothing to Advanced, so Advanced is the total minus the first
        // count. A first count of 65536, for example, would leave 3145735 - 65536 = 3080199.
        QCOMPARE(display.Advanced, 3145735 - first);
    }

    // A wrong password must log both failure wordings and the exception type. LoginFailed() must
    // report it, the password must never appear in the log, and OpenFolder must fail afterwards.
    void wrongPasswordLogsBothWordings()
    {
        auto s = MakeScanner(ftFtp);
        s->FtpServer = QStringLiteral("127.0.0.1");
        s->FtpPort = server.Port();
        s->FtpUser = server.User();
        s->ftpPass = QStringLiteral("not-") + server.Password();
        s->Connect();
        QVERIFY(!s->Connected());
        QVERIFY(s->LoginFailed());
        QVERIFY(LogHas(QStringLiteral("Login to the SFTP server has failed")));
        QVERIFY(LogHas(QStringLiteral("Login to SFTP server failed due to error \"")));
        QVERIFY(LogHas(QStringLiteral("- Exception Type: ESftpError")));
        QVERIFY(!LogText().contains(s->ftpPass));
        QVERIFY(!s->OpenFolder(Folder));
    }

    // FreePort gives a port with no listener, so the connection fails before any login. Only the
    // connection wording may be logged.
    void unreachableServerLogsConnectionWording()
    {
        auto s = MakeScanner(ftFtp);
        s->FtpServer = QStringLiteral("127.0.0.1");
        s->FtpPort = fixtures::FreePort();
        s->FtpUser = server.User();
        s->ftpPass = server.Password();
        s->Connect();
        QVERIFY(!s->Connected());
        QVERIFY(LogHas(QStringLiteral("Connection to SFTP server failed due to error \"")));
        QVERIFY(!LogHas(QStringLiteral("Login to")));
        QVERIFY(!s->OpenFolder(Folder));
    }

    // A new host key that cannot be recorded refuses the connection instead
    // of trusting a key that nobody will remember.
    void unrecordableHostKeyIsRefused()
    {
        // A fresh options value is used instead of s->Options(), so the stall limit is copied in
        // by hand to match the other tests.
        auto s = MakeScanner(ftFtp);
        FolderScannerOptions options;
        options.StallSeconds = Settings.TransferStallSeconds;
        // Its folder is a plain file: nothing can be created below it.
        QVERIFY(fixtures::WriteFile(ProgramFolder + QStringLiteral("blocked"), "x"));
        // The path goes through a plain file, so neither the folder nor the file can be created.
        options.KnownHostsFile = ProgramFolder + QStringLiteral("blocked/known_hosts");
        s->SetOptions(options);
        s->FtpServer = QStringLiteral("127.0.0.1");
        s->FtpPort = server.Port();
        s->FtpUser = server.User();
        s->ftpPass = server.Password();
        s->Connect();
        QVERIFY(!s->Connected());
        QVERIFY(LogHas(QStringLiteral("ERROR: The SFTP host key of [127.0.0.1]:%1").arg(server.Port())));
        QVERIFY(LogHas(QStringLiteral("could not be recorded in ")));
        // The refusal leaves no session, so any request fails afterwards.
        QVERIFY(!s->OpenFolder(QStringLiteral("/")));
    }

    void changedHostKeyIsRefused()
    {
        // A server of its own, so replacing its host key leaves the shared server's key untouched.
        fixtures::SshServer other;
        if (!other.Start())
            QFAIL(qPrintable(other.Error()));
        QVERIFY(other.AddFile(QStringLiteral("/a/f.txt"), "f"));
        auto s = scannerFor(other);
        s->Connect();
        QVERIFY(s->Connected());
        s->Disconnect();
        // A recorded key is accepted without a new record.
        s->Connect();
        QVERIFY(s->Connected());
        s->Disconnect();
        // Two connections produce one record: the second finds the key already known.
        QCOMPARE(LogCount(QStringLiteral("SFTP host key of [127.0.0.1]:%1 recorded").arg(other.Port())), 1);
        // A snapshot of known_hosts, so the test can show that the refused key is never written
        // into it.
        const QByteArray known = ReadAll(ProgramFolder + QStringLiteral("known_hosts"));
        // The next Connect now meets a key different from the recorded one.
        QVERIFY(other.ReplaceHostKey());
        s->Connect();
        QVERIFY(!s->Connected());
        QVERIFY(
            LogHas(QStringLiteral("ERROR: The SFTP server [127.0.0.1]:%1 presented the host key").arg(other.Port())));
        QVERIFY(LogHas(QStringLiteral("Connection to SFTP server failed due to error \"The host key of [127.0.0.1]:%1 "
                                      "does not match known_hosts\" - Exception Type: ESftpError")
                           .arg(other.Port())));
        // known_hosts is byte for byte as before; the changed key has neither replaced nor joined
        // the old one.
        QCOMPARE(ReadAll(ProgramFolder + QStringLiteral("known_hosts")), known);
        QVERIFY(!s->OpenFolder(QStringLiteral("/a")));
    }

    // A server that takes the password only through keyboard-interactive prompts. Login must
    // succeed with the right password and fail with a wrong one, and a file must download over
    // that session.
    void keyboardInteractiveLogin()
    {
        fixtures::SshServer other;
        if (!other.Start(fixtures::SshServer::Login::KeyboardInteractive))
            QFAIL(qPrintable(other.Error()));
        QVERIFY(other.AddFile(QStringLiteral("/a/f.txt"), "f"));
        auto s = scannerFor(other);
        s->Connect();
        QVERIFY2(s->Connected(), qPrintable(LogText()));
        QVERIFY(s->DownloadFile(QStringLiteral("/a/f.txt"), ProgramFolder + QStringLiteral("f.txt")));
        QCOMPARE(ReadAll(ProgramFolder + QStringLiteral("f.txt")), QByteArray("f"));
        // Disconnect comes first. keptSessionAndItsRenewal shows that a Connect to the same
        // server, port and user reuses the kept session, which would never try the new password.
        s->Disconnect();
        s->ftpPass = QStringLiteral("wrong");
        s->Connect();
        QVERIFY(!s->Connected());
        QVERIFY(LogHas(QStringLiteral("Login to the SFTP server has failed")));
    }

    // Aborts once the position reaches 4 MiB of the 48 MiB file. The final file must not exist,
    // but the partial data and its info file stay, hidden and private, for a later attempt.
    void cancelInTheMiddleLeavesNoFile()
    {
        auto s = connected();
        tQentFolderScanner* raw = s.get();
        s->OnTransfer = [raw](QObject*, qint32, qint64 Total) {
            if (Total >= 4 * 1048576)
                raw->SetAbort(true);
        };
        const QString local = ProgramFolder + QStringLiteral("big.bin");
        QVERIFY(!s->DownloadFile(QStringLiteral("/big/big.bin"), local));
        QVERIFY(!QFileInfo::exists(local));
        // What arrived stays, hidden and owner-only, for the next attempt.
        QCOMPARE(leftovers(ProgramFolder).filter(QStringLiteral("big")),
                 (QStringList{QStringLiteral(".big.bin.partial"), QStringLiteral(".big.bin.partial.info")}));
        // At least 3 MiB of the data must already be on disk when the abort stops the download.
        QVERIFY(QFileInfo(ProgramFolder + QStringLiteral(".big.bin.partial")).size() >= 3 * 1048576);
#ifndef Q_OS_WIN
        // (Windows reports no POSIX modes.)
        QCOMPARE(QFileInfo(ProgramFolder + QStringLiteral(".big.bin.partial")).permissions() & 0x0777,
                 QFileDevice::ReadUser | QFileDevice::WriteUser);
#endif
        // The session goes on; the abort flag holds until it is cleared.
        QVERIFY(!s->DownloadFile(QStringLiteral("/sizes/1.bin"), ProgramFolder + QStringLiteral("one.bin")));
        s->SetAbort(false);
        QVERIFY(s->DownloadFile(QStringLiteral("/sizes/1048699.bin"), ProgramFolder + QStringLiteral("one.bin")));
        QCOMPARE(ReadAll(ProgramFolder + QStringLiteral("one.bin")),
                 ReadAll(server.Root() + QStringLiteral("/sizes/1048699.bin")));
    }

    // The session dies mid-file: a new one carries the rest, and the file
    // arrives whole in the same call.
    void serverDroppingConnectionIsResumed()
    {
        // Shortens the wait before a retry to 20 ms, so the resumed download does not slow the
        // test. The last line of the test restores the default waits.
        sys::waits().downloadRetryMs = 20;
        auto s = connected();
        bool dropped = false;
        // Kills every server session at the first progress report, once only, so the session that
        // takes over is left alone.
        s->OnTransfer = [&](QObject*, qint32, qint64) {
            if (!dropped) {
                dropped = true;
                server.SignalSessions(SIGKILL);
            }
        };
        const QString local = ProgramFolder + QStringLiteral("big.bin");
        // DownloadFile must return true from this one call, with the rest of the file fetched over
        // a new session.
        QVERIFY2(s->DownloadFile(QStringLiteral("/big/big.bin"), local), qPrintable(LogText()));
        QVERIFY(dropped);
        QCOMPARE(ReadAll(local), ReadAll(server.Root() + QStringLiteral("/big/big.bin")));
        // Exactly one break warning: one drop, one resume.
        QCOMPARE(LogCount(QStringLiteral("Warning: The download of [big.bin] broke off with")), 1);
        sys::waits() = sys::Waits{};
    }

    // The server goes away after the first replies of a listing: the scan
    // fails instead of cataloguing part of the folder as all of it.
    void listingCutShortFailsTheScan()
    {
        auto s = connected();
        QVERIFY(s->Connected());
        QVERIFY(s->OpenFolder(QStringLiteral("/many")));
        // The kill is queued for the event loop, so it lands while ScanFolder waits for replies,
        // after OpenFolder has already succeeded.
        QTimer::singleShot(0, [this] { server.SignalSessions(SIGKILL); });
        bool raised = false;
        // Here the scan must throw, unlike the missing-folder case, which only logs.
        try {
            s->ScanFolder(QStringLiteral("/many"));
        } catch (const std::exception&) {
            raised = true;
        }
        QVERIFY(raised);
        QVERIFY(LogText().contains("Unable to retrieve directory listing due to error"));
        // No row of /many may remain, so a cut listing is never catalogued as the whole folder.
        QCOMPARE(FileNames().filter(QStringLiteral("file.txt")), QStringList());
    }

    // One session serves every Connect to the same server, port and user; a
    // session the server dropped while idle, or that turns out dead at the
    // first request after Connect kept it, is replaced by one new session.
    void keptSessionAndItsRenewal()
    {
        fixtures::SshServer own;
        // Makes the server keep a session log; each successful login adds an "Accepted password
        // for " line to it.
        own.LogSessions();
        if (!own.Start())
            QFAIL(qPrintable(own.Error()));
        QVERIFY(own.AddFile(QStringLiteral("f/a.txt"), "alpha"));
        const auto sessions = [&own] { return own.SessionLog().count(QStringLiteral("Accepted password for ")); };
        auto s = scannerFor(own);
        // Three Connects, a folder check and a download share a single login.
        s->Connect();
        s->Connect();
        QVERIFY(s->OpenFolder(QStringLiteral("/f")));
        s->Connect();
        QVERIFY(s->DownloadFile(QStringLiteral("/f/a.txt"), ProgramFolder + QStringLiteral("a1.txt")));
        QCOMPARE(sessions(), 1);

        // The session is killed while idle, and the wait gives the client time to see it drop. The
        // next Connect must open a second session.
        own.SignalSessions(SIGKILL);
        QTest::qWait(300);
        s->Connect();
        QVERIFY(s->OpenFolder(QStringLiteral("/f")));
        QCOMPARE(sessions(), 2);

        // Connect keeps the live session, which is then killed. The download meets the dead
        // session at its first request and renews it within the call, making a third session.
        s->Connect();
        own.SignalSessions(SIGKILL);
        QTest::qWait(300);
        QVERIFY(s->DownloadFile(QStringLiteral("/f/a.txt"), ProgramFolder + QStringLiteral("a2.txt")));
        QCOMPARE(ReadAll(ProgramFolder + QStringLiteral("a2.txt")), QByteArray("alpha"));
        QCOMPARE(sessions(), 3);
        // The host key was recorded once, by the first session.
        QCOMPARE(LogText().count(QStringLiteral("recorded in known_hosts")), 1);
        s->Disconnect();
        QVERIFY(!s->Connected());
    }

    // The sequences check a folder (OpenFolder), then list it (ScanFolder):
    // the listing reads the handle the check opened, so the server sees one
    // open and one close per folder, two round trips fewer than a check that
    // closes its handle and a listing that opens the folder again. A request
    // in between closes the held handle first; a folder that is gone still
    // fails its check.
    void checkAndListingShareOneOpen()
    {
#ifdef Q_OS_WIN
        QSKIP("the SFTP filter that logs the requests runs beside sshd on the POSIX side only");
#endif
        fixtures::SshServer own;
        // A request filter built alongside the tests. It runs between sshd and the SFTP subsystem
        // and can log each request.
        own.SftpFilter = QStringLiteral(SFTPFAULT_EXE);
        if (!own.Start())
            QFAIL(qPrintable(own.Error()));
        QVERIFY(own.AddFile(QStringLiteral("f/a.txt"), "alpha"));
        QVERIFY(own.AddFile(QStringLiteral("g/b.txt"), "beta"));
        // Written by the filter, which runs as the server's account.
        const QString log = own.Root() + QStringLiteral("/requests.log");
        QVERIFY(fixtures::WriteFile(log, QByteArray()));
        // The filter runs as the server's account, so the log file must be writable by others.
        QVERIFY(QFile::setPermissions(log, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther |
                                               QFileDevice::WriteOther));
        // Tells the filter to append each request it sees to the log.
        QVERIFY(fixtures::WriteFile(own.FaultsFile(), "log-requests " + QFile::encodeName(log) + "\n"));
        // Drops the "init" and "realpath ." lines of session set-up, so only the folder requests
        // are compared.
        const auto requests = [&log] {
            QStringList lines = QString::fromUtf8(ReadAll(log)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            lines.removeAll(QStringLiteral("init"));
            lines.removeAll(QStringLiteral("realpath ."));
            return lines;
        };
        auto s = scannerFor(own);
        s->Connect();
        QVERIFY(s->Connected());

        QVERIFY(s->OpenFolder(QStringLiteral("/f")));
        s->ScanFolder(QStringLiteral("/f"));
        QVERIFY(FileNames().contains(QStringLiteral("a.txt")));
        // One opendir, two readdir (the second reports the end of the list) and one close: the
        // check's handle served the listing.
        QCOMPARE(requests(), (QStringList{QStringLiteral("opendir /f"), QStringLiteral("readdir"),
                                          QStringLiteral("readdir"), QStringLiteral("close")}));

        // A fetch between check and listing: the check's handle is closed
        // before the fetch, and the listing opens the folder again.
        QVERIFY(s->OpenFolder(QStringLiteral("/g")));
        QVERIFY(s->DownloadFile(QStringLiteral("/f/a.txt"), ProgramFolder + QStringLiteral("a.txt")));
        QCOMPARE(ReadAll(ProgramFolder + QStringLiteral("a.txt")), QByteArray("alpha"));
        s->ScanFolder(QStringLiteral("/g"));
        QVERIFY(FileNames().contains(QStringLiteral("b.txt")));
        // Skips the four requests of the first folder.
        const QStringList after = requests().mid(4);
        // The handle held for /g is closed before the stat that starts the download.
        QCOMPARE(after.mid(0, 3), (QStringList{QStringLiteral("opendir /g"), QStringLiteral("close"),
                                               QStringLiteral("stat /f/a.txt")}));
        // /g is opened twice, once for the check and once again for the listing.
        QCOMPARE(after.count(QStringLiteral("opendir /g")), 2);
        QCOMPARE(after.mid(after.size() - 4), (QStringList{QStringLiteral("opendir /g"), QStringLiteral("readdir"),
                                                           QStringLiteral("readdir"), QStringLiteral("close")}));

        // A check of another folder lets go of the one held; a folder that
        // does not exist still fails its check.
        const qsizetype before = requests().size();
        QVERIFY(s->OpenFolder(QStringLiteral("/f")));
        QVERIFY(!s->OpenFolder(QStringLiteral("/none")));
        // Checking /f closes nothing, because no handle is held. Checking /none closes the /f
        // handle first. The failed opendir of /none leaves nothing to close.
        QCOMPARE(requests().mid(before), (QStringList{QStringLiteral("opendir /f"), QStringLiteral("close"),
                                                      QStringLiteral("opendir /none")}));
        s->Disconnect();
        QVERIFY(!s->Connected());
    }

    // The three names placed in Folder in initTestCase that no local file may take.
    void hostileNamesAreNotDownloaded_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addRow("backslash") << QStringLiteral("bad\\name.exe");
        QTest::addRow("drive colon") << QStringLiteral("c:evil.exe");
        QTest::addRow("control character") << QStringLiteral("tab\tname.exe");
    }

    // Each hostile name must fail to download, leave neither the file nor a remnant in "updates",
    // log a warning, and never put a raw tab into the log.
    void hostileNamesAreNotDownloaded()
    {
        QFETCH(QString, name);
        auto s = connected();
        QDir().mkpath(ProgramFolder + QStringLiteral("updates"));
        const QString local = ProgramFolder + QStringLiteral("updates/") + name;
        QVERIFY(!s->DownloadFile(Folder + QLatin1Char('/') + name, local));
        QVERIFY(!QFileInfo::exists(local));
        QVERIFY(leftovers(ProgramFolder + QStringLiteral("updates")).isEmpty());
        QVERIFY(LogHas(QStringLiteral("Warning: The file [")));
        QVERIFY(!LogText().contains(QLatin1Char('\t')));
    }
};

// Runs the tests under a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(TestScannerSftp)
#include "tst_scanner_sftp.moc"

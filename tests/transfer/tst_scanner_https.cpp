// The folder scanner against a real nginx on loopback: the "files.txt"
// listing, fetches, authentication, certificates, TLS versions, failed
// statuses, cancel and a dropped server (a frozen one: tst_scanner_stall);
// and the address rule.

#include "CertificateValidator.h"
#include "HttpsClient.h"
#include "ServerFixtures.h"
#include "TestSupport.h"
#include "TransferTestSupport.h"
#include "os/Timing.h"

#include <QFileInfo>

#include <signal.h>

using namespace transfertest;

namespace {
// The remote folder on the shared server, written with a leading slash and no trailing one. It
// serves both as the scanner's folder argument and, after "ftproot", as the path on disk, so the
// catalogue's path row is expected as Folder plus "/".
const QString Folder = QStringLiteral("/kelta32/DIR");
}

// Most slots use the shared nginx started in initTestCase. Certificate and protocol variants start
// their own server inside the slot. init and cleanup give each slot its own ProgramFolderScope,
// and the slots expect ProgramFolder to hold no files left by an earlier slot (files.txt,
// https-ca.pem, downloads).
class TestScannerHttps : public QObject {
    Q_OBJECT

private:
    // Started once and stopped in cleanupTestCase, so the files added in initTestCase serve every
    // slot that uses it.
    fixtures::HttpsServer server;
    // Recreated in init and released in cleanup. Checks such as "files.txt does not exist after a
    // failed OpenFolder" depend on this per-slot reset.
    std::unique_ptr<ProgramFolderScope> scope;

    std::unique_ptr<tQentFolderScanner> scanner(const fixtures::HttpsServer& S, bool TrustTestCa = true)
    {
        if (TrustTestCa)
            QFile::copy(S.CaFile(), ProgramFolder + QStringLiteral("https-ca.pem"));
        // The Ftp-named fields carry the HTTPS server's address, port and login here.
        auto s = MakeScanner(ftHttp);
        s->FtpServer = QStringLiteral("127.0.0.1");
        s->FtpPort = S.Port();
        s->FtpUser = S.User();
        s->ftpPass = S.Password();
        return s;
    }

    // Hidden is needed so dot-prefixed files such as ".big.bin.partial" are listed. Directories
    // are excluded, so an "updates" folder holding only subfolders yields an empty list.
    QStringList leftovers(const QString& Dir)
    {
        return QDir(Dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
    }

private slots:
    // Runs once before all slots and builds the whole served tree. Requests are made only after
    // the proxy variables are set. If nginx cannot start, every HTTPS slot is skipped or failed
    // with the server's error.
    void initTestCase()
    {
        // A proxy of the machine's environment must not carry loopback requests.
        qputenv("no_proxy", "127.0.0.1,localhost");
        qputenv("NO_PROXY", "127.0.0.1,localhost");
        if (!server.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable(QStringLiteral("HTTPS tests need a test nginx: ") + server.Error()));
        // Folder starts with "/", so this gives "ftproot/kelta32/DIR".
        const QString dir = QStringLiteral("ftproot") + Folder;
        // The first line is padded with spaces and ends in CRLF. This checks that names and sizes
        // are trimmed while inner spaces, as in "20260101 1 First.EXE", are kept. Big.bin is only
        // listed, with 5368709120 bytes (5 × 1073741824), a size too large for 32 bits.
        QVERIFY(server.AddFile(dir + QStringLiteral("/files.txt"),
                               "   Setup.exe  |  2048  \r\n20260101 1 First.EXE|1000\n"
                               "20260101 1 First.rtf|13\nBig.bin|5368709120\n"));
        QVERIFY(server.AddFile(dir + QStringLiteral("/20260101 1 First.EXE"), QByteArray(1000, 'x')));
        QVERIFY(server.AddFile(dir + QStringLiteral("/20260101 1 First.rtf"), "{\\rtf1 notes}"));
        QVERIFY(server.AddFile(dir + QStringLiteral("/sub/x.txt"), "x"));
        // The third line has no "|", so a scan is expected to stop there after posting good.exe
        // and next.exe. later.exe is never reached.
        QVERIFY(server.AddFile(QStringLiteral("ftproot/bad/files.txt"),
                               "good.exe|10\nnext.exe | 20\nbad line\nlater.exe|5\n"));
        // Each name except safe.exe would leave the target folder or is not a plain file name.
        // Only safe.exe has content on the server.
        QVERIFY(server.AddFile(QStringLiteral("ftproot/hostile/files.txt"),
                               "../../evil.exe|1\na\\b.exe|1\nc:x.exe|1\n..|0\nsafe.exe|4\n"));
        QVERIFY(server.AddFile(QStringLiteral("ftproot/hostile/safe.exe"), "safe"));
        // A listing with zero bytes.
        QVERIFY(server.AddFile(QStringLiteral("ftproot/empty/files.txt"), ""));
        QByteArray sizes;
        // These are the same four sizes as downloadsWholeFiles_data. Each one gets a pattern file
        // and a listing line, for example "16384.bin|16384". The largest is 1048576 + 123 =
        // 1048699 bytes, a little over one MiB.
        for (qint64 size : {0LL, 1LL, 16384LL, 1048576LL + 123}) {
            QVERIFY(server.AddPatternFile(QStringLiteral("ftproot/sizes/%1.bin").arg(size), size));
            sizes += QByteArray::number(size) + ".bin|" + QByteArray::number(size) + "\n";
        }
        QVERIFY(server.AddFile(QStringLiteral("ftproot/sizes/files.txt"), sizes));
        // 64 MiB = 67108864 bytes, matching the listing. That is large enough to cancel at 4 MiB
        // and to kill the worker mid-file.
        QVERIFY(server.AddPatternFile(QStringLiteral("ftproot/big/big.bin"), 64LL * 1048576));
        QVERIFY(server.AddFile(QStringLiteral("ftproot/big/files.txt"), "big.bin|67108864\n"));
    }

    void cleanupTestCase() { server.Stop(); }

    // These steps run before every slot, so a slot that changes TransferStallSeconds cannot affect
    // the next one.
    void init()
    {
        scope = std::make_unique<ProgramFolderScope>();
        // If the data module failed to come up in the new scope, every catalogue check would be
        // meaningless, so the slot stops here with the error text.
        QVERIFY2(dm->CreationError().isEmpty(), qPrintable(dm->CreationError()));
        Settings.TransferStallSeconds = 60;
    }

    void cleanup() { scope.reset(); }

    // OpenFolder is expected to fetch the listing into ProgramFolder/files.txt. ScanFolder then
    // parses it and fires OnFindFile once per row, so 4 listing lines give found == 4, in listing
    // order. Padding is trimmed: "   Setup.exe  |  2048  " becomes name "Setup.exe", size 2048 and
    // extension ".exe". The listing has no dates, so DATE holds 1899-12-30 midnight.
    void listsFilesTxtIntoCatalogue()
    {
        auto s = scanner(server);
        QVERIFY(s->OpenFolder(Folder));
        QVERIFY(QFileInfo::exists(ProgramFolder + QStringLiteral("files.txt")));
        int found = 0;
        s->OnFindFile = [&](QObject*) { ++found; };
        s->ScanFolder(Folder);
        QCOMPARE(found, 4);
        QCOMPARE(FileNames(), (QStringList{QStringLiteral("Setup.exe"), QStringLiteral("20260101 1 First.EXE"),
                                           QStringLiteral("20260101 1 First.rtf"), QStringLiteral("Big.bin")}));
        QCOMPARE(PathNames(), QStringList{Folder + QLatin1Char('/')});
        QCOMPARE(dm->TablePath->FieldByName(QStringLiteral("FOLDER_TYPE_ID"))->AsInteger(), 2);
        QVERIFY(LocateFile(QStringLiteral("Setup.exe")));
        tQentTable* f = dm->TableFiles;
        QCOMPARE(f->FieldByName(QStringLiteral("SIZE"))->AsLargeInt(), 2048);
        QCOMPARE(f->FieldByName(QStringLiteral("EXT"))->AsString(), QStringLiteral(".exe"));
        QCOMPARE(f->FieldByName(QStringLiteral("DATE"))->AsDateTime(), QDateTime(QDate(1899, 12, 30), QTime(0, 0)));
        QCOMPARE(f->FieldByName(QStringLiteral("PATH_ID"))->AsInteger(),
                 dm->TablePath->FieldByName(QStringLiteral("ID"))->AsInteger());
        QVERIFY(LocateFile(QStringLiteral("Big.bin")));
        QCOMPARE(f->FieldByName(QStringLiteral("SIZE"))->AsLargeInt(), 5368709120LL);

        // The version line is written at the first fetch only.
        QVERIFY(s->DownloadFile(QStringLiteral("20260101 1 First.EXE"), ProgramFolder + QStringLiteral("f.exe")));
        QCOMPARE(ReadAll(ProgramFolder + QStringLiteral("f.exe")), QByteArray(1000, 'x'));
        QCOMPARE(LogCount(QStringLiteral("SSL Version = sbTLS13")), 1);
        // The password used for the fetches must not appear anywhere in the log.
        QVERIFY(!LogText().contains(server.Password()));
    }

    // This server offers TLSv1.2 only. After one listing fetch and one file fetch, the log names
    // the version exactly once, and SslVersionName reports the same text.
    void tls12IsNamedOnce()
    {
        fixtures::HttpsServer tls12;
        if (!tls12.Start(fixtures::HttpsServer::Certificate::SignedByTestCa, QStringLiteral("TLSv1.2")))
            QFAIL(qPrintable(tls12.Error()));
        QVERIFY(tls12.AddFile(QStringLiteral("ftproot/A/files.txt"), "a.txt|1\n"));
        QVERIFY(tls12.AddFile(QStringLiteral("ftproot/A/a.txt"), "a"));
        auto s = scanner(tls12);
        QVERIFY(s->OpenFolder(QStringLiteral("A")));
        QVERIFY(s->DownloadFile(QStringLiteral("a.txt"), ProgramFolder + QStringLiteral("a.txt")));
        QCOMPARE(LogCount(QStringLiteral("SSL Version = ")), 1);
        QVERIFY(LogHas(QStringLiteral("SSL Version = sbTLS12")));
        QCOMPARE(s->SslVersionName(), QStringLiteral("sbTLS12"));
    }

    // This server offers only TLSv1 and TLSv1.1, so OpenFolder must fail. No version line is
    // logged because no connection is ever established.
    void oldProtocolsAreRefused()
    {
        fixtures::HttpsServer old;
        if (!old.Start(fixtures::HttpsServer::Certificate::SignedByTestCa, QStringLiteral("TLSv1 TLSv1.1")))
            QFAIL(qPrintable(old.Error()));
        QVERIFY(old.AddFile(QStringLiteral("ftproot/A/files.txt"), "a.txt|1\n"));
        auto s = scanner(old);
        QVERIFY(!s->OpenFolder(QStringLiteral("A")));
        // The server's alert reaches the log through the error table.
        QVERIFY2(LogHas(QStringLiteral("Client HTTPS error code 75795 [Protocol version.] has been reported.")),
                 qPrintable(LogText()));
        QVERIFY(!LogHas(QStringLiteral("SSL Version = ")));
    }

    // A stale files.txt in ProgramFolder, with no OpenFolder call before it, is not parsed.
    // ScanFolder still records the folder's path row.
    void scanWithoutOpenFolderListsNothing()
    {
        auto s = scanner(server);
        fixtures::WriteFile(ProgramFolder + QStringLiteral("files.txt"), "stale.exe|1\n");
        s->ScanFolder(Folder);
        QVERIFY(FileNames().isEmpty());
        QCOMPARE(PathNames(), QStringList{Folder + QLatin1Char('/')});
    }

    // These sizes cover an empty file, one byte, 16 KiB and just over 1 MiB. All are served from
    // "sizes".
    void downloadsWholeFiles_data()
    {
        QTest::addColumn<qint64>("size");
        for (qint64 size : {0LL, 1LL, 16384LL, 1048576LL + 123})
            QTest::addRow("%lld bytes", size) << size;
    }

    // Sent values from each OnTransfer call must add up to the file size, and the last Total must
    // equal it. For 0 bytes both sum and last stay 0, which also passes if no callback fires.
    void downloadsWholeFiles()
    {
        QFETCH(qint64, size);
        auto s = scanner(server);
        QVERIFY(s->OpenFolder(QStringLiteral("sizes")));
        qint64 last = 0;
        qint64 sum = 0;
        s->OnTransfer = [&](QObject*, qint32 Sent, qint64 Total) {
            sum += Sent;
            last = Total;
        };
        const QString local = ProgramFolder + QStringLiteral("x.bin");
        QVERIFY(s->DownloadFile(QStringLiteral("%1.bin").arg(size), local));
        QCOMPARE(ReadAll(local), ReadAll(server.DocumentRoot() + QStringLiteral("/ftproot/sizes/%1.bin").arg(size)));
        QCOMPARE(sum, size);
        QCOMPARE(last, size);
    }

    // Each row gives a file, whether to break the password after OpenFolder, and the status the
    // warning must quote.
    void failedStatusesAreNoFile_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<bool>("wrongPassword");
        QTest::addColumn<QString>("status");
        QTest::addRow("404") << QStringLiteral("none.exe") << false << QStringLiteral("404");
        QTest::addRow("401") << QStringLiteral("20260101 1 First.EXE") << true << QStringLiteral("401");
        // "sub" is a directory, and nginx answers a request for a directory without a trailing
        // slash with 301.
        QTest::addRow("301 for a folder") << QStringLiteral("sub") << false << QStringLiteral("301");
    }

    // The password is broken only after OpenFolder has succeeded, so the 401 comes from the file
    // fetch. On failure, the older copy at the target path is gone and no file with "target" in
    // its name is left.
    void failedStatusesAreNoFile()
    {
        QFETCH(QString, file);
        QFETCH(bool, wrongPassword);
        QFETCH(QString, status);
        auto s = scanner(server);
        QVERIFY(s->OpenFolder(Folder));
        if (wrongPassword)
            s->ftpPass = QStringLiteral("wrong");
        const QString local = ProgramFolder + QStringLiteral("target.exe");
        fixtures::WriteFile(local, "an older copy");
        QVERIFY(!s->DownloadFile(file, local));
        QVERIFY(!QFileInfo::exists(local));
        QVERIFY(LogHas(QStringLiteral("Warning: The HTTPS server answered ") + status));
        QVERIFY(!leftovers(ProgramFolder).join(QLatin1Char(' ')).contains(QStringLiteral("target")));
    }

    // The number selects one of four ways to make the listing unreachable, decoded in the test
    // below.
    void unreachableListingFailsOpenFolder_data()
    {
        QTest::addColumn<int>("problem");
        QTest::addRow("wrong password") << 0;
        QTest::addRow("no listing") << 1;
        QTest::addRow("nothing listening") << 2;
        QTest::addRow("authority not trusted") << 3;
    }

    // Problem 3 passes TrustTestCa false, so the test authority is not trusted. Problem 2 moves to
    // a port from FreePort where nothing listens. In each case no files.txt is written, so the
    // later ScanFolder lists nothing.
    void unreachableListingFailsOpenFolder()
    {
        QFETCH(int, problem);
        auto s = scanner(server, problem != 3);
        if (problem == 0)
            s->ftpPass = QStringLiteral("wrong");
        if (problem == 2)
            s->FtpPort = fixtures::FreePort();
        QVERIFY(!s->OpenFolder(problem == 1 ? QStringLiteral("/kelta32/none") : Folder));
        QVERIFY(!QFileInfo::exists(ProgramFolder + QStringLiteral("files.txt")));
        s->ScanFolder(Folder);
        QVERIFY(FileNames().isEmpty());
        if (problem == 3) {
            QVERIFY(LogHas(QStringLiteral("ERROR: The HTTPS certificate validation process has failed.")));
            QVERIFY(LogHas(QStringLiteral("Client HTTPS error code 75790 [Unknown CA.] has been reported.")));
        }
    }

    // An https-ca.pem that holds no certificate is named once, never silently
    // ignored; only the system's authorities are trusted then.
    void unusableCertificateFileIsNamedOnce()
    {
        // With this file in place and the test authority not copied, the server's certificate
        // cannot be validated.
        QVERIFY(fixtures::WriteFile(ProgramFolder + QStringLiteral("https-ca.pem"), "not a certificate\n"));
        auto s = scanner(server, false);
        QVERIFY(!s->OpenFolder(Folder));
        // A second OpenFolder on the same scanner must not repeat the warning about the
        // certificate file.
        QVERIFY(!s->OpenFolder(Folder));
        QCOMPARE(LogCount(QStringLiteral("Warning: The certificate file [%1https-ca.pem] is not used: ")
                              .arg(ProgramFolder)),
                 1);
        QVERIFY(LogHas(QStringLiteral("ERROR: The HTTPS certificate validation process has failed.")));
    }

    // A self-signed server certificate is refused before any data moves. No version line is logged
    // and no files.txt is written.
    void selfSignedServerIsRefused()
    {
        fixtures::HttpsServer selfSigned;
        if (!selfSigned.Start(fixtures::HttpsServer::Certificate::SelfSigned))
            QFAIL(qPrintable(selfSigned.Error()));
        QVERIFY(selfSigned.AddFile(QStringLiteral("ftproot/A/files.txt"), "a.txt|1\n"));
        auto s = scanner(selfSigned, false);
        QVERIFY(!s->OpenFolder(QStringLiteral("A")));
        QVERIFY(LogHas(QStringLiteral("ERROR: The HTTPS certificate validation process has failed.")));
        QVERIFY(LogHas(QStringLiteral("Client HTTPS error code 75790 [Unknown CA.] has been reported.")));
        QVERIFY(!LogHas(QStringLiteral("SSL Version = ")));
        QVERIFY(!QFileInfo::exists(ProgramFolder + QStringLiteral("files.txt")));
    }

    // The Certificate enum is stored as int because the data column is int. It is cast back in the
    // test.
    void chainIsValidatedWhole_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<bool>("accepted");
        QTest::addRow("intermediate of the trusted authority")
            << int(fixtures::HttpsServer::Certificate::Chain) << true;
        QTest::addRow("intermediate that may not sign")
            << int(fixtures::HttpsServer::Certificate::NonCaIntermediate) << false;
    }

    // A chain through an intermediate of the trusted authority opens. A chain through an
    // intermediate that may not sign fails with the validation error.
    void chainIsValidatedWhole()
    {
        QFETCH(int, kind);
        QFETCH(bool, accepted);
        fixtures::HttpsServer chained;
        if (!chained.Start(fixtures::HttpsServer::Certificate(kind)))
            QFAIL(qPrintable(chained.Error()));
        QVERIFY(chained.AddFile(QStringLiteral("ftproot/A/files.txt"), "a.txt|1\n"));
        auto s = scanner(chained);
        QCOMPARE(s->OpenFolder(QStringLiteral("A")), accepted);
        QCOMPARE(LogHas(QStringLiteral("ERROR: The HTTPS certificate validation process has failed.")), !accepted);
    }

    void hostNameIsChecked()
    {
        // The certificate names 127.0.0.1 only; "localhost" reaches the same
        // server under a name it does not carry.
        QFile::copy(server.CaFile(), ProgramFolder + QStringLiteral("https-ca.pem"));
        // The scanner is bypassed so the host name can be changed while the trusted authority and
        // the login stay the same.
        CertificateValidator validator;
        validator.ExtraAuthoritiesFile = ProgramFolder + QStringLiteral("https-ca.pem");
        HttpsClient client;
        client.Validator = &validator;
        client.UserName = server.User();
        client.Password = server.Password();
        bool rejected = false;
        QList<int> codes;
        client.OnCertificateRejected = [&] { rejected = true; };
        client.OnError = [&](int Code) { codes << Code; };
        QByteArray body;
        client.OnData = [&](const char* Data, qint64 Size) { body.append(Data, Size); };
        const QString path = QStringLiteral("/ftproot") + Folder + QStringLiteral("/files.txt");
        QCOMPARE(client.Get(QStringLiteral("https://127.0.0.1:%1%2").arg(server.Port()).arg(path)), 200L);
        QVERIFY(body.startsWith("   Setup.exe"));
        // The same request to "localhost" must throw EHttpsError, fire OnCertificateRejected, and
        // report exactly one error code through OnError.
        QVERIFY_THROWS_EXCEPTION(EHttpsError,
                                 client.Get(QStringLiteral("https://localhost:%1%2").arg(server.Port()).arg(path)));
        QVERIFY(rejected);
        QCOMPARE(codes, QList<int>{75784});
    }

    // Rows cover codes inside the table, at its end and outside it. A code not in the table gets
    // the fallback text.
    void errorTableTexts_data()
    {
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("text");
        QTest::addRow("handshake") << 75782 << QStringLiteral("Handshake failed.");
        QTest::addRow("facility") << 73728 << QStringLiteral("Facility SSL error.");
        QTest::addRow("last") << 75801 << QStringLiteral("Unknown protocol error.");
        QTest::addRow("not in the table") << 12345 << QStringLiteral("Unknown HTTPS client error code.");
    }

    void errorTableTexts()
    {
        QFETCH(int, code);
        QFETCH(QString, text);
        QCOMPARE(HttpsErrorText(code), text);
    }

    // The malformed line makes ScanFolder throw EConvertError. Cancel discards the row still being
    // edited, leaving only the rows posted before the bad line.
    void malformedListingRaisesConversionError()
    {
        auto s = scanner(server);
        RecordingDisplay display;
        s->FolderScannerStatusBar = &display;
        QVERIFY(s->OpenFolder(QStringLiteral("bad")));
        QVERIFY_THROWS_EXCEPTION(EConvertError, s->ScanFolder(QStringLiteral("bad")));
        // Rows posted before the line stay; the display stays busy.
        dm->TableFiles->Cancel();
        QCOMPARE(FileNames(), (QStringList{QStringLiteral("good.exe"), QStringLiteral("next.exe")}));
        QCOMPARE(display.BusyStarts, 1);
        QCOMPARE(display.BusyStops, 0);
        // The scan is repeated so the exception object itself can be examined. Without a throw,
        // QFAIL ends the slot.
        try {
            dm->TableFiles->Cancel();
            s->ScanFolder(QStringLiteral("bad"));
            QFAIL("the listing raised no conversion error");
        } catch (const EConvertError& e) {
            // The line is named.
            QVERIFY2(QString::fromUtf8(e.what()).contains(QStringLiteral("(files.txt line ")), e.what());
        }
    }

    // An empty listing opens and scans to zero rows without error.
    void emptyListingIsAnEmptyFolder()
    {
        auto s = scanner(server);
        QVERIFY(s->OpenFolder(QStringLiteral("empty")));
        s->ScanFolder(QStringLiteral("empty"));
        QVERIFY(FileNames().isEmpty());
    }

    // Every name is catalogued exactly as listed, but DownloadFile succeeds only for safe.exe. One
    // warning is logged for each of the four refused names. For example, "../../evil.exe" taken
    // from updates/inner would resolve to ProgramFolder/evil.exe, which must not exist.
    void hostileNamesAreCataloguedButNotDownloaded()
    {
        auto s = scanner(server);
        QVERIFY(s->OpenFolder(QStringLiteral("hostile")));
        s->ScanFolder(QStringLiteral("hostile"));
        QCOMPARE(FileNames(),
                 (QStringList{QStringLiteral("../../evil.exe"), QStringLiteral("a\\b.exe"), QStringLiteral("c:x.exe"),
                              QStringLiteral(".."), QStringLiteral("safe.exe")}));
        QDir().mkpath(ProgramFolder + QStringLiteral("updates/inner"));
        for (const QString& name : FileNames()) {
            const QString local = ProgramFolder + QStringLiteral("updates/inner/") + name;
            QCOMPARE(s->DownloadFile(name, local), name == QStringLiteral("safe.exe"));
        }
        QCOMPARE(leftovers(ProgramFolder + QStringLiteral("updates/inner")), QStringList{QStringLiteral("safe.exe")});
        QCOMPARE(leftovers(ProgramFolder + QStringLiteral("updates")), QStringList());
        QVERIFY(!QFileInfo::exists(ProgramFolder + QStringLiteral("evil.exe")));
        QCOMPARE(LogCount(QStringLiteral("Warning: The file [")), 4);
    }

    // The callback holds a raw pointer rather than the unique_ptr. At the first callback with
    // Total at least 4 MiB (4194304 bytes), it sets the abort flag, so the download fails and no
    // file appears at the target path.
    void cancelInTheMiddleLeavesNoFile()
    {
        auto s = scanner(server);
        QVERIFY(s->OpenFolder(QStringLiteral("big")));
        tQentFolderScanner* raw = s.get();
        s->OnTransfer = [raw](QObject*, qint32, qint64 Total) {
            if (Total >= 4 * 1048576)
                raw->SetAbort(true);
        };
        const QString local = ProgramFolder + QStringLiteral("big.bin");
        QVERIFY(!s->DownloadFile(QStringLiteral("big.bin"), local));
        QVERIFY(!QFileInfo::exists(local));
        // What arrived stays, hidden and owner-only, for the next attempt.
        QCOMPARE(leftovers(ProgramFolder).filter(QStringLiteral("big")),
                 (QStringList{QStringLiteral(".big.bin.partial"), QStringLiteral(".big.bin.partial.info")}));
#ifndef Q_OS_WIN
        // (Windows reports no POSIX modes.)
        QCOMPARE(QFileInfo(ProgramFolder + QStringLiteral(".big.bin.partial")).permissions() & 0x0777,
                 QFileDevice::ReadUser | QFileDevice::WriteUser);
#endif
        QVERIFY(
            LogHas(QStringLiteral("Client HTTPS error code 73729 [Connection cancelled by user.] has been reported.")));
        // The next fetch clears the abort flag itself.
        s->OnTransfer = nullptr;
        // Without the callback the same scanner fetches the whole file. That shows the abort flag
        // does not stick, and the download completes at 67108864 bytes.
        QVERIFY(s->DownloadFile(QStringLiteral("big.bin"), local));
        QCOMPARE(QFileInfo(local).size(), 64LL * 1048576);
    }

    // The worker dies mid-file: the next request asks for the rest, and the
    // file arrives whole in the same call.
    void serverDroppingConnectionIsResumed()
    {
        // This shortens the wait before a retry. It is restored to the defaults at the end of the
        // slot so later slots keep the normal waits.
        sys::waits().downloadRetryMs = 300; // nginx starts a new worker
        auto s = scanner(server);
        QVERIFY(s->OpenFolder(QStringLiteral("big")));
        bool dropped = false;
        // The kill happens in the first transfer callback, so some bytes have already arrived when
        // the connection drops.
        s->OnTransfer = [&](QObject*, qint32, qint64) {
            if (!dropped) {
                dropped = true;
                server.SignalWorkers(SIGKILL);
            }
        };
        const QString local = ProgramFolder + QStringLiteral("big.bin");
        QVERIFY2(s->DownloadFile(QStringLiteral("big.bin"), local), qPrintable(LogText()));
        QVERIFY(dropped);
        QCOMPARE(ReadAll(local), ReadAll(server.DocumentRoot() + QStringLiteral("/ftproot/big/big.bin")));
        // The test requires at least one break-off warning, not an exact number.
        QVERIFY(LogCount(QStringLiteral("Warning: The download of [big.bin] broke off with")) >= 1);
        sys::waits() = sys::Waits{};
    }

    void addressRule_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("address");
        QTest::addRow("one dot gets www.")
            << QStringLiteral("example.com") << 443 << QStringLiteral("A") << QStringLiteral("B.txt")
            << QStringLiteral("https://www.example.com:443/ftproot/A/B.txt");
        QTest::addRow("no dot gets www.")
            << QStringLiteral("updates") << 8443 << QStringLiteral("A") << QStringLiteral("B.txt")
            << QStringLiteral("https://www.updates:8443/ftproot/A/B.txt");
        QTest::addRow("two dots as given")
            << QStringLiteral("dl.example.com") << 443 << QStringLiteral("A") << QStringLiteral("B.txt")
            << QStringLiteral("https://dl.example.com:443/ftproot/A/B.txt");
        QTest::addRow("dotted address as given")
            << QStringLiteral("10.1.2.3") << 443 << QStringLiteral("A") << QStringLiteral("B.txt")
            << QStringLiteral("https://10.1.2.3:443/ftproot/A/B.txt");
        QTest::addRow("leading digit as given")
            << QStringLiteral("4host.example") << 443 << QStringLiteral("A") << QStringLiteral("B.txt")
            << QStringLiteral("https://4host.example:443/ftproot/A/B.txt");
        QTest::addRow("folder with slashes")
            << QStringLiteral("dl.example.com") << 443 << QStringLiteral("/kelta32/DIR/") << QStringLiteral("files.txt")
            << QStringLiteral("https://dl.example.com:443/ftproot/kelta32/DIR/files.txt");
        QTest::addRow("empty server") << QString() << 0 << QStringLiteral("A") << QStringLiteral("B")
                                      << QStringLiteral("https://www.:0/ftproot/A/B");
    }

    // This is a pure string check through a static method, with no server involved.
    void addressRule()
    {
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(QString, folder);
        QFETCH(QString, file);
        QFETCH(QString, address);
        QCOMPARE(tQentFolderScanner::BuildHttpAddress(host, port, folder, file), address);
    }
};

// This runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestScannerHttps)
#include "tst_scanner_https.moc"

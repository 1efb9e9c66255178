// Downloads over a faulty link: the real sshd and nginx on loopback behind
// the test relay, which cuts connections after a number of bytes. A file cut
// twice arrives in one call, continued from what the earlier tries held; a
// partial file whose server file changed starts over; stale partial files go.

#ifndef _WIN32
#include "LocalAccount.h"
#endif
#include "PartialDownload.h"
#include "RelayProcess.h"
#include "ServerFixtures.h"
#include "SftpClient.h"
#include "TestSupport.h"
#include "TransferTestSupport.h"
#include "os/Timing.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <tuple>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

using namespace transfertest;

namespace {

constexpr qint64 MiB = 1024 * 1024;
constexpr qint64 FileSize = 6 * MiB + 123;
constexpr qint64 CutAfter = 2 * MiB + MiB / 4;

QByteArray content(quint32 Seed, qint64 Size = FileSize)
{
    QByteArray data(Size, Qt::Uninitialized);
    QRandomGenerator random(Seed);
    random.fillRange(reinterpret_cast<quint32*>(data.data()), data.size() / 4);
    return data;
}

// The relay between the scanner and a server.
class Relay : public fixtures::RelayProcess {
public:
    bool Start(int TargetPort, const QStringList& Fault)
    {
        return RelayProcess::Start(QStringLiteral(RELAY_EXE), TargetPort, Fault);
    }
};

// The bytes held that each retry's warning names, in order.
QList<qint64> heldAtRetries(const QString& Name)
{
    QList<qint64> held;
    const QRegularExpression line(QStringLiteral("Warning: The download of \\[%1\\] broke off with (\\d+) bytes held")
                                      .arg(QRegularExpression::escape(Name)));
    auto it = line.globalMatch(LogText());
    while (it.hasNext())
        held << it.next().captured(1).toLongLong();
    return held;
}

} // namespace

class TestResume : public QObject {
    Q_OBJECT

private:
    fixtures::SshServer ssh;
    fixtures::HttpsServer https;
    bool sshUp = false;
    bool httpsUp = false;
    std::unique_ptr<ProgramFolderScope> scope;
    sys::Waits savedWaits;

    std::unique_ptr<tQentFolderScanner> scanner(tFolderType Type, int Port)
    {
        auto s = MakeScanner(Type);
        s->FtpServer = QStringLiteral("127.0.0.1");
        s->FtpPort = Port;
        if (Type == ftFtp) {
            s->FtpUser = ssh.User();
            s->ftpPass = ssh.Password();
            s->Connect();
        } else {
            QFile::copy(https.CaFile(), ProgramFolder + QStringLiteral("https-ca.pem"));
            s->FtpUser = https.User();
            s->ftpPass = https.Password();
        }
        return s;
    }

    // Lists the folder and fetches Name to the updates folder.
    bool fetch(tQentFolderScanner& S, const QString& Name, const QString& Local)
    {
        const QString folder = QStringLiteral("/kelta32/R");
        if (!S.OpenFolder(folder))
            return false;
        S.ScanFolder(folder);
        return S.DownloadFile(S.FolderType() == ftFtp ? folder + QLatin1Char('/') + Name : Name, Local);
    }

    void putFile(tFolderType Type, const QString& Name, const QByteArray& Data, qint64 AgeSeconds = 0)
    {
        if (Type == ftFtp) {
            QVERIFY(ssh.AddFile(QStringLiteral("kelta32/R/") + Name, Data));
        } else {
            QVERIFY(https.AddFile(QStringLiteral("ftproot/kelta32/R/") + Name, Data));
            QVERIFY(https.AddFile(QStringLiteral("ftproot/kelta32/R/files.txt"),
                                  Name.toUtf8() + '|' + QByteArray::number(Data.size()) + "\r\n"));
        }
        const QString path = Type == ftFtp ? ssh.Root() + QStringLiteral("/kelta32/R/") + Name
                                           : https.DocumentRoot() + QStringLiteral("/ftproot/kelta32/R/") + Name;
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadWrite));
        QVERIFY(f.setFileTime(QDateTime::currentDateTimeUtc().addSecs(-AgeSeconds), QFileDevice::FileModificationTime));
    }

    bool up(tFolderType Type) const { return Type == ftFtp ? sshUp : httpsUp; }

private slots:
    void initTestCase()
    {
        qputenv("no_proxy", "127.0.0.1,localhost");
        qputenv("NO_PROXY", "127.0.0.1,localhost");
        sshUp = ssh.Start();
        httpsUp = https.Start();
        if (!sshUp && !httpsUp)
            MARLOWEN_SKIP_OR_FAIL(qPrintable(QStringLiteral("a test sshd or nginx is needed: ") + ssh.Error() +
                                             QStringLiteral(" / ") + https.Error()));
        savedWaits = sys::waits();
        sys::waits().downloadRetryMs = 20;
        sys::waits().downloadRetryMaxMs = 80;
    }

    void cleanupTestCase()
    {
        sys::waits() = savedWaits;
        ssh.Stop();
        https.Stop();
    }

    void init()
    {
        scope = std::make_unique<ProgramFolderScope>();
        QVERIFY2(dm->CreationError().isEmpty(), qPrintable(dm->CreationError()));
        Settings.TransferStallSeconds = 60;
        QDir().mkpath(ProgramFolder + QStringLiteral("updates"));
    }

    void cleanup() { scope.reset(); }

    void cutTwiceCompletesInOneCall_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<int>("faultyConnections");
        // SFTP: the session and its first reconnection are cut. HTTPS: every
        // request is a connection of its own; the listing is the first.
        QTest::addRow("sftp") << int(ftFtp) << 2;
        QTest::addRow("https") << int(ftHttp) << 3;
    }

    // Two cuts, one call: each try continues where the last one's bytes end,
    // so all that arrives is the file and little more.
    void cutTwiceCompletesInOneCall()
    {
        QFETCH(int, type);
        QFETCH(int, faultyConnections);
        const auto kind = static_cast<tFolderType>(type);
        if (!up(kind))
            MARLOWEN_SKIP_OR_FAIL("the server of this kind did not start");
        const QString name = QStringLiteral("20260101 1 Cut.EXE");
        const QByteArray data = content(1);
        putFile(kind, name, data, 3600);
        Relay relay;
        QVERIFY(relay.Start(kind == ftFtp ? ssh.Port() : https.Port(),
                            {QStringLiteral("--cut-after"), QString::number(CutAfter), QStringLiteral("--cut-with"),
                             QStringLiteral("fin"), QStringLiteral("--faulty-connections"),
                             QString::number(faultyConnections)}));
        auto s = scanner(kind, relay.Port());
        RecordingDisplay display;
        s->FolderScannerStatusBar = &display;
        const QString local = ProgramFolder + QStringLiteral("updates/") + name;

        QVERIFY2(fetch(*s, name, local), qPrintable(LogText()));
        QCOMPARE(ReadAll(local), data);
        const QList<qint64> held = heldAtRetries(name);
        QCOMPARE(held.size(), 2);
        // Each try kept nearly all it received (what was on its way when
        // the connection went, at most a read pipeline, is fetched again).
        QVERIFY2(held[0] >= CutAfter - MiB && held[1] >= held[0] + CutAfter - MiB, qPrintable(LogText()));
        // So the whole transfer received the file and at most about 2 MiB more.
        QVERIFY(2 * CutAfter + (FileSize - held[1]) <= FileSize + 2 * MiB);
        QVERIFY(!QFileInfo::exists(PartialDownload::PartialPathFor(local)));
        QVERIFY(!QFileInfo::exists(PartialDownload::RecordPathFor(local)));
        // The display ends at the file's size, not beyond.
        QVERIFY2(display.Advanced <= FileSize, qPrintable(QString::number(display.Advanced)));
    }

    void cutKeepsWhatArrivedBeforeIt_data()
    {
        QTest::addColumn<int>("type");
        QTest::addRow("sftp") << int(ftFtp);
        QTest::addRow("https") << int(ftHttp);
    }

    // The program falls behind the line: when the link is cut, the last
    // bytes before the cut wait in the system's receive queue, not yet read.
    // All of them are read, written and held; the next try asks only for
    // the rest.
    void cutKeepsWhatArrivedBeforeIt()
    {
#ifdef Q_OS_WIN
        // The case rests on the system keeping what it received before a
        // reset until the program reads it, as Linux does; Windows' sockets
        // drop it with the reset (under Wine as much as arrived before the
        // reset was seen, a different amount each run).
        QSKIP("Windows' sockets drop received bytes not yet read when the connection is reset");
#endif
        QFETCH(int, type);
        const auto kind = static_cast<tFolderType>(type);
        if (!up(kind))
            MARLOWEN_SKIP_OR_FAIL("the server of this kind did not start");
        const QString name = QStringLiteral("20260101 7 Behind.EXE");
        const QByteArray data = content(7, 24 * MiB);
        putFile(kind, name, data, 3600);
        // Some 280 KiB after the signal, more than one read's reply, every
        // open connection is cut.
        constexpr qint64 behind = 280 * 1024;
        Relay relay;
        QVERIFY(relay.Start(kind == ftFtp ? ssh.Port() : https.Port(),
                            {QStringLiteral("--cut-on-signal"), QString::number(behind)}));
        auto s = scanner(kind, relay.Port());
        // Past 4 MiB (the system's receive buffer has grown by then) the
        // program stops reading until the relay has delivered those bytes
        // and cut the line (should the server not send them while the
        // program does not read, the cut comes after it reads on).
        bool waited = false;
        s->OnTransfer = [&](QObject*, qint32, qint64 Position) {
            if (waited || Position < 4 * MiB)
                return;
            waited = true;
            relay.Signal(SIGUSR1);
            QElapsedTimer t;
            t.start();
            while (!relay.Report().contains("reset after") && t.elapsed() < 5000) {
            }
        };
        const QString local = ProgramFolder + QStringLiteral("updates/") + name;
        QVERIFY2(fetch(*s, name, local), qPrintable(LogText()));
        QVERIFY(waited);
        QVERIFY(ReadAll(local) == data);
        const QList<qint64> held = heldAtRetries(name);
        QVERIFY2(held.size() == 1, qPrintable(LogText() + QString::fromUtf8(relay.Report())));
        // Where the relay cut, counted in the file's bytes: its own count
        // includes the login and the listing.
        const QRegularExpression cutLine(QStringLiteral("connection (\\d+): reset after (\\d+) bytes"));
        const QRegularExpressionMatch m = cutLine.match(QString::fromUtf8(relay.Report()));
        QVERIFY2(m.hasMatch(), relay.Report().constData());
        const qint64 cut = m.captured(2).toLongLong();
        // At most the last unfinished packet of the protocol and the
        // connection's overhead are lost.
        QVERIFY2(held[0] >= cut - 64 * 1024,
                 qPrintable(QStringLiteral("%1 bytes held of %2 delivered").arg(held[0]).arg(cut)));
    }

    void triesCountOnlyWithoutProgress_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("tries");
        QTest::addColumn<bool>("completes");
        // Each letter is one try's connection: P is cut after the try brought
        // well over 1 MiB, L after it brought far less; after the last
        // letter the line is sound.
        const QList<std::tuple<const char*, const char*, bool>> rows{
            {"seven progress drops complete", "PPPPPPP", true},
            {"two low tries between progress complete", "PLLPLLP", true},
            {"five low tries spread out fail", "LPLPLPLPL", false},
            {"three low tries in a row fail", "PLPLLL", false},
        };
        for (const auto& [tag, tries, completes] : rows) {
            QTest::addRow("sftp: %s", tag) << int(ftFtp) << QString::fromLatin1(tries) << completes;
            QTest::addRow("https: %s", tag) << int(ftHttp) << QString::fromLatin1(tries) << completes;
        }
    }

    // A try that brought the file at least 1 MiB nearer is not counted
    // against the five; the others are, and three of them in a row end the
    // file at once. Either way each retry writes its warning.
    void triesCountOnlyWithoutProgress()
    {
        QFETCH(int, type);
        QFETCH(QString, tries);
        QFETCH(bool, completes);
        const auto kind = static_cast<tFolderType>(type);
        if (!up(kind))
            MARLOWEN_SKIP_OR_FAIL("the server of this kind did not start");
        constexpr qint64 size = 20 * MiB;
        const QString name = QStringLiteral("20260101 5 Counted.EXE");
        const QByteArray data = content(5, size);
        putFile(kind, name, data, 3600);
        // The listing goes over the first try's connection.
        QStringList cuts;
        for (const QChar c : tries)
            cuts << QString::number(c == QLatin1Char('P') ? 5 * MiB / 2 : MiB / 4);
        Relay relay;
        QVERIFY(relay.Start(kind == ftFtp ? ssh.Port() : https.Port(),
                            {QStringLiteral("--cut-list"), cuts.join(QLatin1Char(',')), QStringLiteral("--cut-with"),
                             QStringLiteral("fin")}));
        auto s = scanner(kind, relay.Port());
        const QString local = ProgramFolder + QStringLiteral("updates/") + name;

        QCOMPARE(fetch(*s, name, local), completes);
        // A retry after every try but a last failing one.
        QCOMPARE(heldAtRetries(name).size(), completes ? tries.size() : tries.size() - 1);
        if (completes) {
            QVERIFY(ReadAll(local) == data);
        } else {
            QVERIFY(!QFileInfo::exists(local));
            // What the tries held stays for the next run.
            QVERIFY2(QFileInfo(PartialDownload::PartialPathFor(local)).size() >= MiB, qPrintable(LogText()));
        }
    }

    void changedFileStartsOver_data()
    {
        QTest::addColumn<int>("type");
        QTest::addRow("sftp") << int(ftFtp);
        QTest::addRow("https") << int(ftHttp);
    }

    // A partial file of the old file, then the server's file changes (same
    // name and size): SFTP sees another modification time, nginx answers the
    // If-Range with the whole new file (200). Either way the result is the
    // new file, never a splice of both.
    void changedFileStartsOver()
    {
        QFETCH(int, type);
        const auto kind = static_cast<tFolderType>(type);
        if (!up(kind))
            MARLOWEN_SKIP_OR_FAIL("the server of this kind did not start");
        const QString name = QStringLiteral("20260101 2 Changed.EXE");
        const QString local = ProgramFolder + QStringLiteral("updates/") + name;
        putFile(kind, name, content(2), 7200);
        {
            // Every connection is cut: the tries run out, the partial stays.
            Relay relay;
            QVERIFY(relay.Start(kind == ftFtp ? ssh.Port() : https.Port(),
                                {QStringLiteral("--cut-after"), QString::number(CutAfter), QStringLiteral("--cut-with"),
                                 QStringLiteral("fin"), QStringLiteral("--faulty-connections"),
                                 QString::number(kind == ftFtp ? 1 : 2)}));
            auto s = scanner(kind, relay.Port());
            const QString folder = QStringLiteral("/kelta32/R");
            QVERIFY(s->OpenFolder(folder));
            s->ScanFolder(folder);
            // Cancel during the first pause keeps what the cut try held.
            sys::waits().downloadRetryMs = 2000;
            sys::waits().downloadRetryMaxMs = 2000;
            QTimer::singleShot(1500, [&] { s->SetAbort(true); });
            QVERIFY(!s->DownloadFile(kind == ftFtp ? folder + QLatin1Char('/') + name : name, local));
            sys::waits().downloadRetryMs = 20;
            sys::waits().downloadRetryMaxMs = 80;
        }
        QVERIFY2(QFileInfo(PartialDownload::PartialPathFor(local)).size() >= CutAfter - MiB, qPrintable(LogText()));
        QVERIFY(!QFileInfo::exists(local));
#ifndef Q_OS_WIN
        QCOMPARE(QFileInfo(PartialDownload::PartialPathFor(local)).permissions() & 0x0777,
                 QFileDevice::ReadUser | QFileDevice::WriteUser);
#endif

        const QByteArray changed = content(3);
        putFile(kind, name, changed, 60);
        auto s = scanner(kind, kind == ftFtp ? ssh.Port() : https.Port());
        QVERIFY2(fetch(*s, name, local), qPrintable(LogText()));
        QCOMPARE(ReadAll(local), changed);
    }

    void fileLargerThanListedIsNotRetried_data()
    {
        QTest::addColumn<int>("type");
        QTest::addRow("sftp") << int(ftFtp);
        QTest::addRow("https") << int(ftHttp);
    }

    // The server's file grew past the listing (SFTP: after the folder was
    // read; HTTPS: files.txt says less): a limit of the listing, so the try
    // is not repeated and nothing of it is kept to be continued.
    void fileLargerThanListedIsNotRetried()
    {
        QFETCH(int, type);
        const auto kind = static_cast<tFolderType>(type);
        if (!up(kind))
            MARLOWEN_SKIP_OR_FAIL("the server of this kind did not start");
        const QString name = QStringLiteral("20260101 4 Grown.EXE");
        const QString local = ProgramFolder + QStringLiteral("updates/") + name;
        const QByteArray grown = content(4) + QByteArray(4096, 'x');
        putFile(kind, name, kind == ftFtp ? content(4) : grown);
        if (kind == ftHttp)
            QVERIFY(https.AddFile(QStringLiteral("ftproot/kelta32/R/files.txt"),
                                  name.toUtf8() + '|' + QByteArray::number(FileSize) + "\r\n"));
        auto s = scanner(kind, kind == ftFtp ? ssh.Port() : https.Port());
        const QString folder = QStringLiteral("/kelta32/R");
        QVERIFY(s->OpenFolder(folder));
        s->ScanFolder(folder);
        if (kind == ftFtp)
            putFile(kind, name, grown);
        QVERIFY(!s->DownloadFile(kind == ftFtp ? folder + QLatin1Char('/') + name : name, local));
        QVERIFY2(LogHas(QStringLiteral("ERROR: The file [%1] is not downloaded: ").arg(name)), qPrintable(LogText()));
        QVERIFY2(heldAtRetries(name).isEmpty(), qPrintable(LogText()));
        QVERIFY(!QFileInfo::exists(local));
        QVERIFY(!QFileInfo::exists(PartialDownload::PartialPathFor(local)));
        QVERIFY(!QFileInfo::exists(PartialDownload::RecordPathFor(local)));
    }

    void writeFailureIsNotTakenForAFullDisk_data()
    {
        QTest::addColumn<int>("type");
        QTest::addRow("sftp") << int(ftFtp);
        QTest::addRow("https") << int(ftHttp);
    }

    // A write that fails for another reason than a full disk (here: past the
    // largest file this process may write) fails the download at once,
    // leaves nothing, and is not reported as a full disk.
    void writeFailureIsNotTakenForAFullDisk()
    {
#ifdef Q_OS_WIN
        QSKIP("a limit on the size of the files a process writes is POSIX's (RLIMIT_FSIZE)");
#else
        QFETCH(int, type);
        const auto kind = static_cast<tFolderType>(type);
        if (!up(kind))
            MARLOWEN_SKIP_OR_FAIL("the server of this kind did not start");
        const QString name = QStringLiteral("20260101 5 Limited.EXE");
        const QString local = ProgramFolder + QStringLiteral("updates/") + name;
        putFile(kind, name, content(5));
        auto s = scanner(kind, kind == ftFtp ? ssh.Port() : https.Port());
        const QString folder = QStringLiteral("/kelta32/R");
        QVERIFY(s->OpenFolder(folder));
        s->ScanFolder(folder);

        rlimit saved{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        const auto oldSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = 2 * MiB;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
        const bool fetched = s->DownloadFile(kind == ftFtp ? folder + QLatin1Char('/') + name : name, local);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, oldSignal);

        QVERIFY(!fetched);
        QVERIFY2(!LogHas(QStringLiteral("the disk is full")), qPrintable(LogText()));
        QVERIFY2(heldAtRetries(name).isEmpty(), qPrintable(LogText()));
        QVERIFY2(s->LastTransferError().contains(QStringLiteral("Unable to write the local file")),
                 qPrintable(s->LastTransferError()));
        QVERIFY(!QFileInfo::exists(local));
        QVERIFY(!QFileInfo::exists(PartialDownload::PartialPathFor(local)));
#endif
    }

    // A server answers a read short, then fails the read of the missing
    // part and sends the next reply in the same write. Only the bytes
    // written without a gap are held: the partial file holds the start of
    // the file and nothing else, and the next run continues from its end
    // to the same bytes as the server's file.
    void failedReadHoldsOnlyWrittenBytes()
    {
        fixtures::SshServer faulty;
        faulty.SftpFilter = QStringLiteral(SFTPFAULT_EXE);
        if (!faulty.Start())
            MARLOWEN_SKIP_OR_FAIL(qPrintable(QStringLiteral("a test sshd is needed: ") + faulty.Error()));
        const QString name = QStringLiteral("20260101 6 Gap.EXE");
        const QString local = ProgramFolder + QStringLiteral("updates/") + name;
        const QByteArray data = content(6, 3 * MiB + 77);
        QVERIFY(faulty.AddFile(QStringLiteral("kelta32/R/") + name, data));
        // The first read comes back half; the fifth request, the one for
        // the missing half, fails.
        QVERIFY(fixtures::WriteFile(faulty.FaultsFile(), "short-read 1\nfail-read 5\n"));
        auto sftp = [&] {
            auto s = MakeScanner(ftFtp);
            s->FtpServer = QStringLiteral("127.0.0.1");
            s->FtpPort = faulty.Port();
            s->FtpUser = faulty.User();
            s->ftpPass = faulty.Password();
            s->Connect();
            return s;
        };
        {
            auto s = sftp();
            QVERIFY(!fetch(*s, name, local));
            QVERIFY2(s->LastTransferError().contains(QStringLiteral("Injected failure")),
                     qPrintable(s->LastTransferError() + LogText()));
        }
        const QString partial = PartialDownload::PartialPathFor(local);
        const QByteArray held = ReadAll(partial);
        QVERIFY2(!held.isEmpty() && held.size() < data.size(), qPrintable(QString::number(held.size())));
        // Nothing but the file's first bytes: no gap filled with zeros.
        QVERIFY2(held == data.left(held.size()),
                 qPrintable(QStringLiteral("the partial file differs from the server's file at byte %1 of %2")
                                .arg(std::mismatch(held.begin(), held.end(), data.begin()).first - held.begin())
                                .arg(held.size())));

        QVERIFY(QFile::remove(faulty.FaultsFile()));
        auto s = sftp();
        QVERIFY2(fetch(*s, name, local), qPrintable(LogText()));
        QVERIFY(ReadAll(local) == data);
    }

    void untrustedPartialStartsOver_data()
    {
        QTest::addColumn<QString>("tamper");
        QTest::addColumn<QString>("reason");
        QTest::newRow("another user's") << QStringLiteral("chown") << QStringLiteral("is owned by another user");
        QTest::newRow("readable by the group") << QStringLiteral("0640") << QStringLiteral("does not have mode 0600");
        QTest::newRow("writable by others") << QStringLiteral("0602") << QStringLiteral("does not have mode 0600");
        QTest::newRow("a second link") << QStringLiteral("hardlink") << QStringLiteral("has more than one link");
        QTest::newRow("a symbolic link") << QStringLiteral("symlink") << QStringLiteral("is a link");
        QTest::newRow("no record") << QStringLiteral("norecord")
                                   << QStringLiteral("has no record of what it holds");
        QTest::newRow("sound") << QString() << QString();
    }

    // A partial download is continued only when the program's own user owns
    // it, no one else may read or write it (0600), no other name leads to
    // it, and its record is there. Anything else is removed with a warning
    // and the download starts over in a new file; nothing is written through
    // a link, and the file another name leads to stays as it was.
    void untrustedPartialStartsOver()
    {
        QFETCH(QString, tamper);
        QFETCH(QString, reason);
#ifdef Q_OS_WIN
        if (!tamper.isEmpty() && tamper != QLatin1String("norecord"))
            QSKIP("POSIX owners, modes and links of the partial file");
#else
        if (!fixtures::IsRoot())
            MARLOWEN_SKIP_OR_FAIL("a second account needs root");
        fixtures::LocalAccount hostile;
        QVERIFY2(hostile.Make(QStringLiteral("mwpart"), QStringLiteral("/nonexistent")), qPrintable(hostile.Error()));
#endif
        const QString updates = ProgramFolder + QStringLiteral("updates/");
        const QString target = updates + QStringLiteral("part.exe");
        const QString partial = PartialDownload::PartialPathFor(target);
        const QString other = ProgramFolder + QStringLiteral("other-file");
        QVERIFY(fixtures::WriteFile(other, "another file's bytes"));
        QVERIFY(QFile::setPermissions(other, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
        {
            PartialDownload part(target);
            QVERIFY(part.Open(QStringLiteral("part.exe"), 100, QStringLiteral("here")));
            QCOMPARE(part.write("0123456789"), 10);
            part.Keep(-1);
        }
        [[maybe_unused]] const QByteArray path = QFile::encodeName(partial);
        if (tamper == QLatin1String("norecord")) {
            QVERIFY(QFile::remove(PartialDownload::RecordPathFor(target)));
        }
#ifndef Q_OS_WIN
        else if (tamper == QLatin1String("chown")) {
            QVERIFY(::chown(path.constData(), hostile.Uid(), hostile.Gid()) == 0);
        } else if (tamper.startsWith(QLatin1Char('0'))) {
            QVERIFY(::chmod(path.constData(), mode_t(tamper.toUInt(nullptr, 8))) == 0);
        } else if (tamper == QLatin1String("hardlink")) {
            QVERIFY(QFile::remove(partial));
            QVERIFY(::link(QFile::encodeName(other).constData(), path.constData()) == 0);
        } else if (tamper == QLatin1String("symlink")) {
            QVERIFY(QFile::remove(partial));
            QVERIFY(QFile::link(other, partial));
        }
#endif

        PartialDownload again(target);
        QVERIFY(again.Open(QStringLiteral("part.exe"), 100, QStringLiteral("here")));
        const QString warning = QStringLiteral("Warning: The partial download [.part.exe.partial] is not continued: it "
                                               "%1; the download starts over.")
                                    .arg(reason);
        if (reason.isEmpty()) {
            QCOMPARE(again.Held(), 10);
            QVERIFY2(!LogHas(QStringLiteral("is not continued")), qPrintable(LogText()));
        } else {
            QCOMPARE(again.Held(), 0);
            QVERIFY2(LogHas(warning), qPrintable(LogText()));
        }
        QCOMPARE(again.write("abc"), 3);
        again.Keep(-1);
#ifndef Q_OS_WIN
        // What is kept now is the program's own: one private file.
        struct stat info {};
        QVERIFY(::lstat(path.constData(), &info) == 0);
        QVERIFY(S_ISREG(info.st_mode));
        QCOMPARE(info.st_uid, ::geteuid());
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
        QCOMPARE(info.st_nlink, nlink_t(1));
#endif
        QCOMPARE(ReadAll(partial), reason.isEmpty() ? QByteArray("0123456789abc") : QByteArray("abc"));
        QCOMPARE(ReadAll(other), QByteArray("another file's bytes"));
    }

    // The whole fetch: a partial file of the right name and record, but
    // another user's and holding other bytes, is not joined; the file that
    // arrives is the server's and the program's own.
    void foreignPartialIsNotJoined()
    {
#ifdef Q_OS_WIN
        QSKIP("a partial file owned by a second POSIX account");
#else
        if (!sshUp)
            MARLOWEN_SKIP_OR_FAIL("the test sshd did not start");
        fixtures::LocalAccount hostile;
        QVERIFY2(hostile.Make(QStringLiteral("mwpart"), QStringLiteral("/nonexistent")), qPrintable(hostile.Error()));
        const QString name = QStringLiteral("20260101 8 Foreign.EXE");
        const QString local = ProgramFolder + QStringLiteral("updates/") + name;
        const QByteArray data = content(8, 2 * MiB);
        putFile(ftFtp, name, data, 3600);
        auto s = scanner(ftFtp, ssh.Port());
        const QString folder = QStringLiteral("/kelta32/R");
        QVERIFY(s->OpenFolder(folder));
        s->ScanFolder(folder);
        // What an earlier try of this file would have left, then handed to
        // another user who wrote into it.
        const SftpEntry remote = [&] {
            SftpClient c;
            c.Address = QStringLiteral("127.0.0.1");
            c.Port = ssh.Port();
            c.Username = ssh.User();
            c.Password = ssh.Password();
            c.KnownHostsFile = ProgramFolder + QStringLiteral("known_hosts-probe");
            c.Open();
            return c.StatFile(folder + QLatin1Char('/') + name);
        }();
        {
            PartialDownload part(local);
            QVERIFY(part.Open(name, data.size(),
                              QStringLiteral("sftp 127.0.0.1:%1 /kelta32/R/").arg(ssh.Port())));
            QVERIFY(part.SetValidator(
                QStringLiteral("%1 %2").arg(remote.Size).arg(remote.Modified.toSecsSinceEpoch())));
            QCOMPARE(part.write(QByteArray(MiB, 'Z')), MiB);
            part.Keep(-1);
        }
        const QByteArray partial = QFile::encodeName(PartialDownload::PartialPathFor(local));
        QVERIFY(::chown(partial.constData(), hostile.Uid(), hostile.Gid()) == 0);

        QVERIFY2(s->DownloadFile(folder + QLatin1Char('/') + name, local), qPrintable(LogText()));
        QVERIFY2(LogHas(QStringLiteral("Warning: The partial download [.%1.partial] is not continued: it is owned by "
                                       "another user; the download starts over.")
                            .arg(name)),
                 qPrintable(LogText()));
        QVERIFY(ReadAll(local) == data);
        struct stat info {};
        QVERIFY(::lstat(QFile::encodeName(local).constData(), &info) == 0);
        QCOMPARE(info.st_uid, ::geteuid());
        QCOMPARE(info.st_mode & 07777, mode_t(0600));
#endif
    }

    // At a run's start: partial files of names the listing no longer has
    // and those older than a week go; a listed, recent one stays.
    void stalePartialFilesAreRemoved()
    {
        const QString updates = ProgramFolder + QStringLiteral("updates/");
        auto make = [&](const QString& Name, const QString& Source, int AgeDays) {
            PartialDownload part(updates + Name);
            QVERIFY(part.Open(Name, 100, Source));
            part.write("0123456789");
            part.Keep(-1);
            if (AgeDays > 0) {
                QFile record(PartialDownload::RecordPathFor(updates + Name));
                QVERIFY(record.open(QIODevice::ReadOnly));
                QString text = QString::fromUtf8(record.readAll());
                record.close();
                text.replace(QRegularExpression(QStringLiteral("started=[^\n]*")),
                             QStringLiteral("started=") +
                                 QDateTime::currentDateTimeUtc().addDays(-AgeDays).toString(Qt::ISODate));
                QVERIFY(record.open(QIODevice::WriteOnly | QIODevice::Truncate));
                record.write(text.toUtf8());
            }
        };
        make(QStringLiteral("kept.exe"), QStringLiteral("here"), 0);
        make(QStringLiteral("unlisted.exe"), QStringLiteral("here"), 0);
        make(QStringLiteral("other-folder.exe"), QStringLiteral("elsewhere"), 0);
        make(QStringLiteral("old.exe"), QStringLiteral("here"), 8);
        QCOMPARE(PartialDownload::RemoveStale(updates, QStringLiteral("here"),
                                              {QStringLiteral("KEPT.exe"), QStringLiteral("old.exe")}),
                 2);
        QCOMPARE(PartialDownload::PartialNames(updates),
                 (QStringList{QStringLiteral("kept.exe"), QStringLiteral("other-folder.exe")}));
        // A partial file kept from before continues only while its record fits.
        PartialDownload again(updates + QStringLiteral("kept.exe"));
        QVERIFY(again.Open(QStringLiteral("kept.exe"), 100, QStringLiteral("here")));
        QCOMPARE(again.Held(), 10);
        again.Keep(-1);
        QVERIFY(again.Open(QStringLiteral("kept.exe"), 5, QStringLiteral("here"))); // another listed size
        QCOMPARE(again.Held(), 0);
    }
};

QTEST_GUILESS_MAIN(TestResume)
#include "tst_resume.moc"

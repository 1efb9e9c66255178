// Resumed downloads over a faulty link, for bench/RESULTS.md: the folder
// scanner fetches a large installer from the tests' sshd and nginx through
// marlowen-relay on loopback.
//
//   drop:    every connection is cut after CUT MiB (a fraction allowed);
//            runs of the program follow one another, each with its retries,
//            until one brings the whole file (a run gives up after three
//            tries in a row that bring less than 1 MiB each).
//   killed:  a child process fetches the file and is killed (SIGKILL) once
//            its partial file holds 60 %; a second fetch (a new run)
//            follows, and what it received is counted.
//
// Bytes received, for the dropping link: every byte the relay delivered to
// the client on every connection of every run (handshakes, logins, listings
// and protocol overhead included). For the killed run: what the second
// run's last try brought (the scanner's transfer reports).
//
//   cmake --build build --target bench_resume marlowen-relay
//   unshare -n sh -c 'ip link set lo up && QT_QPA_PLATFORM=offscreen \
//       build/bench/bench_resume build/tests/fixtures/relay/marlowen-relay 300 50'
//   (FILE_MIB CUT_MIB [PAUSE_MS]: 64 1 200 cuts a 64 MiB file every MiB,
//   with 0.2 s pauses between tries)

// A benchmark, not program code: plain string literals for brevity.
#undef QT_NO_CAST_FROM_ASCII
#undef QT_NO_CAST_TO_ASCII
#undef QT_RESTRICTED_CAST_FROM_ASCII

#include "PartialDownload.h"
#include "RelayProcess.h"
#include "ServerFixtures.h"
#include "TransferTestSupport.h"
#include "os/Timing.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>

#include <signal.h>

#include <cstdio>

using namespace transfertest;

namespace {

constexpr qint64 MiB = 1024 * 1024;

struct RelayRun {
    QProcess process;
    int port = 0;
    bool start(const QString& Exe, int Target, const QStringList& Fault)
    {
        process.start(Exe, QStringList{"--target", QStringLiteral("127.0.0.1:%1").arg(Target), "--verbose"} + Fault);
        if (!process.waitForStarted() || !process.waitForReadyRead(10000))
            return false;
        port = process.readLine().trimmed().toInt();
        return port > 0;
    }
    // The bytes the cut connections delivered.
    qint64 stop()
    {
        process.terminate();
        process.waitForFinished(5000);
        const QString err = QString::fromUtf8(process.readAllStandardError());
        static const QRegularExpression cut(QStringLiteral("(?:closed|reset) after (\\d+) bytes"));
        qint64 sum = 0;
        auto it = cut.globalMatch(err);
        while (it.hasNext())
            sum += it.next().captured(1).toLongLong();
        return sum;
    }
};

struct Servers {
    fixtures::SshServer ssh;
    fixtures::HttpsServer https;
};

std::unique_ptr<tQentFolderScanner> scanner(Servers& S, tFolderType Type, int Port)
{
    auto s = MakeScanner(Type);
    s->FtpServer = "127.0.0.1";
    s->FtpPort = Port;
    if (Type == ftFtp) {
        s->FtpUser = S.ssh.User();
        s->ftpPass = S.ssh.Password();
        s->Connect();
    } else {
        QFile::remove(ProgramFolder + "https-ca.pem");
        QFile::copy(S.https.CaFile(), ProgramFolder + "https-ca.pem");
        s->FtpUser = S.https.User();
        s->ftpPass = S.https.Password();
    }
    return s;
}

// Whether two files hold the same bytes, read in pieces.
bool sameFiles(const QString& A, const QString& B)
{
    QFile a(A), b(B);
    if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.size() != b.size())
        return false;
    while (!a.atEnd()) {
        if (a.read(1 << 20) != b.read(1 << 20))
            return false;
    }
    return true;
}

const QString Name = "20260101 1 Big.EXE";
const QString Folder = "/kelta32/B";

// One fetch; LastTry gets what the last try brought.
bool fetch(tQentFolderScanner& S, const QString& Local, qint64& LastTry)
{
    qint64 thisTry = 0;
    qint64 position = -1;
    S.OnTransfer = [&](QObject*, qint32 Bytes, qint64 Total) {
        if (Total - Bytes != position) // a new try begins where its bytes begin
            thisTry = 0;
        thisTry += Bytes;
        position = Total;
    };
    if (!S.OpenFolder(Folder))
        return false;
    S.ScanFolder(Folder);
    S.RemoveStalePartials(QFileInfo(Local).path());
    // A new try begins at each retry warning; count only the last one.
    const bool ok = S.DownloadFile(S.FolderType() == ftFtp ? Folder + "/" + Name : Name, Local);
    LastTry = thisTry;
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (qEnvironmentVariableIsSet("BENCH_RESUME_CHILD")) {
        // The run that gets killed: folder type, relay port, program folder,
        // user, password (the parent's servers).
        const QStringList a = qEnvironmentVariable("BENCH_RESUME_CHILD").split('\n');
        // Its own data module beside the parent's; the same updates folder.
        ProgramFolder = a[2] + "child/";
        QDir().mkpath(ProgramFolder);
        QFile::copy(a[2] + "https-ca.pem", ProgramFolder + "https-ca.pem");
        QDir::setCurrent(ProgramFolder);
        dm = new Tdm();
        auto s = MakeScanner(static_cast<tFolderType>(a[0].toInt()));
        s->FtpServer = "127.0.0.1";
        s->FtpPort = a[1].toInt();
        s->FtpUser = a[3];
        s->ftpPass = a[4];
        if (s->FolderType() == ftFtp)
            s->Connect();
        qint64 lastTry = 0;
        return fetch(*s, a[2] + "updates/" + Name, lastTry) ? 0 : 1;
    }
    if (args.size() < 4) {
        std::fprintf(stderr, "usage: bench_resume RELAY_EXE FILE_MIB CUT_MIB [PAUSE_MS]\n");
        return 2;
    }
    const QString relayExe = QFileInfo(args[1]).absoluteFilePath();
    const qint64 size = args[2].toLongLong() * MiB;
    const double cutMiB = args[3].toDouble();
    const qint64 cutAfter = static_cast<qint64>(cutMiB * MiB);
    qputenv("no_proxy", "127.0.0.1,localhost");
    Servers servers;
    if (!servers.ssh.Start() || !servers.https.Start()) {
        std::fprintf(stderr, "servers: %s %s\n", qPrintable(servers.ssh.Error()), qPrintable(servers.https.Error()));
        return 1;
    }
    servers.ssh.AddPatternFile("kelta32/B/" + Name, size);
    // The server's bytes, to compare each result with.
    const QString reference = servers.ssh.Root() + "/kelta32/B/" + Name;
    servers.https.AddPatternFile("ftproot/kelta32/B/" + Name, size);
    servers.https.AddFile("ftproot/kelta32/B/files.txt", Name.toUtf8() + "|" + QByteArray::number(size) + "\r\n");
    // The first pause before a retry (it doubles up to 8 s; PAUSE_MS sets
    // every pause).
    sys::waits().downloadRetryMs = 2000;
    if (args.size() > 4) {
        sys::waits().downloadRetryMs = args[4].toInt();
        sys::waits().downloadRetryMaxMs = args[4].toInt();
    }

    std::printf("| Source | Case | Result | Bytes received | x file size |\n|---|---|---|---|---|\n");
    for (tFolderType type : {ftFtp, ftHttp}) {
        const char* kind = type == ftFtp ? "SFTP" : "HTTPS";
        const int target = type == ftFtp ? servers.ssh.Port() : servers.https.Port();
        {
            // Drop every CUT MiB; runs follow one another until the file is in.
            ProgramFolderScope scope;
            QDir().mkpath(ProgramFolder + "updates");
            fixtures::RelayProcess relay;
            relay.Start(relayExe, target, {"--cut-after", QString::number(cutAfter), "--cut-with", "reset"});
            constexpr int MaxRuns = 200;
            int runs = 0;
            bool ok = false;
            QElapsedTimer t;
            t.start();
            while (!ok && runs < MaxRuns) {
                ++runs;
                auto s = scanner(servers, type, relay.Port());
                qint64 lastTry = 0;
                ok = fetch(*s, ProgramFolder + "updates/" + Name, lastTry);
            }
            const double seconds = t.elapsed() / 1000.0;
            if (!ok)
                std::fprintf(stderr, "%s\n", qPrintable(LogText()));
            // Every connection has ended once the last session is closed.
            for (int wait = 0; wait < 100 && relay.Ended() < relay.Opened(); ++wait)
                sys::sleepMs(20);
            const qint64 total = relay.BytesToClients();
            const bool same = ok && sameFiles(ProgramFolder + "updates/" + Name, reference);
            std::printf("| %s | link dropped every %g MiB | %s (%d runs, %d connections, %.1f s) | %lld | %.3f |\n",
                        kind, cutMiB, ok ? (same ? "complete, byte-identical" : "complete, DIFFERENT") : "FAILED",
                        runs, relay.Opened(), seconds, static_cast<long long>(total), double(total) / double(size));
            std::fflush(stdout);
        }
        {
            // Killed at 60 %, then run again.
            ProgramFolderScope scope;
            QDir().mkpath(ProgramFolder + "updates");
            const QString local = ProgramFolder + "updates/" + Name;
            const QString partial = PartialDownload::PartialPathFor(local);
            RelayRun relay;
            relay.start(relayExe, target, {"--mbit", "800"});
            // The first run: this program again, as a child that is killed.
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            QFile::copy(servers.https.CaFile(), ProgramFolder + "https-ca.pem");
            const bool sftp = type == ftFtp;
            env.insert("BENCH_RESUME_CHILD",
                       QStringList{QString::number(int(type)), QString::number(relay.port), ProgramFolder,
                                   sftp ? servers.ssh.User() : servers.https.User(),
                                   sftp ? servers.ssh.Password() : servers.https.Password()}
                           .join('\n'));
            child.setProcessEnvironment(env);
            child.start(QCoreApplication::applicationFilePath(), QStringList{});
            qint64 atKill = 0;
            while (child.state() != QProcess::NotRunning) {
                if (QFileInfo(partial).size() >= size * 6 / 10) {
                    ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
                    child.waitForFinished();
                    atKill = QFileInfo(partial).size();
                    break;
                }
                child.waitForFinished(5);
            }
            auto s = scanner(servers, type, relay.port);
            qint64 lastTry = 0;
            const bool ok = fetch(*s, local, lastTry);
            s.reset();
            relay.stop();
            std::printf("| %s | killed at %lld %% (partial %lld bytes), run again | %s | %lld | %.3f |\n", kind,
                        static_cast<long long>(atKill * 100 / size), static_cast<long long>(atKill),
                        ok ? "complete" : "FAILED", static_cast<long long>(lastTry), double(lastTry) / double(size));
            std::fflush(stdout);
        }
    }
    return 0;
}

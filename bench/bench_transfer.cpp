// Transfer benchmarks: the folder scanner side by side with OpenSSH's sftp,
// curl and cp on the same loopback servers and files, in one run. Prints a
// Markdown table of times and ratios (scanner throughput / tool throughput)
// and the commands used. Needs root (the test sshd's chrooted account).
//
//   bench_transfer [size-MiB=256] [big-MiB=1024] [listing-files=10000] [repeats=3]

#include "ServerFixtures.h"

#include "Dm.h"
#include "ProcessStart.h"
#include "QentFolderScanner.h"
#include "Settings.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

QTextStream out(stdout);

// Returns the VmHWM value in KiB. For a line "VmHWM:   51200 kB", mid(6), trim and the first field
// give 51200. Returns -1 when the file cannot be read or the line is missing.
qint64 peakResidentKiB()
{
    QFile f(QStringLiteral("/proc/self/status"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : f.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// Resets the peak so that it measures from now on.
void resetPeak()
{
    // Linux resets the process's peak resident size when "5" is written to clear_refs. If the open
    // fails, the peak is simply not reset.
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

// Set once in main to at least 1; timeIt reads it, so every measurement below uses the same number
// of runs.
int repeats = 3;

// Declared ahead because timeIt calls it and the definition comes after runTool.
void syncAll();

// Captures the path by value, so the returned Prepare stays valid after the caller's temporary
// QString is gone.
std::function<void()> removing(const QString& File)
{
    return [File] { QFile::remove(File); };
}

// The median of `repeats` runs of Work. Before each run, untimed, Prepare
// runs (it removes the file the run writes) and no dirty pages are left
// waiting to be written, so that neither the last run's writeback nor freeing
// its file slows the next.
double timeIt(const std::function<bool()>& Work, const std::function<void()>& Prepare, bool* Ok = nullptr)
{
    std::vector<double> times;
    bool allOk = true;
    for (int i = 0; i < repeats; ++i) {
        Prepare();
        syncAll();
        QElapsedTimer t;
        t.start();
        // Work() is called before the && so that it runs every time, even after an earlier
        // failure; a failed run is still timed and counted.
        allOk = Work() && allOk;
        times.push_back(static_cast<double>(t.nsecsElapsed()) / 1e9);
    }
    if (Ok)
        *Ok = allOk;
    std::sort(times.begin(), times.end());
    // The upper middle time: with 3 runs, index 1 after sorting.
    return times[times.size() / 2];
}

bool runTool(const QString& Program, const QStringList& Arguments, const QProcessEnvironment& Env = {},
             const QByteArray& Input = {})
{
    QProcess p;
    // An empty environment means the child inherits this process's environment.
    if (!Env.isEmpty())
        p.setProcessEnvironment(Env);
    p.start(Program, Arguments);
    if (!p.waitForStarted())
        return false;
    if (!Input.isEmpty())
        p.write(Input);
    // Closing stdin after the input is what ends an sftp batch read from standard input; with no
    // input, the tool sees end of file at once.
    p.closeWriteChannel();
    p.waitForFinished(-1);
    // stderr is printed only for a non-zero exit code. The result is true only for a normal exit
    // with code 0.
    if (p.exitCode() != 0)
        std::fprintf(stderr, "%s\n", p.readAllStandardError().constData());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

void syncAll()
{
    runTool(QStringLiteral("sync"), {});
}

void row(const QString& What, double Ours, double Theirs, const QString& Tool)
{
    // The ratio is the tool's time over the scanner's, so above 1 means the scanner was faster:
    // 2.0 s against 3.0 s gives 1.50.
    out << "| " << What << " | " << QString::number(Ours, 'f', 3) << " s | " << Tool << " "
        << QString::number(Theirs, 'f', 3) << " s | " << QString::number(Theirs / Ours, 'f', 2) << " |\n";
    out.flush();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 sizeMiB = args.size() > 1 ? args.at(1).toLongLong() : 256;
    const qint64 bigMiB = args.size() > 2 ? args.at(2).toLongLong() : 1024;
    const int listing = args.size() > 3 ? args.at(3).toInt() : 10000;
    // At least one run, so timeIt always has a time to pick.
    repeats = args.size() > 4 ? std::max(1, args.at(4).toInt()) : 3;
    const qint64 size = sizeMiB * 1048576;

    QTemporaryDir program;
    ProgramFolder = program.path() + QLatin1Char('/');
    QDir::setCurrent(program.path());
    Settings.TransferStallSeconds = 60;
    // dm is global; the scanners' DataSetFiles and DataSetPath come from it, and the listing
    // checks read its TableFiles.
    dm = new Tdm();

    fixtures::SshServer ssh;
    fixtures::HttpsServer https;
    if (!ssh.Start() || !https.Start()) {
        std::fprintf(stderr, "servers: %s %s\n", qPrintable(ssh.Error()), qPrintable(https.Error()));
        return 1;
    }
    // Each server gets the same two pattern files. The HTTPS ones sit under ftproot, and a
    // files.txt there lists the name and size as "name|size".
    ssh.AddPatternFile(QStringLiteral("/data/file.bin"), size);
    ssh.AddPatternFile(QStringLiteral("/data/big.bin"), bigMiB * 1048576);
    https.AddPatternFile(QStringLiteral("ftproot/data/file.bin"), size);
    https.AddPatternFile(QStringLiteral("ftproot/data/big.bin"), bigMiB * 1048576);
    https.AddFile(QStringLiteral("ftproot/data/files.txt"), "file.bin|" + QByteArray::number(size) + "\n");
    QByteArray list;
    // The SFTP server gets `listing` real one-byte files. The HTTPS side gets only a files.txt
    // that names the same files with size 1.
    for (int i = 0; i < listing; ++i) {
        const QString name = QStringLiteral("20260101 %1 Update.EXE").arg(i);
        ssh.AddFile(QStringLiteral("/many/") + name, "x");
        list += name.toUtf8() + "|1\n";
    }
    https.AddFile(QStringLiteral("ftproot/many/files.txt"), list);
    QFile::copy(https.CaFile(), ProgramFolder + QStringLiteral("https-ca.pem"));
    const QString local = ProgramFolder + QStringLiteral("local.bin");
    // The source for the local copy, the same size as the downloaded file.
    fixtures::WritePatternFile(local, size);

    FolderScannerOptions options;
    options.StallSeconds = Settings.TransferStallSeconds;
    options.KnownHostsFile = ProgramFolder + QStringLiteral("known_hosts");
    options.ExtraAuthoritiesFile = ProgramFolder + QStringLiteral("https-ca.pem");

    tQentFolderScanner sftp;
    sftp.SetOptions(options);
    sftp.DataSetFiles = dm->TableFiles;
    sftp.DataSetPath = dm->TablePath;
    sftp.ScanSubFolders = false;
    sftp.SetFolderType(ftFtp);
    sftp.FtpServer = QStringLiteral("127.0.0.1");
    sftp.FtpPort = ssh.Port();
    sftp.FtpUser = ssh.User();
    sftp.ftpPass = ssh.Password();
    // Events are processed on each progress report while a transfer runs.
    sftp.OnTransfer = [](QObject*, qint32, qint64) { QCoreApplication::processEvents(); };
    // Only the SFTP scanner connects up front; web and copier start without a Connect call.
    sftp.Connect();

    tQentFolderScanner web;
    web.SetOptions(options);
    web.DataSetFiles = dm->TableFiles;
    web.DataSetPath = dm->TablePath;
    web.SetFolderType(ftHttp);
    web.FtpServer = QStringLiteral("127.0.0.1");
    web.FtpPort = https.Port();
    web.FtpUser = https.User();
    web.ftpPass = https.Password();
    web.OnTransfer = [](QObject*, qint32, qint64) { QCoreApplication::processEvents(); };

    tQentFolderScanner copier;
    copier.SetOptions(options);
    copier.SetFolderType(ftLocal);
    copier.BufferSize = 256 * 1024; // as on the main form

    // OpenSSH's sftp with the same cipher, no compression, password from an askpass script.
    const QString askpass = ProgramFolder + QStringLiteral("askpass.sh");
    // The script prints the password. SSH_ASKPASS_REQUIRE=force makes ssh use it even when a
    // terminal is attached, so the sftp runs never prompt.
    fixtures::WriteFile(askpass, "#!/bin/sh\necho '" + ssh.Password().toUtf8() + "'\n");
    QFile::setPermissions(askpass, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("SSH_ASKPASS"), askpass);
    env.insert(QStringLiteral("SSH_ASKPASS_REQUIRE"), QStringLiteral("force"));
    env.insert(QStringLiteral("DISPLAY"), QStringLiteral(":0"));
    const QStringList sftpOptions{QStringLiteral("-q"),
                                  QStringLiteral("-P"),
                                  QString::number(ssh.Port()),
                                  QStringLiteral("-c"),
                                  QStringLiteral("aes128-gcm@openssh.com"),
                                  QStringLiteral("-o"),
                                  QStringLiteral("Compression=no"),
                                  QStringLiteral("-o"),
                                  QStringLiteral("StrictHostKeyChecking=no"),
                                  QStringLiteral("-o"),
                                  QStringLiteral("UserKnownHostsFile=/dev/null"),
                                  QStringLiteral("-o"),
                                  QStringLiteral("PubkeyAuthentication=no"),
                                  ssh.User() + QStringLiteral("@127.0.0.1")};
    const QString curlUrl = QStringLiteral("https://127.0.0.1:%1/ftproot/data/file.bin").arg(https.Port());
    // --http1.1 and the fixture's CA go to curl; the output goes to curl.bin, which Prepare
    // removes before each run.
    const QStringList curlArgs{QStringLiteral("-sS"),
                               QStringLiteral("--fail"),
                               QStringLiteral("--http1.1"),
                               QStringLiteral("--cacert"),
                               https.CaFile(),
                               QStringLiteral("-u"),
                               https.User() + QLatin1Char(':') + https.Password(),
                               QStringLiteral("-o"),
                               ProgramFolder + QStringLiteral("curl.bin"),
                               curlUrl};

    out << "| Transfer (" << sizeMiB << " MiB unless said) | Scanner | Tool | Ratio (tool time / scanner time) |\n"
        << "|---|---|---|---|\n";
    bool ok = false;
    // Warm the page cache of the servers' files first.
    runTool(QStringLiteral("cat"), {ssh.Root() + QStringLiteral("/data/file.bin")});
    const double oursSftp = timeIt(
        [&] { return sftp.DownloadFile(QStringLiteral("/data/file.bin"), ProgramFolder + QStringLiteral("s.bin")); },
        removing(ProgramFolder + QStringLiteral("s.bin")), &ok);
    if (!ok)
        std::fprintf(stderr, "scanner SFTP download failed\n");
    const double theirSftp = timeIt(
        [&] {
            return runTool(QStringLiteral("sftp"), sftpOptions, env,
                           (QStringLiteral("get /data/file.bin ") + ProgramFolder + QStringLiteral("o.bin\n")).toUtf8());
        },
        removing(ProgramFolder + QStringLiteral("o.bin")));
    // Prepare removes o.bin before each run, so the file checked here is the one the last sftp run
    // wrote.
    if (QFileInfo(ProgramFolder + QStringLiteral("o.bin")).size() != size)
        std::fprintf(stderr, "sftp download failed\n");
    row(QStringLiteral("SFTP download"), oursSftp, theirSftp, QStringLiteral("sftp"));

    // Opens the data folder once, outside the timer, so that DownloadFile can name the file
    // without its folder.
    web.OpenFolder(QStringLiteral("data"));
    const double oursHttps = timeIt(
        [&] { return web.DownloadFile(QStringLiteral("file.bin"), ProgramFolder + QStringLiteral("h.bin")); },
        removing(ProgramFolder + QStringLiteral("h.bin")), &ok);
    if (!ok)
        std::fprintf(stderr, "scanner HTTPS download failed\n");
    const double theirHttps =
        timeIt([&] { return runTool(QStringLiteral("curl"), curlArgs); },
               removing(ProgramFolder + QStringLiteral("curl.bin")));
    row(QStringLiteral("HTTPS download"), oursHttps, theirHttps, QStringLiteral("curl"));

    const double oursCopy = timeIt([&] { return copier.DownloadFile(local, ProgramFolder + QStringLiteral("c.bin")); },
                                   removing(ProgramFolder + QStringLiteral("c.bin")), &ok);
    if (!ok)
        std::fprintf(stderr, "scanner local copy failed\n");
    const double theirCopy =
        timeIt([&] { return runTool(QStringLiteral("cp"), {local, ProgramFolder + QStringLiteral("cp.bin")}); },
               removing(ProgramFolder + QStringLiteral("cp.bin")));
    // Each output is left by the last of its runs, so a wrong size means at least that run went
    // wrong.
    for (const char* name : {"s.bin", "h.bin", "c.bin"}) {
        if (QFileInfo(ProgramFolder + QLatin1String(name)).size() != size)
            std::fprintf(stderr, "the scanner's %s has the wrong size\n", name);
    }
    row(QStringLiteral("Local copy (BufferSize %1 KiB)").arg(copier.BufferSize / 1024), oursCopy, theirCopy,
        QStringLiteral("cp"));

    // Each measured listing starts from a near-empty FILES: emptying 10,000
    // rows row by row is the catalogue's own cost, not the listing's.
    sftp.ScanSubFolders = false;
    // The Prepare step for the SFTP listing: it lists the one-file /data folder, so each timed
    // /many listing starts from a FILES table with few rows.
    auto sftpSmallListing = [&] {
        sftp.OpenFolder(QStringLiteral("/data"));
        sftp.ScanFolder(QStringLiteral("/data"));
    };
    auto httpsSmallListing = [&] {
        web.OpenFolder(QStringLiteral("data"));
        web.ScanFolder(QStringLiteral("data"));
    };
    const double oursListSftp = timeIt(
        [&] {
            sftp.OpenFolder(QStringLiteral("/many"));
            sftp.ScanFolder(QStringLiteral("/many"));
            // A run counts as successful only if FILES ends up with at least `listing` rows.
            return dm->TableFiles->RecordCount() >= listing;
        },
        sftpSmallListing, &ok);
    // One sftp ls -l measurement is the comparison for both the SFTP and HTTPS listing rows.
    const double theirList =
        timeIt([&] { return runTool(QStringLiteral("sftp"), sftpOptions, env, "ls -l /many\n"); }, [] {});
    row(QStringLiteral("Listing %1 files into FILES, SFTP").arg(listing), oursListSftp, theirList,
        QStringLiteral("sftp ls -l"));
    const double oursListHttps = timeIt(
        [&] {
            web.OpenFolder(QStringLiteral("many"));
            web.ScanFolder(QStringLiteral("many"));
            return dm->TableFiles->RecordCount() >= listing;
        },
        httpsSmallListing, &ok);
    row(QStringLiteral("Listing %1 files into FILES, HTTPS").arg(listing), oursListHttps, theirList,
        QStringLiteral("sftp ls -l"));

    // idle is the peak so far, from all the runs above. After the reset, base is the starting
    // point for both big downloads.
    const qint64 idle = peakResidentKiB();
    resetPeak();
    const qint64 base = peakResidentKiB();
    if (!sftp.DownloadFile(QStringLiteral("/data/big.bin"), ProgramFolder + QStringLiteral("big1.bin")))
        std::fprintf(stderr, "big SFTP download failed\n");
    const qint64 afterSftp = peakResidentKiB();
    // The big file is removed and the peak reset again before the HTTPS download, so its figure
    // does not include the SFTP one.
    QFile::remove(ProgramFolder + QStringLiteral("big1.bin"));
    resetPeak();
    web.OpenFolder(QStringLiteral("data"));
    if (!web.DownloadFile(QStringLiteral("big.bin"), ProgramFolder + QStringLiteral("big2.bin")))
        std::fprintf(stderr, "big HTTPS download failed\n");
    const qint64 afterHttps = peakResidentKiB();
    QFile::remove(ProgramFolder + QStringLiteral("big2.bin"));
    // The increase is (peak - base) / 1024 MiB: for example, 40,960 KiB before and 61,440 KiB
    // after gives +20 MiB.
    out << "\nPeak resident memory (VmHWM): before " << idle << " KiB; reset to " << base << " KiB; during a " << bigMiB
        << " MiB SFTP download " << afterSftp << " KiB (+" << (afterSftp - base) / 1024 << " MiB); during a " << bigMiB
        << " MiB HTTPS download " << afterHttps << " KiB (+" << (afterHttps - base) / 1024 << " MiB)\n";
    // The password is masked in a copy of the curl arguments. The sftp line has no password to
    // mask because ssh takes it from the askpass script.
    out << "\nCommands:\n\n"
        << "    sftp " << sftpOptions.join(QLatin1Char(' '))
        << "   # 'get /data/file.bin ...' or 'ls -l /many' on stdin, SSH_ASKPASS for the password\n"
        << "    curl "
        << QStringList(curlArgs).replaceInStrings(https.Password(), QStringLiteral("****")).join(QLatin1Char(' '))
        << "\n    cp " << local << " ...\n";
    out.flush();
    // The SFTP session is closed before dm is deleted. dm is then set to null so the global does
    // not point at freed memory.
    sftp.Disconnect();
    delete dm;
    dm = nullptr;
    return 0;
}

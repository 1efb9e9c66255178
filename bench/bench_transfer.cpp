// Transfer benchmarks: the folder scanner side by side with OpenSSH's sftp,
// curl and cp on the same loopback servers and files, in one run. Prints a
// Markdown table of times and ratios (scanner throughput / tool throughput)
// and the commands used. Needs root (the test sshd's chrooted account).
//
//   bench_transfer [size-MiB=256] [big-MiB=1024] [listing-files=10000]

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

#include <cstdio>

namespace {

QTextStream out(stdout);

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
    QFile f(QStringLiteral("/proc/self/clear_refs"));
    if (f.open(QIODevice::WriteOnly))
        f.write("5");
}

double timeIt(const std::function<bool()>& Work, bool* Ok = nullptr)
{
    QElapsedTimer t;
    t.start();
    const bool ok = Work();
    if (Ok)
        *Ok = ok;
    return static_cast<double>(t.nsecsElapsed()) / 1e9;
}

bool runTool(const QString& Program, const QStringList& Arguments, const QProcessEnvironment& Env = {},
             const QByteArray& Input = {})
{
    QProcess p;
    if (!Env.isEmpty())
        p.setProcessEnvironment(Env);
    p.start(Program, Arguments);
    if (!p.waitForStarted())
        return false;
    if (!Input.isEmpty())
        p.write(Input);
    p.closeWriteChannel();
    p.waitForFinished(-1);
    if (p.exitCode() != 0)
        std::fprintf(stderr, "%s\n", p.readAllStandardError().constData());
    return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

void row(const QString& What, double Ours, double Theirs, const QString& Tool)
{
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
    const qint64 size = sizeMiB * 1048576;

    QTemporaryDir program;
    ProgramFolder = program.path() + QLatin1Char('/');
    QDir::setCurrent(program.path());
    Settings.TransferStallSeconds = 60;
    dm = new Tdm();

    fixtures::SshServer ssh;
    fixtures::HttpsServer https;
    if (!ssh.Start() || !https.Start()) {
        std::fprintf(stderr, "servers: %s %s\n", qPrintable(ssh.Error()), qPrintable(https.Error()));
        return 1;
    }
    ssh.AddPatternFile(QStringLiteral("/data/file.bin"), size);
    ssh.AddPatternFile(QStringLiteral("/data/big.bin"), bigMiB * 1048576);
    https.AddPatternFile(QStringLiteral("ftproot/data/file.bin"), size);
    https.AddPatternFile(QStringLiteral("ftproot/data/big.bin"), bigMiB * 1048576);
    https.AddFile(QStringLiteral("ftproot/data/files.txt"), "file.bin|" + QByteArray::number(size) + "\n");
    QByteArray list;
    for (int i = 0; i < listing; ++i) {
        const QString name = QStringLiteral("20260101 %1 Update.EXE").arg(i);
        ssh.AddFile(QStringLiteral("/many/") + name, "x");
        list += name.toUtf8() + "|1\n";
    }
    https.AddFile(QStringLiteral("ftproot/many/files.txt"), list);
    QFile::copy(https.CaFile(), ProgramFolder + QStringLiteral("https-ca.pem"));
    const QString local = ProgramFolder + QStringLiteral("local.bin");
    fixtures::WritePatternFile(local, size);

    tQentFolderScanner sftp;
    sftp.DataSetFiles = dm->TableFiles;
    sftp.DataSetPath = dm->TablePath;
    sftp.ScanSubFolders = false;
    sftp.SetFolderType(ftFtp);
    sftp.FtpServer = QStringLiteral("127.0.0.1");
    sftp.FtpPort = ssh.Port();
    sftp.FtpUser = ssh.User();
    sftp.ftpPass = ssh.Password();
    sftp.OnTransfer = [](QObject*, qint32, qint64) { QCoreApplication::processEvents(); };
    sftp.Connect();

    tQentFolderScanner web;
    web.DataSetFiles = dm->TableFiles;
    web.DataSetPath = dm->TablePath;
    web.SetFolderType(ftHttp);
    web.FtpServer = QStringLiteral("127.0.0.1");
    web.FtpPort = https.Port();
    web.FtpUser = https.User();
    web.ftpPass = https.Password();
    web.OnTransfer = [](QObject*, qint32, qint64) { QCoreApplication::processEvents(); };

    tQentFolderScanner copier;
    copier.SetFolderType(ftLocal);
    copier.BufferSize = 1024 * 1024;

    // OpenSSH's sftp with the same cipher, no compression, password from an askpass script.
    const QString askpass = ProgramFolder + QStringLiteral("askpass.sh");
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
        &ok);
    if (!ok)
        std::fprintf(stderr, "scanner SFTP download failed\n");
    const double theirSftp = timeIt([&] {
        return runTool(QStringLiteral("sftp"), sftpOptions, env,
                       (QStringLiteral("get /data/file.bin ") + ProgramFolder + QStringLiteral("o.bin\n")).toUtf8());
    });
    if (QFileInfo(ProgramFolder + QStringLiteral("o.bin")).size() != size)
        std::fprintf(stderr, "sftp download failed\n");
    row(QStringLiteral("SFTP download"), oursSftp, theirSftp, QStringLiteral("sftp"));
    // The scanner makes its file durable (fsync) before it renames it into
    // place; the tools do not, so they are also timed with a sync of their file.
    const double theirSftpSync = timeIt([&] {
        QFile::remove(ProgramFolder + QStringLiteral("o.bin"));
        return runTool(QStringLiteral("sftp"), sftpOptions, env,
                       (QStringLiteral("get /data/file.bin ") + ProgramFolder + QStringLiteral("o.bin\n")).toUtf8()) &&
               runTool(QStringLiteral("sync"), {ProgramFolder + QStringLiteral("o.bin")});
    });
    row(QStringLiteral("SFTP download"), oursSftp, theirSftpSync, QStringLiteral("sftp + sync"));

    web.OpenFolder(QStringLiteral("data"));
    const double oursHttps = timeIt(
        [&] { return web.DownloadFile(QStringLiteral("file.bin"), ProgramFolder + QStringLiteral("h.bin")); }, &ok);
    if (!ok)
        std::fprintf(stderr, "scanner HTTPS download failed\n");
    const double theirHttps = timeIt([&] { return runTool(QStringLiteral("curl"), curlArgs); });
    row(QStringLiteral("HTTPS download"), oursHttps, theirHttps, QStringLiteral("curl"));
    const double theirHttpsSync = timeIt([&] {
        return runTool(QStringLiteral("curl"), curlArgs) &&
               runTool(QStringLiteral("sync"), {ProgramFolder + QStringLiteral("curl.bin")});
    });
    row(QStringLiteral("HTTPS download"), oursHttps, theirHttpsSync, QStringLiteral("curl + sync"));

    const double oursCopy = timeIt([&] { return copier.DownloadFile(local, ProgramFolder + QStringLiteral("c.bin")); });
    const double theirCopy = timeIt([&] {
        return runTool(QStringLiteral("cp"), {local, ProgramFolder + QStringLiteral("cp.bin")});
    });
    row(QStringLiteral("Local copy (BufferSize 1 MiB)"), oursCopy, theirCopy, QStringLiteral("cp"));
    const double theirCopySync = timeIt([&] {
        return runTool(QStringLiteral("cp"), {local, ProgramFolder + QStringLiteral("cp2.bin")}) &&
               runTool(QStringLiteral("sync"), {ProgramFolder + QStringLiteral("cp2.bin")});
    });
    row(QStringLiteral("Local copy (BufferSize 1 MiB)"), oursCopy, theirCopySync, QStringLiteral("cp + sync"));

    sftp.ScanSubFolders = false;
    sftp.OpenFolder(QStringLiteral("/data"));
    sftp.ScanFolder(QStringLiteral("/data"));
    const double oursListSftp = timeIt(
        [&] {
            sftp.OpenFolder(QStringLiteral("/many"));
            sftp.ScanFolder(QStringLiteral("/many"));
            return dm->TableFiles->RecordCount() >= listing;
        },
        &ok);
    const double theirList = timeIt([&] { return runTool(QStringLiteral("sftp"), sftpOptions, env, "ls -l /many\n"); });
    row(QStringLiteral("Listing %1 files into FILES, SFTP").arg(listing), oursListSftp, theirList,
        QStringLiteral("sftp ls -l"));
    // Each measured listing starts from a near-empty FILES: emptying 10,000
    // rows row by row is the catalogue's own cost, not the listing's.
    web.OpenFolder(QStringLiteral("data"));
    web.ScanFolder(QStringLiteral("data"));
    const double oursListHttps = timeIt(
        [&] {
            web.OpenFolder(QStringLiteral("many"));
            web.ScanFolder(QStringLiteral("many"));
            return dm->TableFiles->RecordCount() >= listing;
        },
        &ok);
    row(QStringLiteral("Listing %1 files into FILES, HTTPS").arg(listing), oursListHttps, theirList,
        QStringLiteral("sftp ls -l"));

    const qint64 idle = peakResidentKiB();
    resetPeak();
    const qint64 base = peakResidentKiB();
    if (!sftp.DownloadFile(QStringLiteral("/data/big.bin"), ProgramFolder + QStringLiteral("big1.bin")))
        std::fprintf(stderr, "big SFTP download failed\n");
    const qint64 afterSftp = peakResidentKiB();
    QFile::remove(ProgramFolder + QStringLiteral("big1.bin"));
    resetPeak();
    web.OpenFolder(QStringLiteral("data"));
    if (!web.DownloadFile(QStringLiteral("big.bin"), ProgramFolder + QStringLiteral("big2.bin")))
        std::fprintf(stderr, "big HTTPS download failed\n");
    const qint64 afterHttps = peakResidentKiB();
    QFile::remove(ProgramFolder + QStringLiteral("big2.bin"));
    out << "\nPeak resident memory (VmHWM): before " << idle << " KiB; reset to " << base << " KiB; during a " << bigMiB
        << " MiB SFTP download " << afterSftp << " KiB (+" << (afterSftp - base) / 1024 << " MiB); during a " << bigMiB
        << " MiB HTTPS download " << afterHttps << " KiB (+" << (afterHttps - base) / 1024 << " MiB)\n";
    out << "\nCommands:\n\n"
        << "    sftp " << sftpOptions.join(QLatin1Char(' '))
        << "   # 'get /data/file.bin ...' or 'ls -l /many' on stdin, SSH_ASKPASS for the password\n"
        << "    curl "
        << QStringList(curlArgs).replaceInStrings(https.Password(), QStringLiteral("****")).join(QLatin1Char(' '))
        << "\n    cp " << local << " ...\n";
    out.flush();
    sftp.Disconnect();
    delete dm;
    dm = nullptr;
    return 0;
}

/*
 * Starts real sshd and nginx processes on loopback for the transfer tests, and tears them down
 * again. Each Start builds keys, credentials and a configuration file through the free helpers
 * (FreePort, Run, WriteFile, RandomText). It then launches the daemon in the foreground under a
 * QProcess whose child gets SIGTERM if the test process dies, and polls the port until connections
 * succeed. Stop, which each destructor also runs, resumes and terminates the daemon's process
 * tree; SshServer::Stop also deletes its account and folder. SshServer writes owner and user
 * files, and its sshd writes a pid file, so a later Start can clean up after a run that died.
 */
#include "ServerFixtures.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QThread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace fixtures {

namespace {

bool listening(int Port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(Port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// Waits until the daemon accepts connections on Port, or has ended.
bool waitForListener(QProcess& Daemon, int Port, QString& Error)
{
    // Polls for at most 15000 ms; each pass checks first whether the daemon has exited, so a
    // daemon that dies at once fails fast with its stderr instead of waiting out the timeout.
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 15000) {
        if (Daemon.state() == QProcess::NotRunning) {
            Error =
                QStringLiteral("the server ended at once: ") + QString::fromLocal8Bit(Daemon.readAllStandardError());
            return false;
        }
        if (listening(Port))
            return true;
        // Serves as a 50 ms sleep between probes that returns early if the daemon exits, so the
        // check at the top of the loop sees that at once; about 300 probes fit in the 15 s.
        Daemon.waitForFinished(50);
    }
    Error = QStringLiteral("the server did not listen within 15 s");
    return false;
}

// A server started here ends with the test process, even when that dies.
void endWithParent(QProcess& Daemon)
{
    // The lambda runs in the child between fork and exec, so the parent-death signal is set on the
    // daemon process itself and not on the test.
    Daemon.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
}

bool alive(qint64 Pid)
{
    // kill with signal 0 only checks for the process. A failure other than ESRCH (such as EPERM)
    // still means the pid exists, so it counts as alive. Pid 0 or below, which is what a missing
    // or empty file parses to, is never alive; this also keeps kill away from process-group
    // targets.
    return Pid > 0 && (::kill(static_cast<pid_t>(Pid), 0) == 0 || errno != ESRCH);
}

QByteArray readSmallFile(const QString& Path)
{
    QFile f(Path);
    // Trimmed so that a trailing newline does not stop toLongLong from parsing; a missing file
    // gives an empty array, which parses to 0.
    return f.open(QIODevice::ReadOnly) ? f.readAll().trimmed() : QByteArray();
}

// What a run that died left behind: its sshd, account and folders.
void removeLeftovers(const QString& Parent)
{
    // A folder is skipped while the process recorded in its owner file still exists, so concurrent
    // runs do not remove each other's servers.
    for (const QString& name : QDir(Parent).entryList({QStringLiteral("sshd-*")}, QDir::Dirs)) {
        const QString base = Parent + QLatin1Char('/') + name;
        if (alive(readSmallFile(base + QStringLiteral("/owner")).toLongLong()))
            continue;
        const qint64 daemon = readSmallFile(base + QStringLiteral("/sshd.pid")).toLongLong();
        if (daemon > 0)
            ::kill(static_cast<pid_t>(daemon), SIGTERM);
        const QString user = QString::fromLatin1(readSmallFile(base + QStringLiteral("/user")));
        // Only names with the prefix that Start gives its accounts are deleted, so an odd or empty
        // user file never removes another account.
        if (user.startsWith(QLatin1String("mlwt")))
            Run(QStringLiteral("/usr/sbin/userdel"), {QStringLiteral("-f"), user});
        QDir(base).removeRecursively();
    }
}

// Takes the owning pointer by reference and always leaves it empty. Calling it again, or with no
// daemon, does nothing.
void stopDaemon(std::unique_ptr<QProcess>& Daemon)
{
    if (!Daemon)
        return;
    if (Daemon->state() != QProcess::NotRunning) {
        // Resume anything a test froze, so that it can end.
        for (qint64 pid : Descendants(Daemon->processId()))
            ::kill(static_cast<pid_t>(pid), SIGCONT);
        // Sends SIGTERM first and allows 5 s. Only if the process is still running does it get
        // SIGKILL and a further 5 s wait.
        Daemon->terminate();
        if (!Daemon->waitForFinished(5000)) {
            Daemon->kill();
            Daemon->waitForFinished(5000);
        }
    }
    Daemon.reset();
}

} // namespace

int FreePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = 0;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int port = 0;
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) == 0)
        port = ntohs(a.sin_port);
    ::close(fd);
    return port;
}

// Allows 10 s to start and 60 s to finish. On failure, Error (if given) names the program; after a
// non-zero exit or crash it also holds the arguments and stderr.
bool Run(const QString& Program, const QStringList& Arguments, QString* Error, const QByteArray& Input)
{
    QProcess p;
    p.start(Program, Arguments);
    if (!p.waitForStarted(10000)) {
        if (Error)
            *Error = Program + QStringLiteral(": cannot start");
        return false;
    }
    if (!Input.isEmpty())
        p.write(Input);
    // Standard input is always closed, even when Input is empty, so a program that reads stdin
    // (chpasswd, openssl passwd -stdin) sees end of input instead of blocking.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (Error)
            *Error = Program + QLatin1Char(' ') + Arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") +
                     QString::fromLocal8Bit(p.readAllStandardError());
        return false;
    }
    return true;
}

QString RandomText(int Length)
{
    // sizeof includes the terminating NUL, hence the minus one below, which keeps the index among
    // the 57 letters and digits.
    static const char letters[] = "abcdefghijkmnopqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
    QString s;
    for (int i = 0; i < Length; ++i)
        s += QLatin1Char(letters[QRandomGenerator::global()->bounded(static_cast<int>(sizeof letters - 1))]);
    return s;
}

// Walks /proc, reading each process's parent id. It repeats full passes until one adds nothing,
// because a grandchild can be listed before its parent. Example: with 100 → 200 → 300 and 300
// listed first, pass one finds 200, pass two finds 300, and pass three stops the loop. Pid itself
// is never included. The /proc listing is taken once, so processes started during the walk are not
// seen.
QList<qint64> Descendants(qint64 Pid)
{
    QList<qint64> found;
    QList<qint64> parents{Pid};
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    bool grew = true;
    while (grew) {
        grew = false;
        for (const QString& e : entries) {
            bool ok = false;
            const qint64 pid = e.toLongLong(&ok);
            if (!ok || found.contains(pid) || pid == Pid)
                continue;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            if (!stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray line = stat.readAll();
            // The stat line is "pid (comm) state ppid ...". comm may hold spaces or parentheses,
            // so the last ')' is searched. Skipping ") " leaves the state as field 0 and the
            // parent id as field 1.
            const qsizetype close = line.lastIndexOf(')');
            const QList<QByteArray> fields = line.mid(close + 2).split(' ');
            if (fields.size() > 1 && parents.contains(fields.at(1).toLongLong())) {
                found << pid;
                parents << pid;
                grew = true;
            }
        }
    }
    return found;
}

// Uses the effective uid, which decides whether useradd, chroot setup and nginx's user directive
// are allowed.
bool IsRoot()
{
    return ::geteuid() == 0;
}

bool WriteFile(const QString& Path, const QByteArray& Data)
{
    // Missing parent folders are made first, so callers can pass nested relative paths.
    QDir().mkpath(QFileInfo(Path).absolutePath());
    QFile f(Path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Success is judged by the byte count written alone. The permissions set afterwards (mode
    // 0644) do not affect the result.
    const bool ok = f.write(Data) == Data.size();
    f.close();
    // Readable by group and others, so processes under other accounts, such as the chrooted test
    // account, can read the file.
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                     QFileDevice::ReadOther);
    return ok;
}

bool WritePatternFile(const QString& Path, qint64 Size)
{
    QDir().mkpath(QFileInfo(Path).absolutePath());
    QFile f(Path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // One 1 MiB block is built once and reused; its bytes follow (i*131 + i/251) & 0xff. For
    // example, i = 300 gives 39300 + 1 = 39301, and 39301 & 0xff = 133.
    QByteArray block(1 << 20, '\0');
    for (int i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
    qint64 left = Size;
    qint64 blockNo = 0;
    while (left > 0) {
        // Each block differs, so a shifted or repeated piece shows.
        block[0] = static_cast<char>(blockNo & 0xff);
        block[1] = static_cast<char>((blockNo >> 8) & 0xff);
        // The last block is cut to what is left. A Size of 2.5 MiB writes 1 MiB, 1 MiB, then
        // 524288 bytes. A Size of 0 or less leaves an empty file.
        const qint64 n = std::min<qint64>(left, block.size());
        if (f.write(block.constData(), n) != n)
            return false;
        left -= n;
        ++blockNo;
    }
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                     QFileDevice::ReadOther);
    return true;
}

// ------------------------------------------------------------------ sshd

SshServer::SshServer() = default;

SshServer::~SshServer()
{
    // Stop clears its own state, so stopping before destruction is harmless.
    Stop();
}

bool SshServer::Start(Login Method)
{
    if (!IsRoot()) {
        FError = QStringLiteral("the SFTP fixture needs root for its chrooted test account");
        return false;
    }
    if (!QFileInfo::exists(QStringLiteral("/usr/sbin/sshd"))) {
        FError = QStringLiteral("OpenSSH's sshd is not installed (package openssh-server)");
        return false;
    }
    // The chroot must be root-owned and closed to group and others along its
    // whole path, which rules out the temporary folder.
    const QString parent = QStringLiteral("/var/lib/marlowen-tests");
    // The shared parent is made and set to mode 0755 on every Start, before any per-run folder is
    // placed under it.
    QDir().mkpath(parent);
    QFile::setPermissions(parent, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                      QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                                      QFileDevice::ExeOther);
    // Leftovers are cleared before this run's folder exists, so the new folder is never a
    // candidate.
    removeLeftovers(parent);
    FBase = parent + QStringLiteral("/sshd-") + RandomText(10);
    FRoot = FBase + QStringLiteral("/root");
    if (!QDir().mkpath(FRoot)) {
        FError = QStringLiteral("cannot make ") + FRoot;
        return false;
    }
    const auto open = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                      QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::ExeOther;
    // Both folders get mode 0755 and stay root-owned, as the chroot rule above requires for every
    // folder on the path.
    QFile::setPermissions(FBase, open);
    QFile::setPermissions(FRoot, open);
    QDir().mkpath(QStringLiteral("/run/sshd")); // privilege separation

    // The prefix is what removeLeftovers checks before it deletes an account.
    FUser = QStringLiteral("mlwt") + RandomText(8).toLower();
    FPassword = RandomText(20);
    // Whose run this is, so that a later run can clean up after a dead one.
    WriteFile(FBase + QStringLiteral("/owner"), QByteArray::number(qint64(::getpid())));
    WriteFile(FBase + QStringLiteral("/user"), FUser.toLatin1());
    // No home folder and no same-named group are made. The home is "/", which inside the chroot is
    // FRoot, and the shell is nologin; the ForceCommand in the configuration sends every session
    // to internal-sftp.
    if (!Run(QStringLiteral("/usr/sbin/useradd"),
             {QStringLiteral("-M"), QStringLiteral("-N"), QStringLiteral("-d"), QStringLiteral("/"),
              QStringLiteral("-s"), QStringLiteral("/usr/sbin/nologin"), FUser},
             &FError))
        return false;
    // Set right after the account exists, so Stop deletes it even if a later step of Start fails.
    FAccountMade = true;
    // chpasswd reads "user:password" lines from standard input, which keeps the password out of
    // the argument list.
    if (!Run(QStringLiteral("/usr/sbin/chpasswd"), {}, &FError,
             (FUser + QLatin1Char(':') + FPassword + QLatin1Char('\n')).toUtf8()))
        return false;
    // The empty -N value gives a key without a passphrase, which sshd can load without prompting.
    if (!Run(QStringLiteral("ssh-keygen"),
             {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"), QString(),
              QStringLiteral("-f"), FBase + QStringLiteral("/host_key")},
             &FError))
        return false;

    FPort = FreePort();
    // Password login gives UsePAM no, PasswordAuthentication yes and KbdInteractiveAuthentication
    // no. KeyboardInteractive gives the reverse of all three. Public keys are off in both cases,
    // so each test gets exactly one method.
    const bool password = Method == Login::Password;
    FConfig = FBase + QStringLiteral("/sshd_config");
    const QString config = QStringLiteral("ListenAddress 127.0.0.1\n"
                                          "Port %1\n"
                                          "HostKey %2/host_key\n"
                                          "PidFile %2/sshd.pid\n"
                                          "LogLevel ERROR\n"
                                          "UsePAM %3\n"
                                          "PasswordAuthentication %4\n"
                                          "KbdInteractiveAuthentication %5\n"
                                          "PubkeyAuthentication no\n"
                                          "PermitRootLogin no\n"
                                          "AllowUsers %6\n"
                                          "MaxAuthTries 6\n"
                                          "Subsystem sftp internal-sftp\n"
                                          "Match User %6\n"
                                          "    ChrootDirectory %7\n"
                                          "    ForceCommand internal-sftp\n"
                                          "    AllowTcpForwarding no\n"
                                          "    X11Forwarding no\n")
                               .arg(FPort)
                               .arg(FBase, password ? QStringLiteral("no") : QStringLiteral("yes"),
                                    password ? QStringLiteral("yes") : QStringLiteral("no"),
                                    password ? QStringLiteral("no") : QStringLiteral("yes"), FUser, FRoot);
    if (!WriteFile(FConfig, config.toUtf8())) {
        FError = QStringLiteral("cannot write ") + FConfig;
        return false;
    }
    // The configuration already names FBase, FPort and FRoot, so StartDaemon can be run again
    // unchanged by ReplaceHostKey.
    return StartDaemon();
}

bool SshServer::StartDaemon()
{
    FDaemon = std::make_unique<QProcess>();
    // stderr is kept separate so that waitForListener can report sshd's own messages if it exits
    // at start.
    FDaemon->setProcessChannelMode(QProcess::SeparateChannels);
    endWithParent(*FDaemon);
    // -D keeps sshd in the foreground, so the QProcess tracks the listener itself. -e sends its
    // log to stderr.
    FDaemon->start(QStringLiteral("/usr/sbin/sshd"),
                   {QStringLiteral("-D"), QStringLiteral("-e"), QStringLiteral("-f"), FConfig});
    if (!FDaemon->waitForStarted(10000)) {
        FError = QStringLiteral("sshd did not start");
        return false;
    }
    return waitForListener(*FDaemon, FPort, FError);
}

bool SshServer::ReplaceHostKey()
{
    // The daemon is stopped first so the old key is no longer served while it is replaced.
    stopDaemon(FDaemon);
    // Both old key files are removed first so that ssh-keygen writes the new key without asking to
    // overwrite an existing file.
    QFile::remove(FBase + QStringLiteral("/host_key"));
    QFile::remove(FBase + QStringLiteral("/host_key.pub"));
    if (!Run(QStringLiteral("ssh-keygen"),
             {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"), QString(),
              QStringLiteral("-f"), FBase + QStringLiteral("/host_key")},
             &FError))
        return false;
    // The same configuration and port are reused, so a client that knew the old host key now sees
    // a different one at the same address.
    return StartDaemon();
}

void SshServer::Stop()
{
    stopDaemon(FDaemon);
    // The account is deleted only when this object made it, and the flag is cleared so a second
    // Stop does not run userdel again.
    if (FAccountMade) {
        Run(QStringLiteral("/usr/sbin/userdel"), {QStringLiteral("-f"), FUser});
        FAccountMade = false;
    }
    // FBase is cleared after removal, which makes repeated Stop calls, and a Stop without a Start,
    // do nothing here.
    if (!FBase.isEmpty()) {
        QDir(FBase).removeRecursively();
        FBase.clear();
    }
}

bool SshServer::AddFile(const QString& Path, const QByteArray& Data)
{
    // Path is joined under the chroot folder, and WriteFile makes any folders it needs, so
    // "a/b/c.bin" works without AddFolder.
    return WriteFile(FRoot + QLatin1Char('/') + Path, Data);
}

bool SshServer::AddPatternFile(const QString& Path, qint64 Size)
{
    return WritePatternFile(FRoot + QLatin1Char('/') + Path, Size);
}

bool SshServer::AddFolder(const QString& Path)
{
    return QDir().mkpath(FRoot + QLatin1Char('/') + Path);
}

void SshServer::SignalSessions(int Signal)
{
    if (!FDaemon)
        return;
    // Descendants excludes the listener, so only per-connection processes are signalled and sshd
    // keeps accepting new connections.
    for (qint64 pid : Descendants(FDaemon->processId()))
        ::kill(static_cast<pid_t>(pid), Signal);
}

// ------------------------------------------------------------------ nginx

HttpsServer::HttpsServer() = default;

HttpsServer::~HttpsServer()
{
    Stop();
}

bool HttpsServer::Start(Certificate Kind, const QString& Protocols)
{
    QString nginx = QStringLiteral("/usr/sbin/nginx");
    if (!QFileInfo::exists(nginx)) {
        FError = QStringLiteral("nginx is not installed (package nginx-light)");
        return false;
    }
    // FDir is made together with the object; if no temporary folder could be created, nothing can
    // be written.
    if (!FDir.isValid()) {
        FError = QStringLiteral("no temporary folder");
        return false;
    }
    FBase = FDir.path();
    QDir().mkpath(FBase + QStringLiteral("/www/ftproot"));
    QDir().mkpath(FBase + QStringLiteral("/temp"));
    const QString b = FBase + QLatin1Char('/');
    const QString ec = QStringLiteral("ec");
    // Every key is a P-256 elliptic-curve key, passed to each openssl req call below.
    const QStringList curve{QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1")};

    auto openssl = [this](const QStringList& Arguments) { return Run(QStringLiteral("openssl"), Arguments, &FError); };
    // Makes an unencrypted key and a signing request named Name.key and Name.csr under FBase.
    auto request = [&](const QString& Name, const QString& Subject) {
        return openssl(QStringList{QStringLiteral("req"), QStringLiteral("-newkey"), ec} + curve +
                       QStringList{QStringLiteral("-nodes"), QStringLiteral("-keyout"),
                                   b + Name + QStringLiteral(".key"), QStringLiteral("-out"),
                                   b + Name + QStringLiteral(".csr"), QStringLiteral("-subj"), Subject});
    };
    // Writes the extensions to Name.ext and has Issuer.pem/Issuer.key sign Name.csr into Name.pem,
    // valid for 2 days. -CAcreateserial makes the issuer's serial file when it is missing.
    auto sign = [&](const QString& Name, const QString& Issuer, const QByteArray& Extensions) {
        WriteFile(b + Name + QStringLiteral(".ext"), Extensions);
        return openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                        b + Name + QStringLiteral(".csr"), QStringLiteral("-CA"), b + Issuer + QStringLiteral(".pem"),
                        QStringLiteral("-CAkey"), b + Issuer + QStringLiteral(".key"),
                        QStringLiteral("-CAcreateserial"), QStringLiteral("-out"), b + Name + QStringLiteral(".pem"),
                        QStringLiteral("-days"), QStringLiteral("2"), QStringLiteral("-extfile"),
                        b + Name + QStringLiteral(".ext")});
    };
    const QByteArray serverExtensions =
        "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";

    // The self-signed path makes no ca.pem, so with this Kind the path that CaFile() returns does
    // not exist.
    if (Kind == Certificate::SelfSigned) {
        if (!openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), ec} +
                     curve +
                     QStringList{QStringLiteral("-nodes"), QStringLiteral("-keyout"), b + QStringLiteral("server.key"),
                                 QStringLiteral("-out"), b + QStringLiteral("server.pem"), QStringLiteral("-days"),
                                 QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=127.0.0.1"),
                                 QStringLiteral("-addext"), QStringLiteral("subjectAltName=IP:127.0.0.1")}))
            return false;
    } else {
        if (!openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), ec} +
                     curve +
                     QStringList{QStringLiteral("-nodes"), QStringLiteral("-keyout"), b + QStringLiteral("ca.key"),
                                 QStringLiteral("-out"), b + QStringLiteral("ca.pem"), QStringLiteral("-days"),
                                 QStringLiteral("2"), QStringLiteral("-subj"), QStringLiteral("/CN=Marlowen Test CA"),
                                 QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                 QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")}))
            return false;
        QString issuer = QStringLiteral("ca");
        // Chain and NonCaIntermediate differ only in the intermediate's extensions. The second has
        // CA:FALSE and only digitalSignature, yet openssl still uses it to sign the server
        // certificate below.
        if (Kind == Certificate::Chain || Kind == Certificate::NonCaIntermediate) {
            const QByteArray intermediate =
                Kind == Certificate::Chain
                    ? "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
                    : "basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n";
            if (!request(QStringLiteral("intermediate"), QStringLiteral("/CN=Marlowen Test Intermediate")) ||
                !sign(QStringLiteral("intermediate"), QStringLiteral("ca"), intermediate))
                return false;
            issuer = QStringLiteral("intermediate");
        }
        if (!request(QStringLiteral("server"), QStringLiteral("/CN=127.0.0.1")) ||
            !sign(QStringLiteral("server"), issuer, serverExtensions))
            return false;
        // When issuer is still "ca" (SignedByTestCa), server.pem holds the leaf alone.
        if (issuer != QLatin1String("ca")) {
            // The server presents its own certificate and the intermediate.
            QFile leaf(b + QStringLiteral("server.pem"));
            QFile middle(b + QStringLiteral("intermediate.pem"));
            if (!leaf.open(QIODevice::ReadOnly) || !middle.open(QIODevice::ReadOnly))
                return false;
            // The leaf comes first and the intermediate follows, the order nginx expects in its
            // ssl_certificate file.
            const QByteArray chain = leaf.readAll() + middle.readAll();
            // The leaf file is closed before the same path is truncated and rewritten.
            leaf.close();
            WriteFile(b + QStringLiteral("server.pem"), chain);
        }
    }

    FUser = QStringLiteral("user") + RandomText(6);
    FPassword = RandomText(20);
    QProcess hash;
    // openssl passwd -6 reads the password from stdin and prints a SHA-512 crypt hash. The
    // htpasswd line is then "user:hash".
    hash.start(QStringLiteral("openssl"), {QStringLiteral("passwd"), QStringLiteral("-6"), QStringLiteral("-stdin")});
    hash.waitForStarted();
    hash.write(FPassword.toUtf8() + '\n');
    hash.closeWriteChannel();
    hash.waitForFinished();
    WriteFile(b + QStringLiteral("htpasswd"), FUser.toUtf8() + ':' + hash.readAllStandardOutput().trimmed() + '\n');

    FPort = FreePort();
    const QString config = QStringLiteral("daemon off;\n"
                                          "master_process on;\n"
                                          "worker_processes 1;\n"
                                          "%1"
                                          "pid %2/nginx.pid;\n"
                                          "error_log %2/error.log;\n"
                                          "events { worker_connections 64; }\n"
                                          "http {\n"
                                          "  access_log off;\n"
                                          "  sendfile on;\n"
                                          "  client_body_temp_path %2/temp/body;\n"
                                          "  proxy_temp_path %2/temp/proxy;\n"
                                          "  fastcgi_temp_path %2/temp/fastcgi;\n"
                                          "  uwsgi_temp_path %2/temp/uwsgi;\n"
                                          "  scgi_temp_path %2/temp/scgi;\n"
                                          "  default_type application/octet-stream;\n"
                                          "  server {\n"
                                          "    listen 127.0.0.1:%3 ssl;\n"
                                          "    ssl_certificate %2/server.pem;\n"
                                          "    ssl_certificate_key %2/server.key;\n"
                                          "    ssl_protocols %4;\n"
                                          "    root %2/www;\n"
                                          "    location / {\n"
                                          "      auth_basic \"updates\";\n"
                                          "      auth_basic_user_file %2/htpasswd;\n"
                                          "    }\n"
                                          "  }\n"
                                          "}\n")
                               .arg(IsRoot() ? QStringLiteral("user root;\n") : QString(), FBase)
                               .arg(FPort)
                               .arg(Protocols);
    WriteFile(b + QStringLiteral("nginx.conf"), config.toUtf8());

    FDaemon = std::make_unique<QProcess>();
    endWithParent(*FDaemon);
    // -p makes FBase the prefix, and -e sends errors to the run's own log from the very start,
    // before the configuration is read. "daemon off" in the configuration keeps the master under
    // this QProcess.
    FDaemon->start(nginx, {QStringLiteral("-p"), FBase, QStringLiteral("-e"), b + QStringLiteral("error.log"),
                           QStringLiteral("-c"), b + QStringLiteral("nginx.conf")});
    if (!FDaemon->waitForStarted(10000)) {
        FError = QStringLiteral("nginx did not start");
        return false;
    }
    // On a startup failure, nginx's error log is appended to FError, because nginx writes its
    // errors there rather than to the QProcess channels.
    if (!waitForListener(*FDaemon, FPort, FError)) {
        QFile log(b + QStringLiteral("error.log"));
        if (log.open(QIODevice::ReadOnly))
            FError += QString::fromLocal8Bit(log.readAll());
        return false;
    }
    return true;
}

void HttpsServer::Stop()
{
    // Only the processes are stopped. The generated files stay in FDir until the object is
    // destroyed, and a new Start reuses that folder.
    stopDaemon(FDaemon);
}

bool HttpsServer::AddFile(const QString& Path, const QByteArray& Data)
{
    // Path is relative to www, so update files go under "ftproot/..."; every path below www needs
    // the Basic credentials.
    return WriteFile(DocumentRoot() + QLatin1Char('/') + Path, Data);
}

bool HttpsServer::AddPatternFile(const QString& Path, qint64 Size)
{
    return WritePatternFile(DocumentRoot() + QLatin1Char('/') + Path, Size);
}

void HttpsServer::SignalWorkers(int Signal)
{
    if (!FDaemon)
        return;
    // The master is not among its own descendants, so only the worker processes are signalled and
    // nginx keeps listening.
    for (qint64 pid : Descendants(FDaemon->processId()))
        ::kill(static_cast<pid_t>(pid), Signal);
}

} // namespace fixtures

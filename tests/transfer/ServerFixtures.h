#pragma once
// Real servers on loopback for the transfer tests, each started on a free
// 127.0.0.1 port with keys made at start and stopped (with everything it
// made) when the object goes.
//
// SshServer: OpenSSH's sshd with its own configuration and host key, and a
// throwaway account with a random password, chrooted to a root-owned folder
// made for the run (root is needed for the account and the chroot).
//
// HttpsServer: nginx with TLS, Basic authentication and a document root
// that holds "ftproot/". Its certificate, naming 127.0.0.1, is signed by a
// test authority made at start (CaFile()), or self-signed.

#include <QList>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace fixtures {

// A port on 127.0.0.1 that nothing listens on at the moment.
int FreePort();
// Runs a program and waits for it; false (with Error set) when it fails.
bool Run(const QString& Program, const QStringList& Arguments, QString* Error = nullptr, const QByteArray& Input = {});
// A random text of letters and digits.
QString RandomText(int Length);
// The ids of every process below Pid.
QList<qint64> Descendants(qint64 Pid);
bool IsRoot();
// Writes Data to Path, making its folders; false on failure.
bool WriteFile(const QString& Path, const QByteArray& Data);
// A sparse-free file of Size bytes of a repeating pattern.
bool WritePatternFile(const QString& Path, qint64 Size);

class SshServer final {
public:
    enum class Login { Password, KeyboardInteractive };
    SshServer();
    ~SshServer();
    SshServer(const SshServer&) = delete;
    SshServer& operator=(const SshServer&) = delete;

    // Makes the account, the chroot and the host key and starts sshd.
    bool Start(Login Method = Login::Password);
    void Stop();
    // Stops sshd, makes a new host key and starts it again on the same port.
    bool ReplaceHostKey();

    int Port() const { return FPort; }
    QString User() const { return FUser; }
    QString Password() const { return FPassword; }
    QString Error() const { return FError; }
    // The folder that the account sees as "/".
    QString Root() const { return FRoot; }
    // Writes a file below the chroot (Path relative to it).
    bool AddFile(const QString& Path, const QByteArray& Data);
    bool AddPatternFile(const QString& Path, qint64 Size);
    bool AddFolder(const QString& Path);
    // Signals the session processes (not the listener): SIGSTOP freezes
    // them, SIGCONT resumes them, SIGKILL drops the connection.
    void SignalSessions(int Signal);

private:
    bool StartDaemon();
    QString FBase;
    QString FRoot;
    QString FUser;
    QString FPassword;
    QString FConfig;
    QString FError;
    int FPort = 0;
    bool FAccountMade = false;
    std::unique_ptr<QProcess> FDaemon;
};

class HttpsServer final {
public:
    // SignedByTestCa: the authority signs the server's certificate.
    // Chain: the authority signs an intermediate that signs the server's
    // certificate; the server presents both. NonCaIntermediate: the same with
    // an intermediate that is not allowed to sign certificates.
    enum class Certificate { SignedByTestCa, SelfSigned, Chain, NonCaIntermediate };
    HttpsServer();
    ~HttpsServer();
    HttpsServer(const HttpsServer&) = delete;
    HttpsServer& operator=(const HttpsServer&) = delete;

    // Protocols is nginx's ssl_protocols value.
    bool Start(Certificate Kind = Certificate::SignedByTestCa,
               const QString& Protocols = QStringLiteral("TLSv1.2 TLSv1.3"));
    void Stop();

    int Port() const { return FPort; }
    QString User() const { return FUser; }
    QString Password() const { return FPassword; }
    QString Error() const { return FError; }
    // The test authority's certificate (PEM), to trust as https-ca.pem.
    QString CaFile() const { return FBase + QStringLiteral("/ca.pem"); }
    // The document root; update folders go below DocumentRoot()/ftproot.
    QString DocumentRoot() const { return FBase + QStringLiteral("/www"); }
    bool AddFile(const QString& Path, const QByteArray& Data); // relative to the document root
    bool AddPatternFile(const QString& Path, qint64 Size);
    // Signals the worker processes (see SshServer::SignalSessions).
    void SignalWorkers(int Signal);

private:
    QTemporaryDir FDir;
    QString FBase;
    QString FUser;
    QString FPassword;
    QString FError;
    int FPort = 0;
    std::unique_ptr<QProcess> FDaemon;
};

} // namespace fixtures

/*
 * Each initdb, pg_ctl, psql and openssl call goes through run, which, when the test runs as root,
 * wraps the command in setpriv so it runs under the postgres account's uid and gid. start drives a
 * fixed order: certificates, initdb, port choice, config and pg_hba rewrites, server start,
 * watchdog, role and database creation, then the schema load through psql. folder, port, the
 * uid/gid pair and asOther are shared state set by start, so psql and admin only work after it.
 * The destructor stops the server before the QTemporaryDir member deletes the folder; the detached
 * watchdog covers a test process that dies before that.
 */
#pragma once
// A PostgreSQL server for the tests: its own cluster in a temporary folder,
// listening on a free port of 127.0.0.1 only, TLS on with a CA and a server
// certificate made for the run, the operations schema loaded. Run as root,
// the server runs as the unprivileged "postgres" account.

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTemporaryDir>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

class PgServer {
public:
    // The body runs before the members are destroyed, so the server is stopped while its data
    // folder still exists; dir then removes the folder.
    ~PgServer() { stop(); }

    // Set by fail and also by own, which records a chown failure without stopping start.
    QString error; // why start failed
    // Zero until start picks a port; psql passes it even for the socket, because the socket file's
    // name carries the port.
    int port = 0;
    QString appUser = QStringLiteral("marlowen_app");
    // Empty until start generates it, after the server is up.
    QString appPassword;
    // Stays empty until start runs; stopServer checks for that so a PgServer that never started
    // does nothing.
    QString folder; // the temporary folder

    static QString binDir() { return QStringLiteral("/usr/lib/postgresql/15/bin/"); }
    // Lets a test skip itself when this PostgreSQL build is not installed.
    static bool available() { return QFile::exists(binDir() + QStringLiteral("initdb")); }

    // The self-made CA from makeCertificates; a client that trusts it can verify server.pem.
    QString caFile() const { return folder + QStringLiteral("/ca.pem"); }

    // Makes certificates (server name CertName), the cluster, starts it and
    // loads the schema file SchemaFile into the schemas kelta32 and keltados
    // of the database tarnweld.
    bool start(const QString& CertName, const QString& SchemaFile)
    {
        // dir is made as the object is built, so a failed creation only shows up here.
        if (!dir.isValid())
            return fail(QStringLiteral("no temporary folder"));
        folder = dir.path();
        // PostgreSQL refuses to run as root, so as root every server-side command is later run as
        // the postgres account.
        if (::geteuid() == 0) {
            const passwd* pw = ::getpwnam("postgres");
            if (!pw)
                return fail(QStringLiteral("running as root and there is no postgres account"));
            uid = pw->pw_uid;
            gid = pw->pw_gid;
            asOther = true;
            // The server account must be able to write the cluster, socket folder and log inside
            // this folder.
            if (::chown(QFile::encodeName(folder).constData(), uid, gid) != 0)
                return fail(QStringLiteral("chown of the temporary folder failed"));
        }
        // Certificates come first because postgresql.conf below points at server.pem and
        // server.key.
        if (!makeCertificates(CertName))
            return false;
        const QString data = folder + QStringLiteral("/data");
        // The superuser is named marlowen_admin; the socket uses trust so psql needs no password,
        // TCP uses scram-sha-256; --no-sync skips flushing to disk, which a throwaway cluster does
        // not need.
        if (!run(binDir() + QStringLiteral("initdb"),
                 {QStringLiteral("-D"), data, QStringLiteral("-U"), QStringLiteral("marlowen_admin"),
                  QStringLiteral("--auth-local=trust"), QStringLiteral("--auth-host=scram-sha-256"),
                  QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--locale=C"),
                  QStringLiteral("--no-sync")},
                 true))
            return false;
        // Port 0 tells the system to choose a free port; that number is what the server is
        // configured to listen on.
        port = freePort();
        QDir(folder).mkdir(QStringLiteral("sock"));
        // Mode 0700 with the server account as owner keeps other local users off the socket, which
        // matters because socket logins use trust.
        own(folder + QStringLiteral("/sock"), 0700);
        // Appending works because PostgreSQL takes the last setting of a name in postgresql.conf,
        // so these override initdb's defaults.
        QFile conf(data + QStringLiteral("/postgresql.conf"));
        if (!conf.open(QIODevice::Append))
            return fail(QStringLiteral("cannot write postgresql.conf"));
        // The leading newline guards against a file that does not end in one; every %2 is replaced
        // by the folder, and fsync off trades crash safety for speed.
        conf.write(QStringLiteral("\nlisten_addresses = '127.0.0.1'\nport = %1\nunix_socket_directories = '%2/sock'\n"
                                  "ssl = on\nssl_cert_file = '%2/server.pem'\nssl_key_file = '%2/server.key'\n"
                                  "fsync = off\nmax_connections = 30\nshared_buffers = 16MB\n")
                       .arg(port)
                       .arg(folder)
                       .toUtf8());
        conf.close();
        QFile hba(data + QStringLiteral("/pg_hba.conf"));
        if (!hba.open(QIODevice::WriteOnly | QIODevice::Truncate))
            return fail(QStringLiteral("cannot write pg_hba.conf"));
        hba.write("local all all trust\nhostssl all all 127.0.0.1/32 scram-sha-256\n");
        hba.close();
        if (!startServer())
            return false;
        // Started only once the server runs, so a test process killed from here on still gets the
        // cluster stopped and the folder removed.
        startWatchdog();
        // Two 64-bit values in hex give up to 32 hex digits (fewer when a value has leading
        // zeros); only hex digits, so pasting the password between quotes below cannot end the
        // literal early.
        appPassword = QString::number(QRandomGenerator::system()->generate64(), 16) +
                      QString::number(QRandomGenerator::system()->generate64(), 16);
        // Both run in the postgres database because tarnweld does not exist yet; CREATE DATABASE
        // is sent as its own command.
        if (!admin(QStringLiteral("CREATE ROLE ") + appUser + QStringLiteral(" LOGIN PASSWORD '") + appPassword +
                       QStringLiteral("'"),
                   QStringLiteral("postgres")) ||
            !admin(QStringLiteral("CREATE DATABASE tarnweld"), QStringLiteral("postgres")))
            return false;
        // A copy inside the folder, owned by the server account with 0644, can be read by psql
        // running under that account even when SchemaFile itself cannot.
        const QString schemaCopy = folder + QStringLiteral("/remote-schema.sql");
        if (!QFile::copy(SchemaFile, schemaCopy))
            return fail(QStringLiteral("cannot copy ") + SchemaFile);
        own(schemaCopy, 0644);
        // The same file is loaded once per schema: search_path makes its unqualified names land in
        // that schema, and ON_ERROR_STOP makes any error end psql with a nonzero exit, which run
        // reports as failure.
        for (const QString& schema : {QStringLiteral("kelta32"), QStringLiteral("keltados")}) {
            if (!psql({QStringLiteral("-c"), QStringLiteral("CREATE SCHEMA ") + schema, QStringLiteral("-c"),
                       QStringLiteral("SET search_path TO ") + schema, QStringLiteral("-f"), schemaCopy,
                       QStringLiteral("-c"),
                       QStringLiteral("GRANT USAGE ON SCHEMA %1 TO %2; GRANT SELECT ON queries, ftp_folder_list TO %2; "
                                      "GRANT INSERT ON log TO %2; GRANT USAGE ON ALL SEQUENCES IN SCHEMA %1 TO %2")
                           .arg(schema, appUser)},
                      QStringLiteral("tarnweld"), nullptr))
                return false;
        }
        return true;
    }

    bool startServer()
    {
        // -w with -t 60 makes pg_ctl wait up to 60 seconds for the server to accept connections
        // before returning; the server's own output goes to server.log.
        return run(binDir() + QStringLiteral("pg_ctl"),
                   {QStringLiteral("-D"), folder + QStringLiteral("/data"), QStringLiteral("-l"),
                    folder + QStringLiteral("/server.log"), QStringLiteral("-w"), QStringLiteral("-t"),
                    QStringLiteral("60"), QStringLiteral("start")},
                   true);
    }

    void stopServer()
    {
        // postmaster.pid exists only while the server runs, so a server never started or already
        // stopped is skipped; fast mode ends open sessions instead of waiting for them.
        if (!folder.isEmpty() && QFile::exists(folder + QStringLiteral("/data/postmaster.pid")))
            run(binDir() + QStringLiteral("pg_ctl"),
                {QStringLiteral("-D"), folder + QStringLiteral("/data"), QStringLiteral("-m"), QStringLiteral("fast"),
                 QStringLiteral("-w"), QStringLiteral("stop")},
                true);
    }

    void stop() { stopServer(); }

    // Runs SQL as the cluster's superuser over the local socket.
    bool admin(const QString& Sql, const QString& Database = QStringLiteral("tarnweld"), QString* Out = nullptr)
    {
        // The superuser connection comes from psql; Out, when given, receives the trimmed standard
        // output.
        return psql({QStringLiteral("-c"), Sql}, Database, Out);
    }

    bool psql(const QStringList& Args, const QString& Database, QString* Out)
    {
        // -X ignores any psqlrc, -A and -t print bare unaligned rows so Out holds only values, and
        // -h with a folder path selects that folder's Unix socket instead of TCP.
        QStringList all{QStringLiteral("-X"), QStringLiteral("-q"),
                        QStringLiteral("-A"), QStringLiteral("-t"),
                        QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                        QStringLiteral("-h"), folder + QStringLiteral("/sock"),
                        QStringLiteral("-p"), QString::number(port),
                        QStringLiteral("-U"), QStringLiteral("marlowen_admin"),
                        QStringLiteral("-d"), Database};
        all << Args;
        // Always run as the server account, since only it owns the socket folder.
        return run(binDir() + QStringLiteral("psql"), all, true, Out);
    }

    // A certificate authority of its own, for "not trusted" cases.
    bool makeOtherCa(const QString& File)
    {
        // Runs as the test's own user and writes its key to other.key in the folder, so it never
        // touches the CA that signed the server certificate.
        return openssl({QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                        QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                        QStringLiteral("-nodes"), QStringLiteral("-keyout"), folder + QStringLiteral("/other.key"),
                        QStringLiteral("-out"), File, QStringLiteral("-days"), QStringLiteral("2"),
                        QStringLiteral("-subj"), QStringLiteral("/CN=Other Test CA")});
    }

private:
    // The XXXXXX is replaced with a unique suffix; the folder and its contents are removed when
    // this member is destroyed.
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/marlowen-pg-XXXXXX")};
    // True only when running as root; then uid and gid hold the postgres account's ids and run
    // wraps server commands in setpriv.
    bool asOther = false;
    uid_t uid = 0;
    gid_t gid = 0;

    // Lets callers record the reason and return false in one statement.
    bool fail(const QString& Why)
    {
        error = Why;
        return false;
    }

    // The listening socket closes when s goes out of scope, freeing the port for the server.
    static int freePort()
    {
        QTcpServer s;
        s.listen(QHostAddress(QStringLiteral("127.0.0.1")), 0);
        return s.serverPort();
    }

    // chown only when running as root; chmod is applied either way.
    void own(const QString& Path, int Mode)
    {
        const QByteArray p = QFile::encodeName(Path);
        if (asOther && ::chown(p.constData(), uid, gid) != 0)
            error = QStringLiteral("chown failed for ") + Path;
        ::chmod(p.constData(), static_cast<mode_t>(Mode));
    }

    // Should the test process die without stopping the server, a detached
    // watcher stops it and removes the folder once the process is gone.
    void startWatchdog()
    {
        // Mirrors run's setpriv wrapping so the stop also runs as the server account; immediate
        // mode stops without a clean shutdown, which is enough for a folder about to be deleted.
        const QString stopCommand =
            (asOther ? QStringLiteral("setpriv --reuid=%1 --regid=%2 --init-groups -- ").arg(uid).arg(gid)
                     : QString()) +
            binDir() + QStringLiteral("pg_ctl -D \"$2/data\" -m immediate -w stop");
        // kill -0 only tests whether the process exists, checked once a second; cleanup happens
        // only if the server is still up, since a normal stop removes postmaster.pid and the
        // folder is removed with dir.
        const QString script = QStringLiteral("while kill -0 \"$1\" 2>/dev/null; do sleep 1; done; "
                                              "if [ -f \"$2/data/postmaster.pid\" ]; then ") +
                               stopCommand + QStringLiteral(" >/dev/null 2>&1; rm -rf \"$2\"; fi");
        // After the script, sh sees pg-watchdog as $0, the test's pid as $1 and the folder as $2,
        // so the folder path is never pasted into the script text.
        QProcess::startDetached(QStringLiteral("sh"), {QStringLiteral("-c"), script, QStringLiteral("pg-watchdog"),
                                                       QString::number(::getpid()), folder});
    }

    // openssl runs as the current user; own then hands the server files to the server account.
    bool openssl(const QStringList& Args) { return run(QStringLiteral("openssl"), Args, false); }

    // Builds a self-signed CA, a key and request with CN set to CertName, and a server certificate
    // signed by that CA, all valid for two days; ext.cnf adds CertName as a DNS subjectAltName,
    // which host-name checks use, and marks the certificate as no CA.
    bool makeCertificates(const QString& CertName)
    {
        const QString f = folder + QLatin1Char('/');
        QFile ext(f + QStringLiteral("ext.cnf"));
        if (!ext.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("cannot write ext.cnf"));
        ext.write((QStringLiteral("subjectAltName=DNS:") + CertName + QStringLiteral("\nbasicConstraints=CA:FALSE\n"))
                      .toUtf8());
        ext.close();
        const QStringList ec{QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                             QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
        if (!openssl(QStringList{QStringLiteral("req"), QStringLiteral("-x509")}
                     << ec
                     << QStringList{QStringLiteral("-keyout"), f + QStringLiteral("ca.key"), QStringLiteral("-out"),
                                    f + QStringLiteral("ca.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                                    QStringLiteral("-subj"), QStringLiteral("/CN=Marlowen Test CA")}) ||
            !openssl(QStringList{QStringLiteral("req")}
                     << ec
                     << QStringList{QStringLiteral("-keyout"), f + QStringLiteral("server.key"), QStringLiteral("-out"),
                                    f + QStringLiteral("server.csr"), QStringLiteral("-subj"),
                                    QStringLiteral("/CN=") + CertName}) ||
            !openssl({QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"),
                      f + QStringLiteral("server.csr"), QStringLiteral("-CA"), f + QStringLiteral("ca.pem"),
                      QStringLiteral("-CAkey"), f + QStringLiteral("ca.key"), QStringLiteral("-CAcreateserial"),
                      QStringLiteral("-out"), f + QStringLiteral("server.pem"), QStringLiteral("-days"),
                      QStringLiteral("2"), QStringLiteral("-extfile"), f + QStringLiteral("ext.cnf")}))
            return false;
        // PostgreSQL refuses a private key that group or others can read, and the server must own
        // it.
        own(f + QStringLiteral("server.key"), 0600);
        own(f + QStringLiteral("server.pem"), 0644);
        return true;
    }

    // Errors reach the caller only through error and the false return; standard output is read
    // before the exit check so Out is filled even on failure.
    bool run(const QString& Program, const QStringList& Args, bool AsServerUser, QString* Out = nullptr)
    {
        QProcess p;
        p.setWorkingDirectory(folder);
        if (AsServerUser && asOther) {
            p.setProgram(QStringLiteral("setpriv"));
            p.setArguments(QStringList{QStringLiteral("--reuid=%1").arg(uid), QStringLiteral("--regid=%1").arg(gid),
                                       QStringLiteral("--init-groups"), QStringLiteral("--"), Program}
                           << Args);
        } else {
            p.setProgram(Program);
            p.setArguments(Args);
        }
        p.start();
        // Two minutes at most; a hung program is killed and reaped before failing.
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
            return fail(Program + QStringLiteral(" did not finish"));
        }
        const QString out = QString::fromUtf8(p.readAllStandardOutput());
        if (Out)
            *Out = out.trimmed();
        // A crash or a nonzero exit both count as failure, and the message carries standard error
        // followed by standard output.
        if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
            return fail(Program + QStringLiteral(" failed: ") + QString::fromUtf8(p.readAllStandardError()) + out);
        return true;
    }
};

// The remote operations database against a real PostgreSQL server on
// 127.0.0.1 with TLS: connection paths and modes, the certificate checks,
// the retry loop, the logged connection block and the stored queries.

#include "Dm.h"
#include "PgServer.h"
#include "ProcessStart.h"
#include "QentQuery.h"
#include "Settings.h"
#include "TestSupport.h"
#include "os/Timing.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Root key used in AIS mode. After a failed connection the log may show only its first two
// characters and an ellipsis, so its first five characters must not appear in the log.
const QString rootKey = QStringLiteral("11.22.33.44.55.66.77.88.99.10.11.12.13.14.15.16.17.18.19.20");
// Security value for AIS mode. The failure block logs only its first two characters and an
// ellipsis, never the whole value.
const QString security = QStringLiteral("$A1B2C3");

// Returns an empty string when the file cannot be opened, so a missing log makes the contains
// checks fail instead of raising an error.
QString readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    // The log is in the local encoding (the ANSI code page on Windows).
    return QString::fromLocal8Bit(f.readAll());
}

// On failure QVERIFY returns from this helper only, so the caller keeps running with the test
// already marked failed. Truncate makes the file hold exactly the given bytes.
void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
}

} // namespace

// The server and the temporary folders live for the whole run, while init builds fresh settings
// and a new data module for each test. A test that stops the server or changes its configuration
// must put it back, and cleanup restarts the server if it is still down.
class RemoteDatabaseTest : public QObject {
    Q_OBJECT

    fixtures::PgServer pg;
    // The program folder: it holds the copied CA certificate, DEFAULTS.INI and the activity log,
    // and it is made the current directory.
    QTemporaryDir programDir;
    // Becomes XDG_CONFIG_HOME, so off Windows the AIS ini file is written under this folder.
    QTemporaryDir configDir;
    // Canonical path of programDir with a trailing slash, so file names can be appended to it
    // directly.
    QString folder;
    // Recreated in init and destroyed in cleanup; cleanup then expects QueryOwner to have been
    // cleared.
    std::unique_ptr<Tdm> d;

    // The activity log without time stamps, its pieces joined, blanks
    // collapsed (the log splits long lines at blanks).
    QString flatLog() const
    {
        // Static, so it is compiled once. It strips a leading stamp of two blank-separated tokens
        // followed by AM or PM and a colon; for example "a b PM: Database = x" becomes "Database =
        // x".
        static const QRegularExpression stamp(QStringLiteral("^\\S+ \\S+ [AP]M: "));
        QStringList lines;
        // The log is split on CRLF, and a trailing CRLF leaves an empty last piece that
        // simplified() later removes.
        for (QString line : readFile(folder + QStringLiteral("TARNWELD.LOG")).split(QStringLiteral("\r\n")))
            lines << line.remove(stamp);
        // Joining the pieces with a blank and collapsing whitespace lets a line the log split at a
        // blank match the unsplit text, provided the expected text also goes through flat.
        return lines.join(QLatin1Char(' ')).simplified();
    }

    // Collapses whitespace in an expected string the same way flatLog does, so the two compare
    // equal.
    static QString flat(const QString& s) { return s.simplified(); }

    // Direct mode. The server certificate is checked against the domain, so passing another domain
    // makes the name check fail.
    void useDirect(const QString& domain = QStringLiteral("localhost"))
    {
        Settings.DatabaseDomain = domain;
        Settings.Database = QStringLiteral("\\\\127.0.0.1:%1\\database\\tarnweld\\kelta32").arg(pg.port);
    }

    // AIS mode: a client library major version of 5 makes Ace32BelowVersion6 true. The remaining
    // values are the settings the AIS entry and the failure block are built from.
    void useAis()
    {
        ClientLibraryMajorVersion = [] { return 5; };
        Settings.DatabaseRootKey = rootKey;
        Settings.DatabaseSecurity = security;
        Settings.DatabaseServer = QStringLiteral("TESTSRV");
        Settings.DatabaseDomain = QStringLiteral("localhost");
        // Differs from the server's real address. aisModeWritesItsEntry expects the resolved
        // domain to be written, so this forced address is only the fallback.
        Settings.DatabaseForceIPAddress = QStringLiteral("127.0.0.9");
        Settings.DatabasePort = QString::number(pg.port);
        Settings.Database = QStringLiteral("\\\\TESTSRV\\database\\tarnweld\\kelta32");
    }

    // Reads the log table over the admin connection, with the session time zone set to UTC so
    // timestamps end in +00. Each row comes back as one line with columns separated by '|'.
    QStringList logRows(const QString& schema = QStringLiteral("kelta32"))
    {
        QString out;
        pg.admin(
            QStringLiteral("SET TimeZone TO 'UTC'; SELECT start_time, finish_time, ftp_folder_id, ftp_folder_name, "
                           "result_id, file_name, intermediary_ub92, submitter_id_ub92, submitter_ein_ub92, "
                           "intermediary_1500, submitter_id_1500, submitter_ein_1500, submitter_name_ub92, "
                           "submitter_name_1500, is_allowed_ub92, is_allowed_1500, result_text FROM ") +
                schema + QStringLiteral(".log ORDER BY log_id"),
            QStringLiteral("tarnweld"), &out);
        // Splitting an empty string would give one empty element, so no rows gives an empty list.
        return out.isEmpty() ? QStringList() : out.split(QLatin1Char('\n'));
    }

private slots:
    void initTestCase()
    {
        // If the server binaries or the QPSQL driver are missing, the run goes no further than
        // this macro.
        if (!fixtures::PgServer::available())
            MARLOWEN_SKIP_OR_FAIL("PostgreSQL server binaries are not installed");
        if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL")))
            MARLOWEN_SKIP_OR_FAIL("the Qt PostgreSQL driver (libqt6sql6-psql) is not installed");
        // The server's certificate is made for *.localhost and the schema is loaded from the
        // script. pg.error carries the reason if startup fails.
        QVERIFY2(pg.start(QStringLiteral("*.localhost"), QStringLiteral(MARLOWEN_SOURCE_DIR "/db/remote-schema.sql")),
                 qPrintable(pg.error));
        // Seed data. The first schema gets folders 42 and 7, the second name with its apostrophe
        // doubled in SQL, plus a stored query with the named parameter :LOWEST. The second schema
        // gets the same folder name with id 99, so a lookup shows which schema was used.
        // COUNT_FOLDERS returns 1 for LOWEST 10 (only 42) and 2 for 0.
        QVERIFY2(pg.admin(QStringLiteral(
                     "INSERT INTO kelta32.ftp_folder_list (ftp_folder_id, folder_name) VALUES (42, 'CLINIC7'), (7, "
                     "'O''BRIEN');"
                     "INSERT INTO kelta32.queries VALUES ('COUNT_FOLDERS', "
                     "'SELECT count(*) AS N FROM FTP_FOLDER_LIST WHERE FTP_FOLDER_ID > :LOWEST');"
                     "INSERT INTO keltados.ftp_folder_list (ftp_folder_id, folder_name) VALUES (99, 'CLINIC7')")),
                 qPrintable(pg.error));
        QVERIFY(programDir.isValid());
        QVERIFY(configDir.isValid());
        // canonicalPath resolves symbolic links in the temporary path. The trailing slash lets
        // file names be appended directly.
        folder = QDir(programDir.path()).canonicalPath() + QLatin1Char('/');
        ProgramFolder = folder;
        QDir::setCurrent(folder);
        // Redirects the per-user configuration location, which is where aisModeWritesItsEntry
        // expects AIS.INI off Windows.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
        // The connection checks the server against this CA file beside the program. refusedServers
        // replaces it or removes it for some rows. DEFAULTS.INI, written next, supplies the
        // built-in AIS values used by defaultsAndNoAttempt.
        QVERIFY(QFile::copy(pg.caFile(), folder + QStringLiteral("qyvclcert.pem")));
        // Built-in values that stay on this machine.
        writeFile(folder + QStringLiteral("DEFAULTS.INI"),
                  "[Database]\r\nDatabaseRootKey=99.98.97.96.95.94.93.92.91.90.89.88.87.86.85.84.83.82.81.80\r\n"
                  "DatabaseSecurity=$FFEE01\r\nDatabaseServer=BUILTINSRV\r\nDatabaseDomain=localhost\r\n"
                  "DatabaseForceIPAddress=127.0.0.1\r\n");
    }

    // Each test starts from fresh settings with a zero wait, so there is one attempt unless a wait
    // is passed, and a 5000 ms retry interval. The log and the AIS file are removed, so each test
    // reads only its own output.
    void init()
    {
        Settings = ProgramSettings();
        Settings.WaitForDatabaseSeconds = 0;
        Settings.DatabaseUser = pg.appUser;
        Settings.DatabasePassword = pg.appPassword;
        // Default command-line parameters. editionSchemaAndCommandLineDatabase adds to them and
        // defaultsAndNoAttempt replaces them.
        CommandLineParams = {QStringLiteral("App=kelta32"), QStringLiteral("Dir=clinic7")};
        ClientLibraryMajorVersion = [] { return 15; };
        sys::waits().databaseRetryMs = 5000;
        QFile::remove(folder + QStringLiteral("TARNWELD.LOG"));
        QFile::remove(AisIniFileName());
        d = std::make_unique<Tdm>();
        // The data module must report no creation error before any test runs.
        QCOMPARE(d->CreationError(), QString());
        // Named queries are created as children of QueryOwner on the connection named by
        // QueryDatabaseName, which is why the tests find them with findChild on d.
        QueryOwner = d.get();
        QueryDatabaseName = QStringLiteral("dbLog");
    }

    void cleanup()
    {
        // A stopped server has no postmaster.pid. Restarting it here keeps a test that failed
        // while the server was down from breaking the tests after it.
        if (!QFile::exists(pg.folder + QStringLiteral("/data/postmaster.pid")))
            QVERIFY2(pg.startServer(), qPrintable(pg.error));
        d.reset();
        // Destroying the data module must reset QueryOwner, so later named-query calls never reach
        // a deleted owner.
        QVERIFY(!QueryOwner);
    }

    void cleanupTestCase() { pg.stop(); }

    // Major versions below 6 report true, and so does 0, the value for an unreadable version.
    void clientLibraryVersionChoosesMode()
    {
        ClientLibraryMajorVersion = [] { return 15; };
        QVERIFY(!Ace32BelowVersion6());
        ClientLibraryMajorVersion = [] { return 5; };
        QVERIFY(Ace32BelowVersion6());
        ClientLibraryMajorVersion = [] { return 0; }; // no readable version
        QVERIFY(Ace32BelowVersion6());
        ClientLibraryMajorVersion = [] { return 6; };
        QVERIFY(!Ace32BelowVersion6());
    }

    void insertAndFolderLookupOverTls()
    {
        useDirect();
        QVERIFY2(d->ConnectRemoteDatabase(Settings.WaitForDatabaseSeconds), qPrintable(d->LastConnectionError()));
        // With a wait of 0 exactly one attempt is made.
        QCOMPARE(d->LastConnectAttempts(), 1);
        QVERIFY(d->dbLog->IsConnected());

        // The session is encrypted.
        {
            QSqlQuery q(d->dbLog->Database());
            // pg_stat_ssl holds one row per backend. Filtering on this session's backend pid shows
            // whether this connection uses TLS.
            QVERIFY(q.exec(QStringLiteral("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()")));
            QVERIFY(q.next());
            QVERIFY(q.value(0).toBool());
        }

        // The folder identity, by the upper-cased name; none gives empty.
        auto folderId = [](const QString& name) {
            QueryDatabaseName = QStringLiteral("dbLog");
            tQentQuery* q = OpenNamedQuery(QStringLiteral("GET_FTP_FOLDER_ID"), {name.toUpper()});
            q->Open();
            const QString id = q->FieldByName(QStringLiteral("FTP_FOLDER_ID"))->AsString();
            CloseNamedQuery(QStringLiteral("GET_FTP_FOLDER_ID"));
            return id;
        };
        QCOMPARE(folderId(QStringLiteral("clinic7")), QStringLiteral("42"));
        QCOMPARE(folderId(QStringLiteral("o'brien")), QStringLiteral("7"));
        // A value containing quotes and an OR clause finds no row instead of matching every
        // folder.
        QCOMPARE(folderId(QStringLiteral("x' OR '1'='1")), QString());
        QCOMPARE(folderId(QStringLiteral("nowhere")), QString());

        // Each column lines up with the value at the same index, and the checked row shows the
        // values in this column order.
        const QStringList columns = {QStringLiteral("START_TIME"),          QStringLiteral("FINISH_TIME"),
                                     QStringLiteral("FTP_FOLDER_ID"),       QStringLiteral("FTP_FOLDER_NAME"),
                                     QStringLiteral("RESULT_ID"),           QStringLiteral("FILE_NAME"),
                                     QStringLiteral("INTERMEDIARY_UB92"),   QStringLiteral("SUBMITTER_ID_UB92"),
                                     QStringLiteral("SUBMITTER_EIN_UB92"),  QStringLiteral("INTERMEDIARY_1500"),
                                     QStringLiteral("SUBMITTER_ID_1500"),   QStringLiteral("SUBMITTER_EIN_1500"),
                                     QStringLiteral("SUBMITTER_NAME_UB92"), QStringLiteral("SUBMITTER_NAME_1500"),
                                     QStringLiteral("IS_ALLOWED_UB92"),     QStringLiteral("IS_ALLOWED_1500"),
                                     QStringLiteral("RESULT_TEXT")};
        // UTC times, so logRows, which also reads in UTC, shows them unchanged with +00.
        const QDateTime start = QDateTime(QDate(2026, 12, 13), QTime(9, 15, 0), Qt::UTC);
        const QDateTime finish = QDateTime(QDate(2026, 12, 13), QTime(9, 17, 30), Qt::UTC);
        QVariantList values = {start,
                               finish,
                               QStringLiteral("42"),
                               QStringLiteral("/kelta32/clinic7"),
                               QStringLiteral("0"),
                               folder + QStringLiteral("updates/20261201 01 Fix.EXE"),
                               QStringLiteral("I-UB"),
                               QStringLiteral("S-UB"),
                               QStringLiteral("E-UB"),
                               QStringLiteral("I-15"),
                               QStringLiteral("S-15"),
                               QStringLiteral("E-15"),
                               QStringLiteral("Smith's Clinic"),
                               QStringLiteral("N-15"),
                               true,
                               false,
                               QStringLiteral("Done; DROP TABLE log; --")};
        // The first insert names the dbLog connection. The second insert, after reconnecting,
        // passes no connection name.
        QVERIFY(
            InsertRow(QStringLiteral("UpdateLog"), QStringLiteral("LOG"), columns, values, QStringLiteral("dbLog")));
        d->DisconnectRemoteDatabase();
        QVERIFY(!d->dbLog->IsConnected());

        // The insert query stays with the data module and is reused on the
        // next connection.
        auto* kept = d->findChild<tQentQuery*>(QStringLiteral("UpdateLog"));
        // The insert query is a child of d and survives the disconnect. After reconnecting, the
        // second insert must reuse this same object.
        QVERIFY(kept);
        QVERIFY(d->ConnectRemoteDatabase(0));
        // An empty folder id shows as an empty column (||) in the second row, and the result id
        // becomes -1.
        values[2] = QString();
        values[4] = QStringLiteral("-1");
        QVERIFY(InsertRow(QStringLiteral("UpdateLog"), QStringLiteral("LOG"), columns, values));
        QCOMPARE(d->findChild<tQentQuery*>(QStringLiteral("UpdateLog")), kept);
        d->DisconnectRemoteDatabase();

        const QStringList rows = logRows();
        // Two inserts give two rows. Booleans come back as t and f, and the apostrophe and the
        // semicolon text are stored literally.
        QCOMPARE(rows.size(), 2);
        QCOMPARE(rows.at(0),
                 QStringLiteral("2026-12-13 09:15:00+00|2026-12-13 09:17:30+00|42|/kelta32/clinic7|0|") + folder +
                     QStringLiteral("updates/20261201 01 Fix.EXE|I-UB|S-UB|E-UB|I-15|S-15|E-15|Smith's Clinic|N-15|t|f|"
                                    "Done; DROP TABLE log; --"));
        // Only the start of the second row is compared, because the rest repeats the first row.
        QVERIFY(rows.at(1).startsWith(
            QStringLiteral("2026-12-13 09:15:00+00|2026-12-13 09:17:30+00||/kelta32/clinic7|-1|")));
        // Nothing was logged about a connection problem.
        QVERIFY(!flatLog().contains(QStringLiteral("Database Connection Info:")));
    }

    // The password contains a quote, a backslash, blanks, a semicolon and an equals sign,
    // characters with meaning in a connection string. The role's password is changed to match,
    // with the quote doubled in SQL.
    void passwordWithQuotesAndBlanks()
    {
        const QString password = QStringLiteral("it's a \\ secret;x=y");
        QVERIFY(
            pg.admin(QStringLiteral("ALTER ROLE ") + pg.appUser + QStringLiteral(" PASSWORD 'it''s a \\ secret;x=y'")));
        useDirect();
        Settings.DatabasePassword = password;
        // Records every busy-cursor call. The expected calls are exactly on and then off around
        // the single attempt.
        QList<bool> cursor;
        DatabaseBusyCursor = [&cursor](bool busy) { cursor << busy; };
        const bool connected = d->ConnectRemoteDatabase(0);
        // The handler is cleared and the role password restored before any check, because a
        // failing QVERIFY returns early and would leave the changed password for later tests.
        DatabaseBusyCursor = nullptr;
        QVERIFY(pg.admin(QStringLiteral("ALTER ROLE ") + pg.appUser + QStringLiteral(" PASSWORD '") + pg.appPassword +
                         QStringLiteral("'")));
        QVERIFY2(connected, qPrintable(d->LastConnectionError()));
        QCOMPARE(cursor, (QList<bool>{true, false}));
        d->DisconnectRemoteDatabase();
    }

    // The setting points at a port other than the server's. The command-line Database value has
    // the real port and mixed letter case, and its last part names the second schema. Reading id
    // 99 shows both the override and the case-insensitive schema match.
    void editionSchemaAndCommandLineDatabase()
    {
        // The command-line Database parameter replaces the setting.
        Settings.DatabaseDomain = QStringLiteral("localhost");
        Settings.Database = QStringLiteral("\\\\127.0.0.1:1\\database\\tarnweld\\kelta32");
        CommandLineParams << QStringLiteral("Database=\\\\127.0.0.1:%1\\DATABASE\\Tarnweld\\KeltaDos").arg(pg.port);
        QVERIFY2(d->ConnectRemoteDatabase(0), qPrintable(d->LastConnectionError()));
        tQentQuery* q = OpenNamedQuery(QStringLiteral("GET_FTP_FOLDER_ID"), {QStringLiteral("CLINIC7")});
        q->Open();
        QCOMPARE(q->FieldByName(QStringLiteral("ftp_folder_id"))->AsInteger(), 99);
        d->DisconnectRemoteDatabase();
        // The query opened on this connection is no longer active after the disconnect.
        QVERIFY(!q->Active()); // disconnecting closes the datasets of the connection
    }

    // With OnGetQueryText null, texts come from the QUERIES table, and an unknown name leaves the
    // text empty.
    void queryLayerOnPostgres()
    {
        useDirect();
        QVERIFY(d->ConnectRemoteDatabase(0));
        // Without a handler the texts come from QUERIES.
        OnGetQueryText = nullptr;
        QString text;
        LookupQueryText(QStringLiteral("COUNT_FOLDERS"), text);
        QCOMPARE(text, QStringLiteral("SELECT count(*) AS N FROM FTP_FOLDER_LIST WHERE FTP_FOLDER_ID > :LOWEST"));
        LookupQueryText(QStringLiteral("NO_SUCH_QUERY"), text);
        QCOMPARE(text, QString());

        // OpenNamedQuery sets the SQL and prepares it but does not open it. LOWEST 10 counts only
        // folder 42, giving 1.
        tQentQuery* q = OpenNamedQuery(QStringLiteral("COUNT_FOLDERS"), {10});
        QCOMPARE(q->SQL(), QStringLiteral("SELECT count(*) AS N FROM FTP_FOLDER_LIST WHERE FTP_FOLDER_ID > :LOWEST"));
        QVERIFY(q->Prepared());
        QVERIFY(!q->Active());
        q->Open();
        QCOMPARE(q->FieldByName(QStringLiteral("N"))->AsInteger(), 1);
        // An empty first value returns the component untouched, still open.
        QCOMPARE(OpenNamedQuery(QStringLiteral("COUNT_FOLDERS"), {QString()}), q);
        QVERIFY(q->Active());
        QCOMPARE(q->Param(0).toInt(), 10);
        // Another value closes it and sets the parameter again.
        QCOMPARE(OpenNamedQuery(QStringLiteral("COUNT_FOLDERS"), {0}), q);
        QVERIFY(!q->Active());
        q->Open();
        QCOMPARE(q->FieldByName(QStringLiteral("N"))->AsInteger(), 2);
        // Closing deletes the child query. Closing a name that was never opened is also called,
        // with no failure expected.
        CloseNamedQuery(QStringLiteral("COUNT_FOLDERS"));
        QVERIFY(!d->findChild<tQentQuery*>(QStringLiteral("COUNT_FOLDERS")));
        CloseNamedQuery(QStringLiteral("NEVER_OPENED"));
        d->DisconnectRemoteDatabase();
    }

    // Each row breaks one part of the connection: the certificate name, the certificate authority,
    // the certificate file, TLS on the server, or the password.
    void refusedServers_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addRow("certificate for another name") << QStringLiteral("name");
        QTest::addRow("certificate from an unknown authority") << QStringLiteral("authority");
        QTest::addRow("no certificate file beside the program") << QStringLiteral("nofile");
        QTest::addRow("server without TLS") << QStringLiteral("notls");
        QTest::addRow("wrong password") << QStringLiteral("password");
    }

    // Each row breaks one thing, makes a single attempt with a wait of 0, and restores the
    // certificate or the server before any check. A failed check therefore cannot leave the shared
    // setup broken.
    void refusedServers()
    {
        QFETCH(QString, kind);
        const QString cert = folder + QStringLiteral("qyvclcert.pem");
        const QString saved = folder + QStringLiteral("qyvclcert.saved");
        useDirect(kind == QLatin1String("name") ? QStringLiteral("elsewhere.test") : QStringLiteral("localhost"));
        // Row count of the log table before the attempt, to prove afterwards that a failed
        // connection wrote no row.
        const qsizetype before = logRows().size();
        // The real CA file is kept under another name. For the authority row a CA from another
        // authority takes its place; for the nofile row the place stays empty.
        if (kind == QLatin1String("authority") || kind == QLatin1String("nofile")) {
            QVERIFY(QFile::rename(cert, saved));
            if (kind == QLatin1String("authority"))
                QVERIFY(pg.makeOtherCa(cert));
        }
        // The server is stopped, ssl = off is appended to postgresql.auto.conf, and the server is
        // restarted. Emptying the file afterwards turns TLS back on.
        if (kind == QLatin1String("notls")) {
            pg.stopServer();
            QFile conf(pg.folder + QStringLiteral("/data/postgresql.auto.conf"));
            QVERIFY(conf.open(QIODevice::Append));
            conf.write("ssl = off\n");
            conf.close();
            QVERIFY2(pg.startServer(), qPrintable(pg.error));
        }
        if (kind == QLatin1String("password"))
            Settings.DatabasePassword = QStringLiteral("not-the-password");

        const bool connected = d->ConnectRemoteDatabase(0);

        if (kind == QLatin1String("authority") || kind == QLatin1String("nofile")) {
            QFile::remove(cert);
            QVERIFY(QFile::rename(saved, cert));
        }
        if (kind == QLatin1String("notls")) {
            pg.stopServer();
            QFile conf(pg.folder + QStringLiteral("/data/postgresql.auto.conf"));
            QVERIFY(conf.open(QIODevice::WriteOnly | QIODevice::Truncate));
            conf.close();
            QVERIFY2(pg.startServer(), qPrintable(pg.error));
        }
        // The failure block must appear in the activity log with the database path and the same
        // error text the module reports. It must contain no AIS lines in direct mode and never the
        // password.
        QVERIFY(!connected);
        QVERIFY(!d->dbLog->IsConnected());
        QVERIFY(!d->LastConnectionError().isEmpty());
        const QString log = flatLog();
        QVERIFY(log.contains(QStringLiteral("Database Connection Info:")));
        QVERIFY(log.contains(flat(QStringLiteral("Database = ") + Settings.Database)));
        QVERIFY2(log.contains(flat(QStringLiteral("Connection Error = ") + d->LastConnectionError())), qPrintable(log));
        QVERIFY(!log.contains(QStringLiteral("Database Root Key"))); // direct mode logs no AIS lines
        QVERIFY(!log.contains(pg.appPassword));
        // A name mismatch reports the expected name pattern built from the configured domain.
        if (kind == QLatin1String("name"))
            QVERIFY2(d->LastConnectionError().contains(QStringLiteral("*.elsewhere.test")),
                     qPrintable(d->LastConnectionError()));
        // No log row was written for the failed attempt.
        QCOMPARE(logRows().size(), before);
    }

    // A connection in AIS mode writes a section named after the configured server into the AIS ini
    // file.
    void aisModeWritesItsEntry()
    {
        useAis();
        QVERIFY2(d->ConnectRemoteDatabase(0), qPrintable(d->LastConnectionError()));
        const QString ais = AisIniFileName();
#ifdef Q_OS_WIN
        // Where WritePrivateProfileString puts "AIS.INI": the Windows directory.
        QCOMPARE(QDir::fromNativeSeparators(ais).toLower(),
                 QDir::fromNativeSeparators(qEnvironmentVariable("WINDIR")).toLower() + QStringLiteral("/ais.ini"));
#else
        // Off Windows the file lies under the configuration folder redirected in initTestCase.
        QCOMPARE(ais, configDir.path() + QStringLiteral("/Brackwater/AIS.INI"));
#endif
        QCOMPARE(IniReadString(ais, QStringLiteral("TESTSRV"), QStringLiteral("RootKey"), QString()), rootKey);
        // The domain resolves on this machine; the forced address is the fallback.
        QCOMPARE(IniReadString(ais, QStringLiteral("TESTSRV"), QStringLiteral("AIS_IP"), QString()),
                 QStringLiteral("127.0.0.1"));
        QCOMPARE(IniReadString(ais, QStringLiteral("TESTSRV"), QStringLiteral("AIS_PORT"), QString()),
                 QString::number(pg.port));
        QCOMPARE(IniReadString(ais, QStringLiteral("TESTSRV"), QStringLiteral("AIS_SECURITY"), QString()), security);

        // Already connected: true at once, nothing read or written.
        QVERIFY(QFile::remove(ais));
        // Settings are reset after the file is deleted. Connecting still returns true and the file
        // is not recreated, so a connected module returns at once.
        Settings = ProgramSettings();
        QVERIFY(d->ConnectRemoteDatabase(0));
        QVERIFY(!QFile::exists(ais));
        d->DisconnectRemoteDatabase();
        // Calling disconnect a second time must neither throw nor fail.
        d->DisconnectRemoteDatabase(); // twice is harmless
    }

    // When the AIS file cannot be written, ConnectRemoteDatabase throws EDatabaseError before any
    // attempt, so the attempt count stays 0 and nothing is connected.
    void aisIniThatCannotBeWritten()
    {
        useAis();
#ifdef Q_OS_WIN
        // A folder where the file should be (the Windows directory itself is
        // the test machine's).
        const QString blocker = AisIniFileName();
        // A directory placed at the file's path makes writing the file fail. It is removed again
        // after the check.
        QFile::remove(blocker);
        QVERIFY(QDir().mkpath(blocker));
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, d->ConnectRemoteDatabase(0));
        QVERIFY(QDir().rmdir(blocker));
#else
        // A file where the Brackwater folder should be.
        const QString blocker = configDir.path() + QStringLiteral("/Brackwater");
        // Any existing folder is removed and a plain file is put at its path, so the folder cannot
        // be created.
        QDir(blocker).removeRecursively();
        writeFile(blocker, "not a folder");
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, d->ConnectRemoteDatabase(0));
        QVERIFY(QFile::remove(blocker));
#endif
        QVERIFY(!d->dbLog->IsConnected());
        QCOMPARE(d->LastConnectAttempts(), 0);
    }

    // With the server stopped in AIS mode, the failure block must list each setting in a fixed
    // order. The root key and the security value are cut to two characters followed by U+2026.
    void failureBlockMasksSecrets()
    {
        useAis();
        pg.stopServer();
        const bool connected = d->ConnectRemoteDatabase(0);
        QVERIFY2(pg.startServer(), qPrintable(pg.error));
        QVERIFY(!connected);
        const QString log = flatLog();
        const QStringList expected = {
            QStringLiteral("Database Connection Info:"),
            QStringLiteral("Database Root Key = 11\u2026"),
            QStringLiteral("Database Security = $A\u2026"),
            QStringLiteral("Database Server = TESTSRV"),
            QStringLiteral("Database Domain = localhost"),
            QStringLiteral("Database Force IP Address = 127.0.0.9"),
            QStringLiteral("Database Port = ") + QString::number(pg.port),
            flat(QStringLiteral("Database = \\\\TESTSRV\\database\\tarnweld\\kelta32 Connection Error = ") +
                 d->LastConnectionError()),
        };
        // Each piece is searched from the end of the previous match, so the order is checked as
        // well as the presence.
        qsizetype at = 0;
        for (const QString& piece : expected) {
            const qsizetype found = log.indexOf(piece, at);
            QVERIFY2(found >= 0, qPrintable(piece + QStringLiteral(" in ") + log));
            at = found + piece.size();
        }
        QVERIFY(!d->LastConnectionError().isEmpty());
        QVERIFY(!log.contains(rootKey.left(5)));
        QVERIFY(!log.contains(security));
        QVERIFY(!log.contains(pg.appPassword));
    }

    // Columns: the App edition, whether AIS mode is chosen through the client version, the
    // configured server, the path expected in the log, and the AIS section expected (empty for
    // none). Direct keltados still logs the first edition's folder. AIS mode logs the BUILTINSRV
    // path even with a configured server, but writes the section under the configured server. An
    // edition in other letter case makes no attempt.
    void defaultsAndNoAttempt_data()
    {
        QTest::addColumn<QString>("edition");
        QTest::addColumn<bool>("ais");
        QTest::addColumn<QString>("server");
        QTest::addColumn<QString>("loggedPath");
        QTest::addColumn<QString>("aisSection");
        QTest::addRow("direct kelta32") << "kelta32" << false << ""
                                        << "\\\\127.0.0.1:6263\\database\\tarnweld\\kelta32"
                                        << "";
        QTest::addRow("direct keltados uses the kelta32 folder") << "keltados" << false << ""
                                                                 << "\\\\127.0.0.1:6263\\database\\tarnweld\\kelta32"
                                                                 << "";
        QTest::addRow("ais keltados") << "keltados" << true << ""
                                      << "\\\\BUILTINSRV\\database\\tarnweld\\keltados"
                                      << "BUILTINSRV";
        QTest::addRow("ais configured server, built-in path") << "kelta32" << true << "MYSRV"
                                                              << "\\\\BUILTINSRV\\database\\tarnweld\\kelta32"
                                                              << "MYSRV";
        QTest::addRow("unknown edition, no attempt") << "Kelta32" << false << ""
                                                     << ""
                                                     << "";
    }

    // Settings.Database is not set here, so the logged path comes from the module's built-in
    // values, and every row expects the connection to fail.
    void defaultsAndNoAttempt()
    {
        QFETCH(QString, edition);
        QFETCH(bool, ais);
        QFETCH(QString, server);
        QFETCH(QString, loggedPath);
        QFETCH(QString, aisSection);
        CommandLineParams = {QStringLiteral("App=") + edition};
        ClientLibraryMajorVersion = [ais] { return ais ? 5 : 15; };
        Settings.DatabaseServer = server;
        QVERIFY(!d->ConnectRemoteDatabase(0));
        const QString log = flatLog();
        QVERIFY2(log.contains(flat(QStringLiteral("Database = ") + loggedPath + QStringLiteral(" Connection Error ="))),
                 qPrintable(log));
        // An empty path means no attempt was made, and nothing follows "Connection Error =" at the
        // end of the log.
        if (loggedPath.isEmpty()) {
            QCOMPARE(d->LastConnectAttempts(), 0);
            QVERIFY(log.endsWith(QStringLiteral("Connection Error =")));
        } else {
            QCOMPARE(d->LastConnectAttempts(), 1);
        }
        // The AIS rows take port 80, the root key and the shortened security value from
        // DEFAULTS.INI. Rows without AIS must not create the ini file.
        if (!aisSection.isEmpty()) {
            QCOMPARE(IniReadString(AisIniFileName(), aisSection, QStringLiteral("AIS_PORT"), QString()),
                     QStringLiteral("80"));
            QCOMPARE(IniReadString(AisIniFileName(), aisSection, QStringLiteral("RootKey"), QString()),
                     QStringLiteral("99.98.97.96.95.94.93.92.91.90.89.88.87.86.85.84.83.82.81.80"));
            QVERIFY(log.contains(QStringLiteral("Database Security = $F\u2026")));
        } else {
            QVERIFY(!QFile::exists(AisIniFileName()));
        }
    }

    void retryTiming()
    {
        useDirect();
        pg.stopServer();
        // 250 ms between attempts, so the timings below stay short.
        sys::waits().databaseRetryMs = 250;

        QElapsedTimer t;
        t.start();
        // A wait of 0 gives a single attempt, finished well under two seconds.
        QVERIFY(!d->ConnectRemoteDatabase(0));
        QVERIFY2(t.elapsed() < 2000, qPrintable(QString::number(t.elapsed())));
        QCOMPARE(d->LastConnectAttempts(), 1);

        t.restart();
        // A two-second wait must last at least 2000 ms. At 250 ms intervals that allows about 8
        // attempts, checked loosely as 5 to 10 because attempts themselves take time.
        QVERIFY(!d->ConnectRemoteDatabase(2));
        const qint64 spent = t.elapsed();
        QVERIFY2(spent >= 2000 && spent < 6000, qPrintable(QString::number(spent)));
        QVERIFY2(d->LastConnectAttempts() >= 5 && d->LastConnectAttempts() <= 10,
                 qPrintable(QString::number(d->LastConnectAttempts())));

        // Events run between attempts: one starts the server, and the next
        // attempt connects.
        bool started = false;
        // The timer fires while the retry loop processes events between attempts. started proves
        // the restart happened inside the loop, and a later attempt then connects.
        QTimer::singleShot(100, [&] { started = pg.startServer(); });
        t.restart();
        QVERIFY2(d->ConnectRemoteDatabase(30), qPrintable(d->LastConnectionError()));
        QVERIFY(started);
        QVERIFY(d->LastConnectAttempts() >= 2);
        QVERIFY(t.elapsed() < 20000);
        d->DisconnectRemoteDatabase();
    }

    // A row posted to TableUpdateHistory before the connection drops must still be there after the
    // failed insert and the disconnect.
    void connectionDroppedDuringInsert()
    {
        useDirect();
        QVERIFY(d->ConnectRemoteDatabase(0));
        d->TableUpdateHistory->Append();
        d->TableUpdateHistoryUPDATE_FILE_NAME->SetAsString(QStringLiteral("kept.exe"));
        d->TableUpdateHistory->Post();
        // pg_terminate_backend ends every session of the application user, so the open connection
        // is cut on the server side.
        QVERIFY(pg.admin(QStringLiteral("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = '") +
                         pg.appUser + QStringLiteral("'")));
        // An insert on the dropped connection throws EDatabaseError rather than returning false.
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, InsertRow(QStringLiteral("DropLog"), QStringLiteral("LOG"),
                                                           {QStringLiteral("RESULT_TEXT")}, {QStringLiteral("lost")},
                                                           QStringLiteral("dbLog")));
        d->DisconnectRemoteDatabase();
        QCOMPARE(d->TableUpdateHistory->RecordCount(), 1);
        QVERIFY(d->TableUpdateHistory->Locate(QStringLiteral("UPDATE_FILE_NAME"), QStringLiteral("kept.exe")));
        // And the next connection works again.
        QVERIFY(d->ConnectRemoteDatabase(0));
        d->DisconnectRemoteDatabase();
    }
};

// Runs the tests without a GUI application. The moc include is needed because the Q_OBJECT class
// is defined in this .cpp file.
QTEST_GUILESS_MAIN(RemoteDatabaseTest)
#include "tst_remotedatabase.moc"

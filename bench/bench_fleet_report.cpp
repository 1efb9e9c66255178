// Fleet report benchmark: marlowen-admin report against psql reading the
// same rows (COPY (SELECT ...) TO STDOUT into /dev/null), and the program's
// own LOG inserts with and without the report's index. One throwaway
// PostgreSQL on 127.0.0.1 with TLS (the tests' fixture), filled with
// generated rows. Prints Markdown tables and the commands used.
//
//   bench_fleet_report [rows=1000000] [sites=2000] [updates=200] [repeats=5] [inserts=300]
//
// repeats: timed runs of the report and of psql (the median counts); the
// inserts go in 10 x repeats batches of inserts/10 calls to each table.

#include "Dm.h"
#include "PgServer.h"
#include "ProcessStart.h"
#include "QentQuery.h"
#include "Settings.h"
#include "UpdateResultLog.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Shared stream to standard output; die() and every table and summary line below write through it.
QTextStream out(stdout);

// Takes the vector by value, so sorting leaves the caller's run list in its run order for the "All
// ... runs" lines. For an even count it returns the upper middle element: {3, 1, 2, 4} sorts to
// {1, 2, 3, 4}, and index 4 / 2 = 2 gives 3.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Returns 1 so that main can end with `return die(...)` and the message becomes its exit code 1.
int die(const QString& why)
{
    out << "bench_fleet_report: " << why << Qt::endl;
    return 1;
}

// Seconds that Program took, its output thrown away; -1 when it failed.
double timed(const QString& program, const QStringList& args, const QString& password)
{
    // PGPASSWORD goes into the child's environment, where libpq reads it, so neither psql nor the
    // admin tool prompts for a password.
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PGPASSWORD"), password);
    p.setProcessEnvironment(env);
    p.setStandardOutputFile(QProcess::nullDevice());
    // The clock starts before the process starts, so each time includes process start-up, the TLS
    // handshake and the login as well as the rows.
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    // waitForFinished(-1) has no timeout. A crash or any non-zero exit code counts as a failure,
    // and stderr is printed.
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        out << program << " failed: " << QString::fromUtf8(p.readAllStandardError()) << Qt::endl;
        return -1;
    }
    // Nanoseconds to seconds: for example, 2,500,000,000 ns gives 2.5.
    return double(t.nsecsElapsed()) / 1e9;
}

// Fixed-point text with `digits` decimals: fixed(0.12345) gives "0.123", and fixed(12.0, 1) gives
// "12.0".
QString fixed(double v, int digits = 3)
{
    return QString::number(v, 'f', digits);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const QStringList a = app.arguments();
    // Argument i is used only when it is present. Text that is not a number still counts as
    // present and toLongLong turns it into 0. For example, `bench_fleet_report 500000` gives
    // 500000 rows and leaves the other four at their defaults.
    auto arg = [&](int i, qint64 fallback) { return a.size() > i ? a.at(i).toLongLong() : fallback; };
    const qint64 rows = arg(1, 1000000);
    const qint64 sites = arg(2, 2000);
    const qint64 updates = arg(3, 200);
    // repeats and inserts are narrowed to int because they drive int loop counters.
    const int repeats = int(arg(4, 5));
    const int inserts = int(arg(5, 300));

    fixtures::PgServer pg;
    if (!pg.start(QStringLiteral("*.localhost"), QStringLiteral(MARLOWEN_SOURCE_DIR "/db/remote-schema.sql")))
        return die(pg.error);
    // A buffer pool that holds the table, as on a real server.
    if (!pg.admin(QStringLiteral("ALTER SYSTEM SET shared_buffers = '512MB'"), QStringLiteral("postgres")))
        return die(pg.error);
    // PostgreSQL applies shared_buffers only at server start, so the setting written by ALTER
    // SYSTEM needs this stop and start before the timed reads.
    pg.stopServer();
    if (!pg.startServer())
        return die(pg.error);
    const QString password = QStringLiteral("bench-support-pw");
    // The reading role is a member of marlowen_report, so psql and the report both read with that
    // role's grants, not the administrator's.
    if (!pg.admin(QStringLiteral("CREATE ROLE support LOGIN PASSWORD '%1' IN ROLE marlowen_report").arg(password)))
        return die(pg.error);

    // This timer covers generating the rows, the VACUUM and the size query; it feeds the
    // "Generated ..." line.
    QElapsedTimer fill;
    fill.start();
    // %1 is rows, %2 is sites and %3 is updates. Row i gets site i % sites + 1, update (i / sites)
    // % updates + 1, and finish time (i / sites) hours plus (i % sites) seconds after a fixed
    // start. With sites=2000, row 4001 gets site 2, update 3, and 2 h 1 s. RESULT_ID is '9' when i
    // % 23 = 0, '-1' when i % 37 = 0, '1' when i % 11 = 0, and '0' otherwise. The SQL's own modulo
    // signs are followed by a space, so QString::arg does not treat them as placeholders.
    const QString generate = QStringLiteral(R"sql(
        INSERT INTO kelta32.ftp_folder_list
        SELECT s, 'SITE' || s, 'Clinic ' || s || ' <North> "Main"' FROM generate_series(1, %2) s;
        INSERT INTO kelta32.log (start_time, finish_time, ftp_folder_id, ftp_folder_name, result_id, file_name,
            intermediary_ub92, submitter_id_ub92, submitter_ein_ub92, intermediary_1500, submitter_id_1500,
            submitter_ein_1500, submitter_name_ub92, submitter_name_1500, is_allowed_ub92, is_allowed_1500,
            result_text)
        SELECT t - interval '3 minutes', t, s::text, '/kelta32/site' || s,
               CASE WHEN i % 23 = 0 THEN '9' WHEN i % 37 = 0 THEN '-1' WHEN i % 11 = 0 THEN '1' ELSE '0' END,
               'C:\Kelta\Marlowen\updates\' || to_char(date '2020-01-01' + u * 7, 'YYYYMMDD') || ' 001 Update '
                 || u || '.EXE',
               'INT' || s, 'S' || s, '12-345' || s, 'INT' || s, 'S' || s, '12-345' || s, 'Clinic ' || s,
               'Clinic ' || s, true, false,
               CASE WHEN i % 23 = 0 THEN '=Setup failed: <file in use> "KELTA.DLL"' WHEN i % 37 = 0 THEN ''
                    ELSE 'Installed' END
        FROM (SELECT i, i % %2 + 1 AS s, (i / %2) % %3 + 1 AS u,
                     timestamptz '2026-01-01 00:00+00' + (i / %2) * interval '1 hour' + (i % %2) * interval '1 second' AS t
              FROM generate_series(0, %1 - 1) i) x;
        )sql")
                                 .arg(rows)
                                 .arg(sites)
                                 .arg(updates);
    // VACUUM cannot run inside a transaction block, so it gets its own -c after the INSERTs.
    // FREEZE and ANALYZE finish the table's maintenance and statistics before any timed read.
    if (!pg.psql({QStringLiteral("-c"), generate, QStringLiteral("-c"),
                  QStringLiteral("VACUUM (FREEZE, ANALYZE) kelta32.log")},
                 QStringLiteral("tarnweld"), nullptr))
        return die(pg.error);
    QString size;
    // The result is not checked; if the query fails, size stays empty and the line below prints
    // empty parentheses.
    pg.admin(QStringLiteral("SELECT pg_size_pretty(pg_table_size('kelta32.log'))"), QStringLiteral("tarnweld"), &size);
    out << "Generated " << rows << " LOG rows (" << size << ") over " << sites << " sites and " << updates
        << " updates in " << fixed(double(fill.elapsed()) / 1000, 1) << " s" << Qt::endl;

    // Both read over TLS, verify-full, as the role marlowen_report gives.
    const QString conninfo = QStringLiteral("host=db.localhost hostaddr=127.0.0.1 port=%1 dbname=tarnweld user=support "
                                            "sslmode=verify-full sslrootcert=%2")
                                 .arg(pg.port)
                                 .arg(pg.caFile());
    // Both readers use this one SELECT, so psql and the report read the same columns, cast to the
    // same types.
    const QString select = QStringLiteral("SELECT log_id::int8, finish_time::timestamptz, ftp_folder_name::text, "
                                          "ftp_folder_id::text, result_id::text, file_name::text, result_text::text "
                                          "FROM \"kelta32\".log");
    const QString copy = QStringLiteral("COPY (") + select + QStringLiteral(") TO STDOUT");
    const QString psql = fixtures::PgServer::binDir() + QStringLiteral("psql");
    // -X skips any psqlrc file and -q keeps psql quiet. The conninfo string stands where psql
    // expects the database name, and psql accepts a connection string in that place.
    const QStringList psqlArgs{conninfo, QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-c"), copy};
    // Every report run writes into this one folder; du measures it after the last run.
    const QString reportFolder = pg.folder + QStringLiteral("/report");
    const QStringList reportArgs{
        QStringLiteral("report"),  QStringLiteral("--conninfo"), conninfo,    QStringLiteral("--schema"),
        QStringLiteral("kelta32"), QStringLiteral("--out"),      reportFolder};
    // One untimed run of each, so that both start from a warm cache.
    if (timed(psql, psqlArgs, password) < 0 || timed(QStringLiteral(MARLOWEN_ADMIN_EXE), reportArgs, password) < 0)
        return 1;
    std::vector<double> psqlTimes;
    std::vector<double> reportTimes;
    // Each repeat runs psql and then the report back to back, so both see the same machine state.
    // Any failed run (-1) ends the benchmark with exit code 1.
    for (int i = 0; i < repeats; ++i) {
        psqlTimes.push_back(timed(psql, psqlArgs, password));
        reportTimes.push_back(timed(QStringLiteral(MARLOWEN_ADMIN_EXE), reportArgs, password));
        if (psqlTimes.back() < 0 || reportTimes.back() < 0)
            return 1;
    }
    QProcess sizes;
    // du -ab gives apparent sizes in bytes for each file and for the folder. The output is read
    // only when the tables are printed.
    sizes.start(QStringLiteral("du"), {QStringLiteral("-ab"), reportFolder});
    sizes.waitForFinished();

    // The program's own inserts: LogUpdateResult as the sequences call it
    // (a local history row, then a connection, the folder look-up and the
    // insert), and the insert statement alone over an open connection.
    QTemporaryDir programDir;
    QTemporaryDir configDir;
    // ProgramFolder ends in '/', and the code below builds paths by appending to it. It also
    // becomes the current directory.
    ProgramFolder = QDir(programDir.path()).canonicalPath() + QLatin1Char('/');
    QDir::setCurrent(ProgramFolder);
    // Points XDG_CONFIG_HOME at an empty temporary folder for the rest of this process.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
    QFile::copy(pg.caFile(), ProgramFolder + QStringLiteral("qyvclcert.pem"));
    {
        // The inner scope closes DEFAULTS.INI before the data module is created. Its lines end in
        // CRLF.
        QFile defaults(ProgramFolder + QStringLiteral("DEFAULTS.INI"));
        defaults.open(QIODevice::WriteOnly);
        defaults.write("[Database]\r\nDatabaseServer=BUILTINSRV\r\nDatabaseDomain=localhost\r\n"
                       "DatabaseForceIPAddress=127.0.0.1\r\n");
    }
    QDir().mkpath(ProgramFolder + QStringLiteral("updates"));
    // Settings are reset to defaults first, then only the database fields the inserts need are
    // set. WaitForDatabaseSeconds = 0 stops connections from waiting for the database.
    Settings = ProgramSettings();
    Settings.WaitForDatabaseSeconds = 0;
    Settings.DatabaseDomain = QStringLiteral("localhost");
    // The last path part names the schema; the insert loop rewrites it on every step to switch
    // between kelta32 and keltados.
    Settings.Database = QStringLiteral("\\\\127.0.0.1:%1\\database\\tarnweld\\kelta32").arg(pg.port);
    Settings.DatabaseUser = pg.appUser;
    Settings.DatabasePassword = pg.appPassword;
    Settings.SubmitterNameUB92 = QStringLiteral("Clinic Seven");
    CommandLineParams = {QStringLiteral("App=kelta32"), QStringLiteral("Dir=site7")};
    // The client library major version is fixed at 15 for this process.
    ClientLibraryMajorVersion = [] { return 15; };
    auto d = std::make_unique<Tdm>();
    if (!d->CreationError().isEmpty())
        return die(d->CreationError());
    // QueryOwner and QueryDatabaseName are globals; every LogUpdateResult and InsertRow below runs
    // against this data module and the "dbLog" connection.
    QueryOwner = d.get();
    QueryDatabaseName = QStringLiteral("dbLog");

    UpdateResultRecord record;
    record.InstallerPath = ProgramFolder + QStringLiteral("updates/20260105 001 Fix.EXE");
    record.ResultCodeText = QStringLiteral("0");
    record.UpdateResultNames = QStringList{QStringLiteral("0=Successful")};
    record.StartTime = QDateTime::currentDateTimeUtc();
    record.FinishTime = record.StartTime;
    record.RemoteFolder = QStringLiteral("/kelta32/site7");
    record.SequenceWord = QStringLiteral("update");
    record.FolderName = QStringLiteral("site7");
    // fields and values are parallel lists of 17 entries each, so values[k] fills fields[k]. Keep
    // both in step when adding a column.
    const QStringList fields{QStringLiteral("START_TIME"),          QStringLiteral("FINISH_TIME"),
                             QStringLiteral("FTP_FOLDER_ID"),       QStringLiteral("FTP_FOLDER_NAME"),
                             QStringLiteral("RESULT_ID"),           QStringLiteral("FILE_NAME"),
                             QStringLiteral("INTERMEDIARY_UB92"),   QStringLiteral("SUBMITTER_ID_UB92"),
                             QStringLiteral("SUBMITTER_EIN_UB92"),  QStringLiteral("INTERMEDIARY_1500"),
                             QStringLiteral("SUBMITTER_ID_1500"),   QStringLiteral("SUBMITTER_EIN_1500"),
                             QStringLiteral("SUBMITTER_NAME_UB92"), QStringLiteral("SUBMITTER_NAME_1500"),
                             QStringLiteral("IS_ALLOWED_UB92"),     QStringLiteral("IS_ALLOWED_1500"),
                             QStringLiteral("RESULT_TEXT")};
    const QVariantList values{record.StartTime,
                              record.FinishTime,
                              QStringLiteral("7"),
                              record.RemoteFolder,
                              QStringLiteral("0"),
                              record.InstallerPath,
                              QString(),
                              QString(),
                              QString(),
                              QString(),
                              QString(),
                              QString(),
                              QStringLiteral("Clinic Seven"),
                              QString(),
                              true,
                              false,
                              QStringLiteral("Installed")};

    // The same rows twice: kelta32.log with the report's index, keltados.log
    // without it; small batches go to one and the other in turn, so that
    // both see the same machine.
    if (!pg.psql({QStringLiteral("-c"),
                  QStringLiteral("INSERT INTO keltados.ftp_folder_list SELECT * FROM kelta32.ftp_folder_list; "
                                 "INSERT INTO keltados.log SELECT * FROM kelta32.log; "
                                 "SELECT setval(pg_get_serial_sequence('keltados.log', 'log_id'), "
                                 "(SELECT max(log_id) FROM keltados.log)); "
                                 "DROP INDEX keltados.log_finish_time"),
                  QStringLiteral("-c"), QStringLiteral("VACUUM (FREEZE, ANALYZE) keltados.log"), QStringLiteral("-c"),
                  QStringLiteral("CHECKPOINT")},
                 QStringLiteral("tarnweld"), nullptr))
        return die(pg.error);
    // Index 0 is the schema without the finish-time index and index 1 the schema with it;
    // callTimes, statementTimes, before and inserted all use this order.
    const QString schemaOf[2] = {QStringLiteral("keltados"), QStringLiteral("kelta32")}; // without, with
    // An empty or failed answer becomes 0 through toLongLong.
    auto logCount = [&](const QString& schema) {
        QString n;
        pg.admin(QStringLiteral("SELECT count(*) FROM %1.log").arg(schema), QStringLiteral("tarnweld"), &n);
        return n.toLongLong();
    };
    const qint64 before[2] = {logCount(schemaOf[0]), logCount(schemaOf[1])};
    // Calls per batch: inserts=300 gives 30; inserts below 10 still gives 1.
    const int batch = std::max(1, inserts / 10);
    // repeats=5 gives 50 rounds, and each round runs one step per schema.
    const int rounds = repeats * 10;
    std::vector<double> callTimes[2];
    std::vector<double> statementTimes[2];
    for (int round = 0; round < rounds; ++round) {
        for (int step = 0; step < 2; ++step) {
            // Round 0 runs keltados then kelta32, round 1 runs kelta32 then keltados, and so on,
            // so neither schema always goes first.
            const int withIndex = (round + step) % 2; // which goes first alternates
            Settings.Database =
                QStringLiteral("\\\\127.0.0.1:%1\\database\\tarnweld\\%2").arg(pg.port).arg(schemaOf[withIndex]);
            QElapsedTimer t;
            t.start();
            for (int i = 0; i < batch; ++i)
                LogUpdateResult(record, nullptr);
            // Milliseconds per call: for example, 900 ms over 30 calls is 30 ms.
            callTimes[withIndex].push_back(double(t.nsecsElapsed()) / 1e6 / batch);

            // The statement-only part opens the connection once, outside the timer, so its times
            // leave out the connection cost that LogUpdateResult pays on each call.
            if (!d->ConnectRemoteDatabase(0))
                return die(d->LastConnectionError());
            t.restart();
            // Ten times as many rows as calls: a batch of 30 gives 300 InsertRow statements.
            for (int i = 0; i < batch * 10; ++i)
                InsertRow(QStringLiteral("UpdateLog"), QStringLiteral("LOG"), fields, values, QStringLiteral("dbLog"));
            statementTimes[withIndex].push_back(double(t.nsecsElapsed()) / 1e6 / (batch * 10));
            d->DisconnectRemoteDatabase();
        }
    }
    // Each round adds batch rows from LogUpdateResult and batch * 10 from InsertRow to each
    // schema, so the expected count is rounds * batch * 11. With the defaults, 50 * 30 * 11 =
    // 16500.
    const qint64 inserted[2] = {logCount(schemaOf[0]) - before[0], logCount(schemaOf[1]) - before[1]};

    const double psqlMedian = median(psqlTimes);
    const double reportMedian = median(reportTimes);
    // The ratio divides the report's median by psql's, so 3.00 means the report took three times
    // as long.
    out << Qt::endl
        << "| Reading " << rows << " LOG rows (" << sites << " sites, " << updates << " updates) | Time (median of "
        << repeats << ") |" << Qt::endl
        << "|---|---|" << Qt::endl
        << "| psql COPY (SELECT ...) TO STDOUT > /dev/null | " << fixed(psqlMedian) << " s |" << Qt::endl
        << "| marlowen-admin report (HTML page and four CSV files) | " << fixed(reportMedian) << " s |" << Qt::endl
        << "| Ratio report / psql (target at most 3) | " << fixed(reportMedian / psqlMedian, 2) << " |" << Qt::endl;
    out << Qt::endl << "All psql runs: ";
    for (double v : psqlTimes)
        out << fixed(v) << " ";
    out << Qt::endl << "All report runs: ";
    for (double v : reportTimes)
        out << fixed(v) << " ";
    out << Qt::endl << "Report files: " << QString::fromUtf8(sizes.readAllStandardOutput()).trimmed() << Qt::endl;

    // The ratios below are with-index over without-index, so 1.050 means inserts took 5 % longer
    // with the index.
    const double callWith = median(callTimes[1]);
    const double callWithout = median(callTimes[0]);
    const double statementWith = median(statementTimes[1]);
    const double statementWithout = median(statementTimes[0]);
    out << Qt::endl
        << "| The program's LOG insert (median of " << rounds << " batches each) | Without LOG_FINISH_TIME | "
        << "With LOG_FINISH_TIME | Ratio (target at most 1.1) |" << Qt::endl
        << "|---|---|---|---|" << Qt::endl
        << "| LogUpdateResult, batches of " << batch << " calls (local row, connection, folder look-up, insert) | "
        << fixed(callWithout, 2) << " ms | " << fixed(callWith, 2) << " ms | " << fixed(callWith / callWithout, 3)
        << " |" << Qt::endl
        << "| InsertRow \"UpdateLog\" alone, batches of " << batch * 10 << " rows over one connection | "
        << fixed(statementWithout, 3) << " ms | " << fixed(statementWith, 3) << " ms | "
        << fixed(statementWith / statementWithout, 3) << " |" << Qt::endl;
    out << Qt::endl
        << "Rows inserted: " << inserted[0] << " without the index, " << inserted[1] << " with it (expected "
        << qint64(rounds) * batch * 11 << " each)" << Qt::endl;
    // The password is left out and PGPASSWORD=... stands in its place; conninfo itself holds none.
    out << Qt::endl
        << "psql command: PGPASSWORD=... psql '" << conninfo << "' -X -q -c '" << copy << "' > /dev/null" << Qt::endl;
    out << "report command: PGPASSWORD=... marlowen-admin report --conninfo '" << conninfo
        << "' --schema kelta32 --out FOLDER" << Qt::endl;
    d.reset();
    return 0;
}

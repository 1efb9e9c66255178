// report: what every site has installed, read back from the remote
// operations log.
//
// The connection follows the program's certificate rules: TLS only, the
// server's certificate checked against a trusted root and its name
// (sslmode=verify-full), whatever a connection string, service file or
// environment says. The session is read-only and reads each schema's LOG in
// one binary COPY, inside one snapshot.

#include "AdminCommands.h"
#include "ReportModel.h"
#include "ReportOutput.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>

#include <libpq-fe.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Builds a fleet report from the operations database. The options become libpq parameters that
// force verify-full TLS, and the session is made read-only in UTC inside one repeatable-read
// transaction. For each selected schema, FTP_FOLDER_LIST descriptions are read and passed to
// Facts::BeginSchema, then readLog runs a binary COPY of LOG whose bytes CopyReader decodes row by
// row into Facts::Add. After all schemas the connection is closed, Facts::Finish runs and
// WriteReportFiles fills the output folder. ReportUsage is the text ShowUsage and UsageError
// print.
const QString ReportUsage = QStringLiteral(
    "marlowen-admin report --out FOLDER [--conninfo CONNINFO | --service NAME] [--host HOST] [--port PORT] "
    "[--dbname NAME] [--user ROLE] [--root-cert FILE] [--schema NAME|all] [--since YYYY-MM-DD] "
    "[--until YYYY-MM-DD]");

namespace {

using fleet::Facts;
using fleet::LogRow;

// Raw option values from parseOptions; an empty string means not given, and connection fields
// reach libpq only when set.
struct Options {
    QString out;
    QString conninfo;
    QString service;
    QString host;
    QString port;
    QString dbname;
    QString user;
    QString rootCert;
    QString schema; // empty: every schema with a LOG table
    // Whole UTC days, both included in the period.
    std::optional<QDate> since;
    std::optional<QDate> until;
    bool help = false; // --help or -h: the usage, nothing else
};

// Lets unique_ptr close a connection with PQfinish and free a result with PQclear on every return
// path.
struct ConnDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using Connection = std::unique_ptr<PGconn, ConnDeleter>;
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// Returns 1 so callers can write return failed(...) as the exit status.
int failed(const QString& message)
{
    PrintError(QStringLiteral("marlowen-admin report: ") + message);
    return 1;
}

QString serverMessage(PGconn* conn)
{
    // PQerrorMessage ends with a newline, so the text is trimmed to fit inside one message line.
    return QString::fromUtf8(PQerrorMessage(conn)).trimmed();
}

// Options "--name VALUE" into o; false on wrong use.
bool parseOptions(const QStringList& args, Options* o, QString* why)
{
    // Every argument except a help option takes the next one as its value, so an unknown option
    // still uses up a value before it is refused; a help option stops parsing and outranks
    // everything after it.
    for (int i = 0; i < args.size(); ++i) {
        const QString& arg = args.at(i);
        if (IsHelpOption(arg)) {
            o->help = true;
            return true;
        }
        if (i + 1 >= args.size()) {
            *why = QStringLiteral("%1 needs a value").arg(arg);
            return false;
        }
        const QString value = args.at(++i);
        auto date = [&](std::optional<QDate>* target) {
            // Strict yyyy-MM-dd; a day that does not exist gives an invalid QDate and is refused.
            const QDate d = QDate::fromString(value, QStringLiteral("yyyy-MM-dd"));
            if (!d.isValid()) {
                *why = QStringLiteral("%1 takes a date YYYY-MM-DD, not \"%2\"").arg(arg, value);
                return false;
            }
            *target = d;
            return true;
        };
        // "--schema all" is stored as an empty string, the same as giving no --schema.
        if (arg == QLatin1String("--out"))
            o->out = value;
        else if (arg == QLatin1String("--conninfo"))
            o->conninfo = value;
        else if (arg == QLatin1String("--service"))
            o->service = value;
        else if (arg == QLatin1String("--host"))
            o->host = value;
        else if (arg == QLatin1String("--port"))
            o->port = value;
        else if (arg == QLatin1String("--dbname"))
            o->dbname = value;
        else if (arg == QLatin1String("--user"))
            o->user = value;
        else if (arg == QLatin1String("--root-cert"))
            o->rootCert = value;
        else if (arg == QLatin1String("--schema"))
            o->schema = value == QLatin1String("all") ? QString() : value;
        else if (arg == QLatin1String("--since")) {
            if (!date(&o->since))
                return false;
        } else if (arg == QLatin1String("--until")) {
            if (!date(&o->until))
                return false;
        } else {
            *why = QStringLiteral("unknown option \"%1\"").arg(arg);
            return false;
        }
        // Checked after the assignment, so an empty value is refused for every option; for dates
        // the parse has already failed on it.
        if (value.isEmpty()) {
            *why = QStringLiteral("%1 needs a value").arg(arg);
            return false;
        }
    }
    if (o->out.isEmpty()) {
        *why = QStringLiteral("--out FOLDER is needed");
        return false;
    }
    // Equal dates are allowed and select that single day.
    if (o->since && o->until && *o->since > *o->until) {
        *why = QStringLiteral("--since is after --until");
        return false;
    }
    return true;
}

// An ordered key/value list for PQconnectdbParams; set replaces a key's value where it stands, so
// the latest setting wins and no key appears twice.
class ConnectionParameters {
public:
    void set(const std::string& key, const std::string& value)
    {
        for (auto& [k, v] : m_items) {
            if (k == key) {
                v = value;
                return;
            }
        }
        m_items.emplace_back(key, value);
    }
    const std::string* find(const std::string& key) const
    {
        for (const auto& [k, v] : m_items) {
            if (k == key)
                return &v;
        }
        return nullptr;
    }
    // Builds null-terminated keyword and value arrays whose pointers come from m_items, which does
    // not change during the call; expand_dbname 0 keeps a dbname value from being read as a
    // connection string.
    PGconn* connect() const
    {
        std::vector<const char*> keys;
        std::vector<const char*> values;
        for (const auto& [k, v] : m_items) {
            keys.push_back(k.c_str());
            values.push_back(v.c_str());
        }
        keys.push_back(nullptr);
        values.push_back(nullptr);
        return PQconnectdbParams(keys.data(), values.data(), 0);
    }

private:
    std::vector<std::pair<std::string, std::string>> m_items;
};

// The parameters from the options; false (with why) when they would weaken
// the certificate check.
bool connectionParameters(const Options& o, ConnectionParameters* p, QString* why)
{
    // The connection string is taken apart first, so the explicit options below override its
    // keywords.
    if (!o.conninfo.isEmpty()) {
        char* error = nullptr;
        PQconninfoOption* parsed = PQconninfoParse(o.conninfo.toUtf8().constData(), &error);
        if (!parsed) {
            *why = QStringLiteral("the connection string cannot be read: ") +
                   (error ? QString::fromUtf8(error).trimmed() : QStringLiteral("out of memory"));
            PQfreemem(error);
            return false;
        }
        // PQconninfoParse returns every known keyword; only those the string set have a value.
        for (PQconninfoOption* opt = parsed; opt->keyword; ++opt) {
            if (opt->val)
                p->set(opt->keyword, opt->val);
        }
        PQconninfoFree(parsed);
    }
    // An empty value means not given and leaves any value from the connection string in place.
    const std::pair<const char*, QString> given[] = {{"service", o.service}, {"host", o.host},
                                                     {"port", o.port},       {"dbname", o.dbname},
                                                     {"user", o.user},       {"sslrootcert", o.rootCert}};
    for (const auto& [key, value] : given) {
        if (!value.isEmpty())
            p->set(key, value.toStdString());
    }
    // Any other sslmode the user gives is refused rather than quietly raised, so a string that
    // asked for less is reported.
    if (const std::string* mode = p->find("sslmode"); mode && *mode != "verify-full") {
        *why = QStringLiteral("sslmode=%1 is not allowed: the report connects only with sslmode=verify-full, so "
                              "that the server's certificate and name are checked")
                   .arg(QString::fromStdString(*mode));
        return false;
    }
    // Set here, so that neither a service file nor PGSSLMODE can lower it.
    p->set("sslmode", "verify-full");
    // GSSAPI encryption could be chosen instead of TLS; disabling it keeps the session on TLS,
    // which RunReport checks with PQsslInUse.
    p->set("gssencmode", "disable");
    // Matches the UTF-8 decoding applied to server messages.
    p->set("client_encoding", "UTF8");
    // A 10-second timeout and a fixed application name apply only when the user gave none.
    if (!p->find("connect_timeout"))
        p->set("connect_timeout", "10");
    if (!p->find("application_name"))
        p->set("application_name", "marlowen-admin report");
    return true;
}

// One row of the schema query in RunReport: USAGE on the schema, whether LOG exists and may be
// read, and the same for FTP_FOLDER_LIST.
struct SchemaInfo {
    std::string name;
    bool usage = false;
    bool hasLog = false;
    bool readLog = false;
    bool hasFolders = false;
    bool readFolders = false;
};

Result exec(PGconn* conn, const char* sql)
{
    // PQexec returns null when out of memory; commandOk and tuplesOk count that as failure.
    return Result(PQexec(conn, sql));
}

bool commandOk(const Result& r)
{
    return r && PQresultStatus(r.get()) == PGRES_COMMAND_OK;
}

bool tuplesOk(const Result& r)
{
    return r && PQresultStatus(r.get()) == PGRES_TUPLES_OK;
}

std::string quoteIdentifier(PGconn* conn, const std::string& name)
{
    // Double-quotes the name and doubles any embedded quote, so ab"c becomes "ab""c"; an escaping
    // error gives an empty string.
    char* q = PQescapeIdentifier(conn, name.c_str(), name.size());
    std::string s = q ? q : "";
    PQfreemem(q);
    return s;
}

std::string timestampLiteral(const QDate& d)
{
    // Midnight UTC of the day as a timestamptz literal; the digits-and-dashes format needs no
    // escaping.
    return "'" + d.toString(QStringLiteral("yyyy-MM-dd")).toStdString() + " 00:00:00+00'::timestamptz";
}

uint32_t read32(const char* p)
{
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    // COPY binary integers are big-endian: bytes 00 00 01 02 read as 258.
    return (uint32_t(u[0]) << 24) | (uint32_t(u[1]) << 16) | (uint32_t(u[2]) << 8) | uint32_t(u[3]);
}

int64_t read64(const char* p)
{
    // High word first: 00 00 00 01 00 00 00 02 gives 2^32 + 2.
    return int64_t((uint64_t(read32(p)) << 32) | uint64_t(read32(p + 4)));
}

// The binary COPY stream of the report's seven columns, row by row into Facts.
class CopyReader {
public:
    explicit CopyReader(Facts& F) : m_facts(F) {}

    // Decodes every complete row in m_buffer and keeps the unfinished rest for the next call,
    // since PQgetCopyData chunks need not end on row boundaries.
    bool feed(const char* data, int size, QString* why)
    {
        m_buffer.append(data, size_t(size));
        size_t pos = 0;
        const char* b = m_buffer.data();
        const size_t n = m_buffer.size();
        if (!m_headerDone) {
            static const char signature[] = "PGCOPY\n\377\r\n";
            // The fixed header is 19 bytes: an 11-byte signature, 4 bytes of flags and 4 giving
            // the length of an extension area, which is skipped.
            if (n < 19)
                return true;
            if (std::memcmp(b, signature, 11) != 0) {
                *why = QStringLiteral("the server sent an unexpected COPY header");
                return false;
            }
            const size_t extension = read32(b + 15);
            // Waits for more data until the whole extension area has arrived.
            if (n < 19 + extension)
                return true;
            pos = 19 + extension;
            m_headerDone = true;
        }
        while (!m_ended && pos + 2 <= n) {
            const int16_t fields = int16_t((uint16_t(static_cast<unsigned char>(b[pos])) << 8) |
                                           uint16_t(static_cast<unsigned char>(b[pos + 1])));
            // A field count of -1 is the stream's trailer; nothing after it is decoded.
            if (fields == -1) {
                m_ended = true;
                pos += 2;
                break;
            }
            // The SELECT from logSelect has seven columns, so any other count is a stream this
            // reader cannot map.
            if (fields != 7) {
                *why = QStringLiteral("the server sent rows of %1 columns").arg(fields);
                return false;
            }
            size_t p = pos + 2;
            std::string_view values[7];
            bool nulls[7] = {};
            bool complete = true;
            for (int f = 0; f < 7; ++f) {
                // Each field is a 32-bit length and then its bytes, with -1 meaning NULL and no
                // bytes; a row cut off at the end of the data stays whole in the buffer for the
                // next call.
                if (p + 4 > n) {
                    complete = false;
                    break;
                }
                const int32_t length = int32_t(read32(b + p));
                p += 4;
                if (length < 0) {
                    nulls[f] = true;
                    continue;
                }
                if (p + size_t(length) > n) {
                    complete = false;
                    break;
                }
                // The views point into m_buffer and are valid only until the erase below, so Add
                // must use them within this call.
                values[f] = std::string_view(b + p, size_t(length));
                p += size_t(length);
            }
            if (!complete)
                break;
            LogRow row;
            // int8 is 8 bytes; a NULL or differently sized value leaves the row's default logId.
            if (!nulls[0] && values[0].size() == 8)
                row.logId = read64(values[0].data());
            if (!nulls[1] && values[1].size() == 8) {
                // The timestamptz is passed on as the server's raw int64 count; PostgreSQL sends
                // its infinities as the two extreme int64 values.
                const int64_t t = read64(values[1].data());
                // -infinity and infinity have no day.
                row.finishTime = (t == INT64_MIN || t == INT64_MAX) ? fleet::NoTime : t;
            }
            // A NULL text field leaves an empty view, the same as an empty string.
            row.site = values[2];
            row.folderId = values[3];
            row.resultId = values[4];
            row.fileName = values[5];
            row.resultText = values[6];
            m_facts.Add(row);
            pos = p;
        }
        // Drops the decoded bytes, the header included once read; an incomplete row stays at the
        // front.
        m_buffer.erase(0, pos);
        return true;
    }

    bool ended() const { return m_ended; }

private:
    Facts& m_facts;
    std::string m_buffer;
    bool m_headerDone = false;
    bool m_ended = false;
};

bool readLog(PGconn* conn, const std::string& sql, Facts& F, QString* why)
{
    Result start = exec(conn, sql.c_str());
    // COPY TO STDOUT must answer PGRES_COPY_OUT; anything else, such as a permission error, is
    // reported from the connection.
    if (!start || PQresultStatus(start.get()) != PGRES_COPY_OUT) {
        *why = serverMessage(conn);
        return false;
    }
    CopyReader reader(F);
    bool ok = true;
    for (;;) {
        char* data = nullptr;
        // Blocking read: -1 ends the stream and -2 signals an error, and both leave the loop.
        const int size = PQgetCopyData(conn, &data, 0);
        if (size < 0)
            break;
        // After a decoding failure the rest of the stream is still drained and freed; only the
        // first error is kept.
        if (ok && !reader.feed(data, size, why))
            ok = false;
        PQfreemem(data);
    }
    // Collects every remaining result until null, which libpq needs before the next command; the
    // first unsuccessful one supplies why.
    for (Result r(PQgetResult(conn)); r; r.reset(PQgetResult(conn))) {
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK && ok) {
            *why = QString::fromUtf8(PQresultErrorMessage(r.get())).trimmed();
            ok = false;
        }
    }
    // Without the -1 trailer the rows read may be incomplete, so the read counts as failed.
    if (ok && !reader.ended()) {
        *why = QStringLiteral("the COPY stream ended early");
        ok = false;
    }
    return ok;
}

// The SELECT whose rows the report reads, for one schema and period
// (bench/fleet_report_bench.sh times psql on the same text).
std::string logSelect(const std::string& QuotedSchema, const std::string& Where)
{
    // The casts pin each column's binary type to int8, timestamptz or text, whatever the table
    // declares, which is what CopyReader decodes.
    return "SELECT log_id::int8, finish_time::timestamptz, ftp_folder_name::text, ftp_folder_id::text, "
           "result_id::text, file_name::text, result_text::text FROM " +
           QuotedSchema + ".log" + (Where.empty() ? std::string() : " WHERE " + Where);
}

} // namespace

int RunReport(const QStringList& args)
{
    Options o;
    QString why;
    if (!parseOptions(args, &o, &why)) {
        PrintError(QStringLiteral("marlowen-admin report: ") + why);
        return UsageError(ReportUsage);
    }
    // Parsing succeeds as soon as a help option is seen, so help shows here and nothing connects.
    if (o.help)
        return ShowUsage(ReportUsage);
    ConnectionParameters parameters;
    if (!connectionParameters(o, &parameters, &why)) {
        PrintError(QStringLiteral("marlowen-admin report: ") + why);
        return UsageError(ReportUsage);
    }

    // PQconnectdbParams returns null only when it cannot allocate; otherwise the status tells
    // whether the connection succeeded.
    Connection conn(parameters.connect());
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK)
        return failed(QStringLiteral("cannot connect to the operations database: ") +
                      (conn ? serverMessage(conn.get()) : QStringLiteral("out of memory")));
    // verify-full already demands TLS; this checks the connection that was actually made.
    if (!PQsslInUse(conn.get()))
        return failed(QStringLiteral("the connection to the operations database is not encrypted; the report "
                                     "connects over TLS only"));
    // The role actually logged in, named in the permission message below.
    const QString role = QString::fromUtf8(PQuser(conn.get()));

    // Every schema is read from one snapshot of a read-only transaction, and UTC makes the date
    // bounds in the WHERE and the report use the same days.
    if (!commandOk(exec(conn.get(), "SET default_transaction_read_only = on")) ||
        !commandOk(exec(conn.get(), "SET TimeZone = 'UTC'")) ||
        !commandOk(exec(conn.get(), "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY")))
        return failed(QStringLiteral("cannot start a read-only session: ") + serverMessage(conn.get()));

    const std::string wanted = o.schema.toStdString();
    // With an empty $1 every schema holding a LOG relation is listed except pg_* and
    // information_schema; with a name, that schema is listed even without LOG, so the error below
    // can say so. Tables, partitioned tables, views and materialized views qualify, matched by
    // their lowercase names.
    const char* schemaSql =
        "SELECT n.nspname, has_schema_privilege(n.oid, 'USAGE'), c.oid IS NOT NULL, "
        "  c.oid IS NOT NULL AND has_table_privilege(c.oid, 'SELECT'), f.oid IS NOT NULL, "
        "  f.oid IS NOT NULL AND has_table_privilege(f.oid, 'SELECT') "
        "FROM pg_namespace n "
        "LEFT JOIN pg_class c ON c.relnamespace = n.oid AND c.relname = 'log' AND c.relkind IN ('r', 'p', 'v', 'm') "
        "LEFT JOIN pg_class f ON f.relnamespace = n.oid AND f.relname = 'ftp_folder_list' "
        "  AND f.relkind IN ('r', 'p', 'v', 'm') "
        "WHERE CASE WHEN $1 = '' THEN c.oid IS NOT NULL AND n.nspname NOT LIKE 'pg\\_%' "
        "  AND n.nspname <> 'information_schema' ELSE n.nspname = $1 END "
        "ORDER BY n.nspname";
    // The schema name travels as a parameter and is never spliced into the SQL.
    const char* schemaParam[] = {wanted.c_str()};
    Result schemaRows(PQexecParams(conn.get(), schemaSql, 1, nullptr, schemaParam, nullptr, nullptr, 0));
    if (!tuplesOk(schemaRows))
        return failed(QStringLiteral("cannot read the database's schemas: ") + serverMessage(conn.get()));
    std::vector<SchemaInfo> schemas;
    for (int i = 0; i < PQntuples(schemaRows.get()); ++i) {
        // Booleans arrive as the text "t" or "f".
        auto flag = [&](int column) { return std::strcmp(PQgetvalue(schemaRows.get(), i, column), "t") == 0; };
        schemas.push_back({PQgetvalue(schemaRows.get(), i, 0), flag(1), flag(2), flag(3), flag(4), flag(5)});
    }
    if (schemas.empty())
        return failed(o.schema.isEmpty()
                          ? QStringLiteral("no schema of the database holds a LOG table: is this the operations "
                                           "database?")
                          : QStringLiteral("the database has no schema \"%1\"").arg(o.schema));
    QStringList schemaNames;
    // Every schema is checked before any LOG is read, so a missing table or privilege fails the
    // whole report instead of leaving a partial one.
    for (const SchemaInfo& s : schemas) {
        const QString name = QString::fromStdString(s.name);
        if (!s.hasLog)
            return failed(QStringLiteral("the schema \"%1\" has no LOG table: it is not an edition schema of the "
                                         "operations database")
                              .arg(name));
        // FTP_FOLDER_LIST is optional, but when present it must be readable.
        if (!s.usage || !s.readLog || (s.hasFolders && !s.readFolders))
            return failed(QStringLiteral("the role \"%1\" may not read the schema \"%2\": it needs USAGE on the "
                                         "schema and SELECT on LOG and FTP_FOLDER_LIST (the role marlowen_report "
                                         "has them; GRANT marlowen_report TO %1)")
                              .arg(role, name));
        schemaNames << name;
    }

    // The period is half-open in UTC: --since D gives finish_time >= D 00:00 and --until E gives
    // finish_time < (E+1) 00:00, so day E counts in full. With any bound, rows whose finish_time
    // is NULL do not match.
    std::string where;
    if (o.since)
        where = "finish_time >= " + timestampLiteral(*o.since);
    if (o.until)
        where += (where.empty() ? "" : " AND ") + std::string("finish_time < ") + timestampLiteral(o.until->addDays(1));

    Facts facts;
    for (const SchemaInfo& s : schemas) {
        // Schema names come from the catalog and may hold any characters, so they are quoted.
        const std::string quoted = quoteIdentifier(conn.get(), s.name);
        std::unordered_map<std::string, std::string> descriptions;
        if (s.hasFolders) {
            const std::string sql = "SELECT ftp_folder_id::text, description::text FROM " + quoted + ".ftp_folder_list";
            Result folders = exec(conn.get(), sql.c_str());
            if (!tuplesOk(folders))
                return failed(QStringLiteral("cannot read %1.FTP_FOLDER_LIST: %2")
                                  .arg(QString::fromStdString(s.name), serverMessage(conn.get())));
            // Rows with a NULL folder id are skipped; for a repeated id emplace keeps the first
            // description, and a NULL description reads as an empty string.
            for (int i = 0; i < PQntuples(folders.get()); ++i) {
                if (!PQgetisnull(folders.get(), i, 0))
                    descriptions.emplace(PQgetvalue(folders.get(), i, 0), PQgetvalue(folders.get(), i, 1));
            }
        }
        // BeginSchema must come before the COPY so the rows that follow belong to this schema.
        facts.BeginSchema(s.name, std::move(descriptions));
        if (!readLog(conn.get(), "COPY (" + logSelect(quoted, where) + ") TO STDOUT (FORMAT binary)", facts, &why))
            return failed(QStringLiteral("cannot read %1.LOG: %2").arg(QString::fromStdString(s.name), why));
    }
    // Nothing was written, so the COMMIT result is not needed; the connection closes before any
    // file is written.
    exec(conn.get(), "COMMIT");
    conn.reset();
    // Runs once, after the rows of every schema have been added.
    facts.Finish();

    fleet::ReportHeading heading;
    // Only --since D, for example, gives "D to the last row (UTC)".
    if (!o.since && !o.until)
        heading.period = "all rows";
    else
        heading.period =
            (o.since ? o.since->toString(QStringLiteral("yyyy-MM-dd")).toStdString() : "the first row") + " to " +
            (o.until ? o.until->toString(QStringLiteral("yyyy-MM-dd")).toStdString() : "the last row") + " (UTC)";
    heading.schemas = schemaNames.join(QStringLiteral(", ")).toStdString();
    heading.madeAt = QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyy-MM-dd HH:mm")).toStdString();
    if (!fleet::WriteReportFiles(facts, heading, o.out, &why))
        return failed(why);

    const QString page = QDir(o.out).absoluteFilePath(QString::fromLatin1(fleet::ReportPageName));
    // A period with no rows still produces a report page, and the message points to it.
    if (facts.rowsRead == 0)
        PrintOut(QStringLiteral("The operations log holds no rows for this period; the report says so: %1").arg(page));
    else
        PrintOut(QStringLiteral("Fleet report of %1 log rows, %2 sites, %3 failures, %4 sites behind: %5")
                     .arg(facts.rowsRead)
                     .arg(facts.sites.size())
                     .arg(facts.failures.size())
                     .arg(facts.behind.size())
                     .arg(page));
    return 0;
}

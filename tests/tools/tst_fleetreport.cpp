// The publishers' fleet report (marlowen-admin report) against a real
// PostgreSQL operations log over TLS: rows written by real runs of the
// program over HTTPS, plus generated sites and updates whose texts carry
// markup, quotes and formula starts. The page is opened in headless
// chromium; the CSV files are read back and compared with what SQL says.

#include "PgServer.h"
#include "ProgramRun.h"
#include "ServerFixtures.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// One password serves both roles, fleet_reader and fleet_nobody, so the no-rights case differs
// from the others only in the role.
const QString readerPassword = "reader-pw-7f3a";
// The failure text logged by beta's real run. Its markup, ampersand and quotes must show as text
// in the page and come back unchanged from the CSV.
const QString evilText = "<b id=\"evil\">Disk & \"full\"</b> =SUM(A1)";
// A site name holding a script tag, logged in kelta32 with result 6; the page must show it
// escaped.
const QString scriptSite = "/kelta32/<script>alert(1)</script>";
// A site name that starts with "=", which the CSV must defuse with a leading apostrophe.
const QString formulaSite = "=HYPERLINK(\"http://example.invalid\",\"x\")";

// Returns the whole file, or an empty array when it cannot be opened.
QByteArray readAll(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// RFC 4180 with a byte-order mark: rows of cells, the header row first.
QList<QStringList> readCsv(const QString& path)
{
    // A leading UTF-8 byte-order mark is dropped before decoding.
    QByteArray bytes = readAll(path);
    if (bytes.startsWith("\xEF\xBB\xBF"))
        bytes = bytes.mid(3);
    const QString text = QString::fromUtf8(bytes);
    QList<QStringList> rows;
    QStringList row;
    QString cell;
    bool quoted = false;
    // Inside quotes, a doubled quote is one literal quote, and commas and line breaks are cell
    // text. Outside quotes, a comma ends the cell and only CRLF ends the row, so a final row
    // without CRLF is not returned. Example: x,"say ""hi""" followed by CRLF gives the row {x, say
    // "hi"}.
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == '"' && i + 1 < text.size() && text.at(i + 1) == '"') {
                cell += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row << cell;
            cell.clear();
        } else if (c == '\r' && i + 1 < text.size() && text.at(i + 1) == '\n') {
            row << cell;
            rows << row;
            row.clear();
            cell.clear();
            ++i;
        } else {
            cell += c;
        }
    }
    return rows;
}

// A defused cell as the spreadsheet shows it: without the added apostrophe.
QString undefused(const QString& cell)
{
    // Drops the apostrophe only when a formula start follows it. "'-1" gives "-1", while "'abc" or
    // a lone "'" stays as it is.
    if (cell.size() > 1 && cell.at(0) == '\'' && QStringLiteral("=+-@\t\r").contains(cell.at(1)))
        return cell.mid(1);
    return cell;
}

QByteArray installer(const QByteArray& behaviour)
{
    // Returns the bytes of the sample installer built with the given behaviour text, such as
    // "result=0\n".
    return fixtures::SampleInstaller(QStringLiteral(SAMPLE_INSTALLER_EXE), behaviour);
}

// One table row from the dumped DOM. hidden is set when the tr tag's attributes contain "hidden";
// body is the row's inner HTML.
struct Tr {
    bool hidden;
    QString body;
};

// The rows of the filterable tables in a DOM that chromium dumped.
QList<Tr> filterableRows(const QString& dom)
{
    // Reads only the first tbody of each table whose class list includes filterable, so header
    // rows are not counted. The patterns are non-greedy and match across lines, so each match
    // stops at the nearest closing tag.
    QList<Tr> rows;
    static const QRegularExpression table("<table class=\"[^\"]*filterable[^\"]*\"[^>]*>(.*?)</table>",
                                          QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression tbody("<tbody>(.*?)</tbody>", QRegularExpression::DotMatchesEverythingOption);
    static const QRegularExpression tr("<tr([^>]*)>(.*?)</tr>", QRegularExpression::DotMatchesEverythingOption);
    for (auto t = table.globalMatch(dom); t.hasNext();) {
        const QRegularExpressionMatch body = tbody.match(t.next().captured(1));
        for (auto r = tr.globalMatch(body.captured(1)); r.hasNext();) {
            const QRegularExpressionMatch m = r.next();
            rows << Tr{m.captured(1).contains("hidden"), m.captured(2)};
        }
    }
    return rows;
}

// What the row shows as text: tags gone, entities read.
QString rowText(const QString& body)
{
    // Each tag becomes a blank, so neighbouring cells do not run together. &amp; is decoded last,
    // so "&amp;lt;" reads as "&lt;" and not as "<". simplified() then collapses the blanks.
    static const QRegularExpression tag("<[^>]*>");
    QString s = body;
    s.replace(tag, " ");
    s.replace("&lt;", "<").replace("&gt;", ">").replace("&quot;", "\"").replace("&nbsp;", " ").replace("&amp;", "&");
    return s.simplified();
}

} // namespace

class TestFleetReport : public QObject {
    Q_OBJECT

private:
    // The PostgreSQL server for the whole test case; every test uses its CA file, port, admin
    // access and application user.
    fixtures::PgServer pg_;
    // Holds the workstations, the reports, the chromium profile and the service file. initTestCase
    // sets its mode to 0755.
    QTemporaryDir dir_;
    QString chromium_;
    // The pg_service.conf that defines service "fleet" with sslmode=require; it is handed to the
    // report through PGSERVICEFILE.
    QString serviceFile_;
    int alphaBaseRows_ = 0;

    // Runs query as administrator on database tarnweld and returns its output text, with one row
    // per line. On failure it logs pg_.error.
    QString sql(const QString& query)
    {
        QString out;
        if (!pg_.admin(query, "tarnweld", &out))
            qWarning("%s", qPrintable(pg_.error));
        return out;
    }

    // The host name serves the certificate's name check, and hostaddr gives the address without a
    // name lookup. No sslmode is given; badInput appends one to see it refused.
    QString conninfo(const QString& user = "fleet_reader") const
    {
        return QStringLiteral("host=db.localhost hostaddr=127.0.0.1 port=%1 dbname=tarnweld user=%2")
            .arg(pg_.port)
            .arg(user);
    }

    struct Run {
        int status = -1;
        QString out;
        QString err;
    };

    // Runs marlowen-admin report with args. The environment supplies the password and the test's
    // service file, points HOME into dir_ so that files in the tester's own home are not read, and
    // drops PGSSLMODE so the caller's shell cannot set it. Waits up to 300 seconds; on timeout the
    // process is killed and status stays -1.
    Run report(const QStringList& args, const QString& password = readerPassword)
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PGPASSWORD", password);
        env.insert("PGSERVICEFILE", serviceFile_);
        env.insert("HOME", dir_.filePath("home"));
        env.remove("PGSSLMODE");
        p.setProcessEnvironment(env);
        p.start(MARLOWEN_ADMIN_EXE, QStringList{"report"} + args);
        Run r;
        if (!p.waitForFinished(300000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    // chromium --dump-dom of a page with a fragment.
    QString dumpDom(const QString& page, const QString& fragment)
    {
        QProcess p;
        p.start(chromium_, {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                            "--user-data-dir=" + dir_.filePath("chromium-profile"), "--dump-dom",
                            QUrl::fromLocalFile(page).toString() + "#" + fragment});
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
            return {};
        }
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    // The program's own run: site Dir over HTTPS, its remote log on PostgreSQL.
    int runProgram(fixtures::HttpsServer& https, const QString& site, const QString& root)
    {
        const QString program = root + "/program/";
        QDir().mkpath(program);
        ::chmod(QFile::encodeName(root).constData(), 0755);
        QFile::copy(MARLOWEN_EXE, program + "marlowen");
        QFile::copy(https.CaFile(), program + "https-ca.pem");
        QFile::copy(pg_.caFile(), program + "qyvclcert.pem");
        fixtures::WriteTestFile(
            program + "DEFAULTS.INI",
            "[Database]\r\nDatabaseServer=LOCAL\r\nDatabaseDomain=localhost\r\nDatabaseForceIPAddress=127.0.0.1\r\n");
        fixtures::WriteTestFile(
            program + "TARNWELD.INI",
            QStringLiteral("[Identification]\r\nDisableVistaOrHigherCheck=1\r\nWaitForDatabaseSeconds=0\r\n"
                           "SubmitterNameUB92=Clinic\r\nUseHTTP=1\r\nProbeHttpServer=127.0.0.1:%1\r\n"
                           "[Database]\r\nDatabase=\\\\127.0.0.1:%2\\database\\tarnweld\\kelta32\r\n"
                           "DatabaseDomain=localhost\r\nDatabaseUser=%3\r\nDatabasePassword=%4\r\n")
                .arg(https.Port())
                .arg(pg_.port)
                .arg(pg_.appUser, pg_.appPassword)
                .toUtf8());
        QDir().mkpath(root + "/host/Kelta/Data");
        fixtures::WriteTestFile(root + "/config/Brackwater/Kelta32.ini",
                                ("[General]\r\nInstallDirectory=" + root + "/host/Kelta/\r\nDataDirectory=" + root +
                                 "/host/Kelta/Data/\r\n")
                                    .toUtf8());
        // Merges the program's output into one channel, which is never read; only the exit status
        // is used.
        QProcess p;
        p.setProcessEnvironment(fixtures::ProgramEnvironment(root));
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program + "marlowen",
                {"App=kelta32", "Dir=" + site, "Restart=TRUE", "Unattended=TRUE", "Ftp=127.0.0.1",
                 "PortHttp=" + QString::number(https.Port()), "User=" + https.User(), "Pass=" + https.Password()});
        if (!p.waitForFinished(120000)) {
            p.kill();
            return -1;
        }
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    void addUpdates(fixtures::HttpsServer& https, const QString& site, const QList<QPair<QString, QByteArray>>& updates)
    {
        QByteArray listing;
        for (const auto& [name, behaviour] : updates) {
            const QByteArray file = installer(behaviour);
            QVERIFY(https.AddFile("ftproot/kelta32/" + site + "/" + name, file));
            listing += name.toUtf8() + "|" + QByteArray::number(file.size()) + "\r\n";
        }
        QVERIFY(https.AddFile("ftproot/kelta32/" + site + "/files.txt", listing));
    }

private slots:
    // Starts PostgreSQL and creates a reader role in marlowen_report, a role with no rights, and
    // an empty nolog schema the reader may use. It then fills the log from real runs and generated
    // rows.
    void initTestCase()
    {
        // Both come with scripts/bootstrap (scripts/packages): never skipped.
        QVERIFY2(fixtures::PgServer::available(), "PostgreSQL server programs are not installed");
        chromium_ = QStandardPaths::findExecutable("chromium");
        QVERIFY2(!chromium_.isEmpty(), "chromium is not installed (scripts/packages/store.txt)");
        QVERIFY(dir_.isValid());
        ::chmod(QFile::encodeName(dir_.path()).constData(), 0755);
        // The server's certificate is made for *.localhost, which db.localhost in conninfo
        // matches.
        QVERIFY2(pg_.start("*.localhost", MARLOWEN_SOURCE_DIR "/db/remote-schema.sql"), qPrintable(pg_.error));
        QVERIFY(pg_.admin("CREATE ROLE fleet_reader LOGIN PASSWORD '" + readerPassword + "' IN ROLE marlowen_report"));
        QVERIFY(pg_.admin("CREATE ROLE fleet_nobody LOGIN PASSWORD '" + readerPassword + "'"));
        QVERIFY(pg_.admin("CREATE SCHEMA nolog; GRANT USAGE ON SCHEMA nolog TO marlowen_report"));
        // Folder ids 42 and 43 are the ones the real runs of alpha and beta are expected to log,
        // and 44 is given to the script site in the generated rows. The descriptions carry markup,
        // quotes and a formula start.
        QVERIFY(pg_.admin("INSERT INTO kelta32.ftp_folder_list VALUES (42, 'ALPHA', 'Alpha <i>east</i> clinic'), "
                          "(43, 'BETA', 'Beta & \"Sons\"'), (44, 'SCRIPT', '@SUM(1+1)')"));
        serviceFile_ = dir_.filePath("pg_service.conf");
        // A service that asks for less than verify-full: the report asks for more.
        fixtures::WriteTestFile(serviceFile_,
                                QStringLiteral("[fleet]\nhost=db.localhost\nhostaddr=127.0.0.1\nport=%1\n"
                                               "dbname=tarnweld\nuser=fleet_reader\nsslmode=require\nsslrootcert=%2\n")
                                    .arg(pg_.port)
                                    .arg(pg_.caFile())
                                    .toUtf8());

        // Real runs: alpha installs two updates; beta's first one fails with a
        // text full of markup, quotes and a formula.
        fixtures::HttpsServer https;
        QVERIFY2(https.Start(), qPrintable(https.Error()));
        addUpdates(https, "alpha",
                   {{"20240115 001 Base.EXE", "result=0\nerror=Installed\n"}, {"20240116 001 Next.EXE", "result=0\n"}});
        addUpdates(https, "beta",
                   {{"20240115 001 Base.EXE", "result=9\nerror=" + evilText.toUtf8() + "\n"},
                    {"20240116 001 Next.EXE", "result=0\n"}});
        // alpha installs both updates and exits 0. beta's first installer reports result 9, and
        // the run exits 1. The log then holds only three rows, so beta's second update leaves no
        // row.
        QCOMPARE(runProgram(https, "alpha", dir_.filePath("ws-alpha")), 0);
        QCOMPARE(runProgram(https, "beta", dir_.filePath("ws-beta")), 1);
        QCOMPARE(sql("SELECT ftp_folder_id || '|' || ftp_folder_name || '|' || result_id || '|' || result_text "
                     "FROM kelta32.log ORDER BY log_id"),
                 "42|/kelta32/alpha|0|Installed\n42|/kelta32/alpha|0|\n43|/kelta32/beta|9|" + evilText);

        // Generated volume: 40 sites, 25 updates older than the real runs'
        // (dated from 2023-11-01, installed one a day from 2026-11-01). Site k
        // installs updates 1 .. k % 25 + 1; every fifth site then fails the
        // next one; every third site first failed update 1 (-1).
        QVERIFY(pg_.admin(R"sql(
            INSERT INTO kelta32.log (finish_time, ftp_folder_id, ftp_folder_name, result_id, file_name, result_text)
            SELECT timestamptz '2026-11-01 00:00+00' + (u - 1) * interval '1 day' + k * interval '1 minute',
                   '', '/kelta32/gen-' || lpad(k::text, 3, '0'),
                   CASE WHEN u <= k % 25 + 1 THEN '0' ELSE '9' END,
                   CASE WHEN k % 2 = 0 THEN 'C:\Kelta\Marlowen\updates\' ELSE '/opt/marlowen/updates/' END
                     || to_char(date '2023-11-01' + (u - 1), 'YYYYMMDD') || ' 001 Gen ' || u || '.EXE',
                   CASE WHEN u <= k % 25 + 1 THEN 'ok' ELSE '-2+3 "quoted" <img src=x onerror=alert(1)>' END
            FROM generate_series(1, 40) k, generate_series(1, 25) u
            WHERE u <= k % 25 + 1 OR (k % 5 = 0 AND u = k % 25 + 2);
            INSERT INTO kelta32.log (finish_time, ftp_folder_name, result_id, file_name, result_text)
            SELECT timestamptz '2026-10-31 12:00+00', '/kelta32/gen-' || lpad(k::text, 3, '0'), '-1',
                   'C:\Kelta\updates\20231101 001 Gen 1.EXE', 'first try'
            FROM generate_series(3, 40, 3) k;
            INSERT INTO kelta32.log (finish_time, ftp_folder_id, ftp_folder_name, result_id, file_name, result_text)
            VALUES (timestamptz '2026-11-03 08:00+00', '44', ')sql" +
                          scriptSite + R"sql(', '6',
                    'C:\upd\20231101 001 Gen 1.EXE', '+1 warning'),
                   (timestamptz '2026-11-03 09:00+00', '', ')sql" +
                          formulaSite + R"sql(', '-1',
                    'C:\upd\20231101 001 Gen 1.EXE', '@cmd');
            INSERT INTO keltados.log (finish_time, ftp_folder_name, result_id, file_name, result_text) VALUES
              (timestamptz '2026-11-05 10:00+00', '/keltados/dos1', '0', 'C:\K\updates\512_03.ZIP', 'Update file successfully downloaded'),
              (timestamptz '2026-11-06 10:00+00', '/keltados/dos1', '0', 'C:\K\updates\513_00.ZIP', 'Update file successfully downloaded'),
              (timestamptz '2026-11-05 11:00+00', '/keltados/dos2', '0', 'C:\K\updates\512_03.zip', 'Update file successfully downloaded'),
              (timestamptz '2026-11-05 11:01+00', '/keltados/dos2', '9', 'C:\K\updates\UPIT.BAT', 'control file failed'),
              (timestamptz '2026-11-05 11:02+00', '/keltados/dos2', '0', 'C:\K\updates\UPGRADE.CTL', 'fine');
        )sql"));
    }

    // The whole log: every cell of the matrix as SQL works it out, the sites
    // behind, the failures with their texts; formula starts defused.
    void csvFilesHoldTheFacts()
    {
        const QString out = dir_.filePath("all");
        // Connects through the service file's "fleet" entry instead of a conninfo string.
        const Run r = report({"--service", "fleet", "--out", out});
        QVERIFY2(r.status == 0, qPrintable(r.err + r.out));

        // site|UPDATE|result_id|rows of the latest row per site and update.
        const QString expected = sql(R"sql(
            WITH n AS (SELECT ftp_folder_name site,
                         upper(regexp_replace(file_name, '^.*[/\\]', '')) upd, result_id, finish_time, log_id, 'kelta32' sch
                       FROM kelta32.log
                       UNION ALL
                       SELECT ftp_folder_name, upper(regexp_replace(file_name, '^.*[/\\]', '')), result_id,
                         finish_time, log_id, 'keltados' FROM keltados.log),
                 c AS (SELECT sch, site, upd, result_id, count(*) OVER w n,
                         row_number() OVER (w ORDER BY finish_time DESC, log_id DESC) rn
                       FROM n WHERE upd LIKE '%.EXE' OR upd ~ '^\d{3}_\d{2}\.ZIP$'
                       WINDOW w AS (PARTITION BY sch, site, upd))
            SELECT sch || '|' || site || '|' || upd || '|' || result_id || '|' || n FROM c WHERE rn = 1 ORDER BY 1)sql");
        // For each schema, site and upper-cased file name, the SQL keeps the newest row (latest
        // finish time, with log_id breaking ties) and counts all rows. Only .EXE names and names
        // shaped like 512_03.ZIP count, so UPIT.BAT and UPGRADE.CTL are left out. The CSV rows are
        // reduced to the same five fields, with defused cells restored, and sorted so the two
        // lists compare line for line.
        QStringList got;
        const QList<QStringList> matrix = readCsv(out + "/fleet-matrix.csv");
        QVERIFY(matrix.size() > 1);
        // The matrix header, fixed in this order; the column indexes used below rely on it.
        QCOMPARE(matrix.first(), (QStringList{"schema", "kind", "site", "description", "update", "result_id", "result",
                                              "installed", "finish_time_utc", "rows", "result_text"}));
        // Columns 0, 2, 4, 5 and 9 are schema, site, update, result_id and rows. The update is
        // upper-cased as in the SQL, so dos2's "512_03.zip" compares as "512_03.ZIP".
        for (const QStringList& row : matrix.mid(1))
            got << QStringList{row[0], undefused(row[2]), row[4].toUpper(), undefused(row[5]), row[9]}.join('|');
        got.sort();
        QCOMPARE(got, expected.split('\n'));

        // The real runs, in words, with the folder list's description.
        auto cellOf = [&](const QString& site, const QString& update) {
            for (const QStringList& row : matrix)
                if (row[2] == site && row[4] == update)
                    return row;
            return QStringList();
        };
        // mid(3, 5) gives description, update, result_id, result and installed. The description
        // keeps its markup and quotes as plain text.
        QCOMPARE(cellOf("/kelta32/alpha", "20240116 001 Next.EXE").mid(3, 5),
                 (QStringList{"Alpha <i>east</i> clinic", "20240116 001 Next.EXE", "0", "Successful", "yes"}));
        QCOMPARE(cellOf("/kelta32/beta", "20240115 001 Base.EXE").mid(3, 5),
                 (QStringList{"Beta & \"Sons\"", "20240115 001 Base.EXE", "9", "Fatal Error", "no"}));
        // gen-003 logged -1 and then 0 for update 1. The newest row wins, at 2026-11-01 00:03:00,
        // and rows counts both.
        QCOMPARE(cellOf("/kelta32/gen-003", "20231101 001 Gen 1.EXE").mid(5, 5),
                 (QStringList{"0", "Successful", "yes", "2026-11-01 00:03:00", "2"}));
        // Column 1 is the kind. dos2's lower-case file name is found under the upper-case update
        // name.
        QCOMPARE(cellOf("/keltados/dos2", "512_03.ZIP").at(1), "DOS archive");
        QVERIFY(cellOf("/keltados/dos2", "UPIT.BAT").isEmpty()); // a control file is no update

        // Formula starts get an apostrophe; the raw file never starts a cell with one.
        const QByteArray raw = readAll(out + "/fleet-matrix.csv");
        QVERIFY(raw.contains("\"'=HYPERLINK(\"\"http://example.invalid\"\",\"\"x\"\")\""));
        QVERIFY(raw.contains("\"'-1\""));
        QVERIFY(raw.contains("\"'@SUM(1+1)\""));
        QVERIFY(!QRegularExpression("(^|,)\"[=+\\-@]").match(QString::fromUtf8(raw)).hasMatch());

        // Behind: the newest update anyone installed is alpha's Next.
        QMap<QString, QString> behind;
        for (const QStringList& row : readCsv(out + "/fleet-behind.csv").mid(1))
            behind.insert(undefused(row[2]), row[4] + "|" + row[5] + "|" + row[6]);
        // beta installed nothing because its Base failed, so its last update is empty and all 27
        // updates count: 25 generated plus Base and Next. The formula site, which has only a -1
        // row, is the same.
        QCOMPARE(behind.value("/kelta32/beta"), "|20240116 001 Next.EXE|27");
        QCOMPARE(behind.value("/kelta32/gen-001"), "20231102 001 Gen 2.EXE|20240116 001 Next.EXE|25");
        QCOMPARE(behind.value("/kelta32/gen-024"), "20231125 001 Gen 25.EXE|20240116 001 Next.EXE|2");
        QCOMPARE(behind.value(formulaSite), "|20240116 001 Next.EXE|27");
        // alpha has the newest update and dos1 the newest archive, so neither is behind. dos2
        // lacks only 513_00.ZIP.
        QVERIFY(!behind.contains("/kelta32/alpha"));
        QVERIFY(!behind.contains("/keltados/dos1"));
        QCOMPARE(behind.value("/keltados/dos2"), "512_03.ZIP|513_00.ZIP|1");

        // Failures: every row not 0 to 8, control files included, newest first.
        const QList<QStringList> failures = readCsv(out + "/fleet-failures.csv");
        QCOMPARE(QString::number(failures.size() - 1),
                 sql("SELECT count(*) FROM (SELECT result_id FROM kelta32.log UNION ALL SELECT result_id FROM "
                     "keltados.log) x WHERE result_id !~ '^[0-8]$'"));
        // The first data row is beta's real failure. Column 5 holds the file's path on the
        // workstation, and column 8 holds the text exactly as logged.
        QCOMPARE(failures[1].mid(1, 3), (QStringList{"kelta32", "/kelta32/beta", "Beta & \"Sons\""}));
        QCOMPARE(failures[1].mid(4), (QStringList{"20240115 001 Base.EXE",
                                                  dir_.filePath("ws-beta") + "/program/updates/20240115 001 Base.EXE",
                                                  "9", "Fatal Error", evilText}));
        bool controlFile = false;
        // UPIT.BAT's failed row must be listed here, although the matrix leaves control files out.
        for (const QStringList& row : failures)
            controlFile |= row[4] == "UPIT.BAT" && row[8] == "control file failed";
        QVERIFY(controlFile);

        // Outcomes per day: the updates' rows, day by day.
        qint64 installed = 0, failedRows = 0;
        // Column 1 counts rows with results 0 to 8 and column 2 counts the others. Summed over all
        // days, they must equal the SQL counts of .EXE and .ZIP rows of both schemas, in any
        // letter case.
        for (const QStringList& row : readCsv(out + "/fleet-outcomes-per-day.csv").mid(1)) {
            installed += row[1].toLongLong();
            failedRows += row[2].toLongLong();
        }
        QCOMPARE(QString::number(installed) + "|" + QString::number(failedRows),
                 sql("SELECT count(*) FILTER (WHERE result_id ~ '^[0-8]$') || '|' || "
                     "count(*) FILTER (WHERE result_id !~ '^[0-8]$') FROM (SELECT * FROM kelta32.log UNION ALL "
                     "SELECT * FROM keltados.log) x WHERE file_name ILIKE '%.EXE' OR file_name ILIKE '%.ZIP'"));
    }

    // The page in a browser: a #fragment filters the rows by their text;
    // texts with markup stay text; only the page's own script runs.
    void pageInChromium_data()
    {
        // The fragment goes after '#' in the page URL. needle is text that every shown row must
        // contain, ignoring case. "%3Cscript%3Ealert" is the percent-encoded form of
        // "<script>alert".
        QTest::addColumn<QString>("fragment");
        QTest::addColumn<QString>("needle"); // what every shown row holds
        QTest::addRow("failed site") << "beta"
                                     << "beta";
        QTest::addRow("markup as text") << "%3Cscript%3Ealert"
                                        << "<script>alert";
        QTest::addRow("a result in words") << "Fatal%20Error"
                                           << "fatal error";
    }

    // The first row makes the report once into dir_/page; later rows and screenshot reuse it.
    void pageInChromium()
    {
        QFETCH(QString, fragment);
        QFETCH(QString, needle);
        const QString out = dir_.filePath("page");
        if (!QFile::exists(out + "/fleet-report.html")) {
            const Run r = report({"--conninfo", conninfo(), "--root-cert", pg_.caFile(), "--out", out});
            QVERIFY2(r.status == 0, qPrintable(r.err + r.out));
        }
        const QString html = QString::fromUtf8(readAll(out + "/fleet-report.html"));
        // The policy's default-src 'none' allows no source unless granted, styles are allowed by
        // hash, and the page links nothing over http, so it works when opened from a file.
        QVERIFY(html.contains("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; "
                              "style-src 'sha256-"));
        QVERIFY(!html.contains("src=\"http") && !html.contains("href=\"http"));

        const QString dom = dumpDom(out + "/fleet-report.html", fragment);
        QVERIFY2(dom.contains("</html>"), "chromium gave no DOM");
        // The script ran (its hash matches the policy) and took the fragment.
        QVERIFY2(QRegularExpression("<input id=\"filter\"[^>]*>").match(dom).hasMatch(), qPrintable(dom.left(500)));
        QVERIFY2(QRegularExpression("id=\"filter-count\"[^>]*>\\d+ of \\d+ rows match<").match(dom).hasMatch(),
                 qPrintable(dom.left(4000)));
        const QList<Tr> rows = filterableRows(dom);
        // The report holds more than 60 filterable rows. Each row must be hidden exactly when its
        // text lacks the needle, and at least one row must show.
        QVERIFY(rows.size() > 60);
        int shown = 0;
        for (const Tr& row : rows) {
            const bool matches = rowText(row.body).contains(needle, Qt::CaseInsensitive);
            QVERIFY2(row.hidden != matches, qPrintable(rowText(row.body)));
            shown += matches ? 1 : 0;
        }
        QVERIFY(shown > 0);
        // No element from the log's texts: one script (the page's own), no
        // <b id="evil">, no <img>; the texts show as text.
        QCOMPARE(dom.count("<script"), 1);
        QVERIFY(!dom.contains("<b id=\"evil\""));
        QVERIFY(!dom.contains("<img"));
        QVERIFY(!dom.contains("<i>east"));
        // The log's texts appear only entity-escaped, the way the DOM serialises text nodes.
        QVERIFY(dom.contains("&lt;b id=\"evil\"&gt;Disk &amp; \"full\"&lt;/b&gt; =SUM(A1)"));
        QVERIFY(dom.contains("/kelta32/&lt;script&gt;alert(1)&lt;/script&gt;"));

        // Under the beta filter, the matrix's beta row must contain a cell of class "cell fail"
        // reading Fatal Error, reached past any earlier cells. In the failures table exactly one
        // visible row shows Fatal Error, because the other failing sites' rows are hidden.
        if (fragment == "beta") {
            // The failed site shows as failed in the matrix, and in the failures.
            QVERIFY2(QRegularExpression("<tr><th class=\"site\" scope=\"row\"><span class=\"name\">/kelta32/beta</span>"
                                        "<span class=\"desc\">Beta &amp; \"Sons\"</span></th>(<td[^>]*>.*?</td>)*?"
                                        "<td class=\"cell fail\"[^>]*><span class=\"w\">Fatal Error</span>")
                         .match(dom)
                         .hasMatch(),
                     "the failed site's row does not show it failed");
            int failureRows = 0;
            for (const Tr& row : rows)
                failureRows += !row.hidden && row.body.contains("<td class=\"fail\">Fatal Error</td>") ? 1 : 0;
            QCOMPARE(failureRows, 1);
        }
    }

    // Uses the page that pageInChromium made, so it must run after that slot; QTest runs slots in
    // declaration order. The file must start with the PNG signature and be larger than 20000
    // bytes.
    void screenshot()
    {
        const QString out = dir_.filePath("page");
        QVERIFY(QFile::exists(out + "/fleet-report.html"));
        const QString png = dir_.filePath("report.png");
        QProcess p;
        p.start(chromium_, {"--headless", "--no-sandbox", "--disable-gpu", "--no-first-run", "--hide-scrollbars",
                            "--user-data-dir=" + dir_.filePath("chromium-profile"), "--window-size=1400,1800",
                            "--screenshot=" + png, QUrl::fromLocalFile(out + "/fleet-report.html").toString()});
        QVERIFY(p.waitForFinished(120000));
        const QByteArray bytes = readAll(png);
        QVERIFY2(bytes.startsWith("\x89PNG"), "no screenshot");
        QVERIFY(bytes.size() > 20000);
    }

    // A period: only its rows count; a period without rows is an empty
    // report that says so, not an error.
    void periods()
    {
        const QString out = dir_.filePath("period");
        // --until is inclusive: the SQL counts rows before 2026-11-06, so all of 2026-11-05 is in
        // the period. Only kelta32 is read, so the keltados rows of 2026-11-05 do not count.
        Run r = report({"--conninfo", conninfo(), "--root-cert", pg_.caFile(), "--schema", "kelta32", "--since",
                        "2026-11-03", "--until", "2026-11-05", "--out", out});
        QVERIFY2(r.status == 0, qPrintable(r.err + r.out));
        QStringList days;
        for (const QStringList& row : readCsv(out + "/fleet-outcomes-per-day.csv").mid(1))
            days << row.join('|');
        QCOMPARE(days.join(' '),
                 sql("SELECT string_agg(d || '|' || i || '|' || f, ' ' ORDER BY d) FROM (SELECT "
                     "to_char(finish_time AT TIME ZONE 'UTC', 'YYYY-MM-DD') d, count(*) FILTER (WHERE result_id ~ "
                     "'^[0-8]$') i, count(*) FILTER (WHERE result_id !~ '^[0-8]$') f FROM kelta32.log WHERE "
                     "finish_time >= '2026-11-03 00:00+00' AND finish_time < '2026-11-06 00:00+00' GROUP BY 1) x"));
        QVERIFY(readAll(out + "/fleet-report.html").contains("Period: 2026-11-03 to 2026-11-05 (UTC)"));

        const QString empty = dir_.filePath("empty");
        // A period without rows still exits 0. Standard output and the page both say so, and each
        // of the four CSV files holds only its header row.
        r = report({"--conninfo", conninfo(), "--root-cert", pg_.caFile(), "--since", "1999-01-01", "--until",
                    "1999-12-31", "--out", empty});
        QVERIFY2(r.status == 0, qPrintable(r.err + r.out));
        QVERIFY(r.out.contains("holds no rows for this period"));
        QVERIFY(readAll(empty + "/fleet-report.html").contains("holds no rows for this period"));
        for (const char* csv :
             {"fleet-matrix.csv", "fleet-behind.csv", "fleet-failures.csv", "fleet-outcomes-per-day.csv"})
            QCOMPARE(readCsv(empty + "/" + csv).size(), 1);
    }

    // Rows give the arguments, the password, the exit status and a fragment of the error. Status 1
    // comes from failures while connecting or reading, such as a missing LOG table. Status 2 comes
    // from refused input, such as sslmode=require, a date like 2026-02-30, or no --out.
    void badInput_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        const QString ca = pg_.caFile();
        const QString other = dir_.filePath("other-ca.pem");
        // The other CA is made only when it does not exist yet, and it is kept in dir_.
        QVERIFY(QFile::exists(other) || pg_.makeOtherCa(other));
        // No server listens on port 1, so the connection fails.
        QTest::addRow("no connection") << QStringList{"--conninfo",
                                                      "host=db.localhost hostaddr=127.0.0.1 port=1 "
                                                      "dbname=tarnweld user=fleet_reader",
                                                      "--root-cert", ca}
                                       << readerPassword << 1 << "cannot connect to the operations database";
        QTest::addRow("untrusted certificate") << QStringList{"--conninfo", conninfo(), "--root-cert", other}
                                               << readerPassword << 1 << "certificate verify failed";
        QTest::addRow("name not in certificate")
            << QStringList{"--conninfo", conninfo().replace("host=db.localhost", "host=127.0.0.1"), "--root-cert", ca}
            << readerPassword << 1 << "does not match host name";
        QTest::addRow("weaker sslmode") << QStringList{"--conninfo", conninfo() + " sslmode=require", "--root-cert", ca}
                                        << readerPassword << 2 << "sslmode=require is not allowed";
        // Connects over a Unix socket in the server's folder; the report refuses a connection
        // without TLS.
        QTest::addRow("no TLS over a socket") << QStringList{"--host",      pg_.folder + "/sock",
                                                             "--port",      QString::number(pg_.port),
                                                             "--dbname",    "tarnweld",
                                                             "--user",      "fleet_reader",
                                                             "--root-cert", ca}
                                              << readerPassword << 1 << "not encrypted";
        QTest::addRow("wrong password") << QStringList{"--conninfo", conninfo(), "--root-cert", ca} << "nope" << 1
                                        << "password authentication failed";
        QTest::addRow("schema without LOG")
            << QStringList{"--conninfo", conninfo(), "--root-cert", ca, "--schema", "nolog"} << readerPassword << 1
            << "the schema \"nolog\" has no LOG table";
        QTest::addRow("no such schema") << QStringList{"--conninfo", conninfo(), "--root-cert",
                                                       ca,           "--schema", "nosuch"}
                                        << readerPassword << 1 << "the database has no schema \"nosuch\"";
        QTest::addRow("role without rights")
            << QStringList{"--conninfo", conninfo("fleet_nobody"), "--root-cert", ca} << readerPassword << 1
            << "the role \"fleet_nobody\" may not read the schema \"kelta32\"";
        QTest::addRow("bad date") << QStringList{"--conninfo", conninfo(), "--since", "2026-02-30"} << readerPassword
                                  << 2 << "--since takes a date YYYY-MM-DD";
        QTest::addRow("no output folder")
            << QStringList{"--conninfo", conninfo()} << readerPassword << 2 << "--out FOLDER is needed";
    }

    void badInput()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, password);
        QFETCH(int, status);
        QFETCH(QString, message);
        // The output folder is removed first, so a page left by an earlier row cannot pass the
        // final check. Every error must start with "marlowen-admin report: " on standard error,
        // and no page may be written.
        const QString out = dir_.filePath("bad");
        QDir(out).removeRecursively();
        // The "no output folder" row must run without --out; every other row gets one.
        if (QTest::currentDataTag() != QByteArray("no output folder"))
            args << "--out" << out;
        const Run r = report(args, password);
        QVERIFY2(r.status == status, qPrintable(QString::number(r.status) + ": " + r.err + r.out));
        QVERIFY2(r.err.startsWith("marlowen-admin report: ") && r.err.contains(message), qPrintable(r.err));
        QVERIFY(!QFile::exists(out + "/fleet-report.html"));
    }

    // The upgrade of a database made before the report: the index and the
    // read-only role, run twice; the role reads and does nothing else.
    void upgradeScript()
    {
        // The legacy schema stands for a database made before the report. It has ftp_folder_list,
        // queries and log with one row, no index, and nothing granted to marlowen_report. The
        // report first fails with status 1; then the upgrade script is applied twice.
        const QString script = dir_.filePath("upgrade-report.sql");
        QVERIFY(QFile::copy(MARLOWEN_SOURCE_DIR "/db/upgrade-report.sql", script));
        ::chmod(QFile::encodeName(script).constData(), 0644);
        QVERIFY(pg_.psql({"-c", "CREATE SCHEMA legacy", "-c", "SET search_path TO legacy", "-c",
                          "CREATE TABLE ftp_folder_list (ftp_folder_id integer PRIMARY KEY, folder_name text, "
                          "description text); CREATE TABLE queries (query_name text, query_text text); "
                          "CREATE TABLE log (log_id bigserial PRIMARY KEY, start_time timestamptz, finish_time "
                          "timestamptz, ftp_folder_id text, ftp_folder_name text, result_id text, file_name text, "
                          "result_text text); INSERT INTO log (finish_time, ftp_folder_name, result_id, file_name) "
                          "VALUES (now(), '/kelta32/old', '0', 'C:\\u\\20200101 001 Old.EXE')"},
                         "tarnweld", nullptr));
        const QString out = dir_.filePath("legacy");
        Run r = report({"--conninfo", conninfo(), "--root-cert", pg_.caFile(), "--schema", "legacy", "--out", out});
        QCOMPARE(r.status, 1);
        // Both runs must succeed, so each statement of the script has to cope with what the first
        // run already made.
        for (int i = 0; i < 2; ++i)
            QVERIFY2(pg_.psql({"-c", "SET search_path TO legacy", "-f", script}, "tarnweld", nullptr),
                     qPrintable(pg_.error));
        QCOMPARE(sql("SELECT indexdef FROM pg_indexes WHERE schemaname = 'legacy' AND indexname = 'log_finish_time'"),
                 "CREATE INDEX log_finish_time ON legacy.log USING btree (finish_time)");
        r = report({"--conninfo", conninfo(), "--root-cert", pg_.caFile(), "--schema", "legacy", "--out", out});
        QVERIFY2(r.status == 0, qPrintable(r.err));
        // The single legacy row gives the only data row, so row 1 holds Old.EXE. value(1) gives an
        // empty list when the matrix has no data row.
        QVERIFY(readCsv(out + "/fleet-matrix.csv").value(1).contains("20200101 001 Old.EXE"));
        // Read only: the report's role inserts nothing, reads no queries; the
        // workstations' role still cannot read the log back.
        QCOMPARE(
            sql("SELECT has_table_privilege('marlowen_report', 'legacy.log', 'SELECT')::text || '|' || "
                "has_table_privilege('marlowen_report', 'legacy.log', 'INSERT,UPDATE,DELETE,TRUNCATE')::text || '|' || "
                "has_table_privilege('marlowen_report', 'kelta32.queries', 'SELECT')::text || '|' || "
                "has_table_privilege('" +
                pg_.appUser + "', 'kelta32.log', 'SELECT')::text"),
            "true|false|false|false");
    }
};

QTEST_GUILESS_MAIN(TestFleetReport)
#include "tst_fleetreport.moc"

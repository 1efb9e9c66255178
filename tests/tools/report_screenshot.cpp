// A picture of the fleet report for reviewers (scripts/screenshots): a
// throwaway PostgreSQL operations log on loopback filled with sample sites,
// the report made by marlowen-admin, rendered by headless chromium.
//
//   marlowen-report-screenshot OUTPUT-FOLDER

#include "PgServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <cstdio>

namespace {

// Writes the reason to standard error after the program's name and gives 1, which main returns as
// its exit status.
int fail(const QString& why)
{
    std::fprintf(stderr, "marlowen-report-screenshot: %s\n", qPrintable(why));
    return 1;
}

// Thirty sites; most keep up, a few fall behind or fail with a text.
const char* const sampleRows = R"sql(
INSERT INTO kelta32.ftp_folder_list
SELECT 100 + k, upper(name), descr
FROM (VALUES (1, 'northfield', 'Northfield Family Practice'), (2, 'riverside', 'Riverside Clinic'),
             (3, 'oakhill', 'Oak Hill Medical Group'), (4, 'bayview', 'Bayview Therapy <Suite 4>'),
             (5, 'lakeshore', 'Lakeshore Pediatrics'), (6, 'summit', 'Summit Orthopedics'),
             (7, 'meadow', 'Meadow Lane Surgery'), (8, 'harbor', 'Harbor Dental & Vision')) v(k, name, descr);
INSERT INTO kelta32.log (finish_time, ftp_folder_id, ftp_folder_name, result_id, file_name, result_text)
SELECT timestamptz '2026-11-20 08:00+00' + (u - 1) * interval '18 hours' + (k * 37 % 300) * interval '1 minute',
       CASE WHEN k <= 8 THEN (100 + k)::text ELSE '' END,
       '/kelta32/' || CASE k WHEN 1 THEN 'northfield' WHEN 2 THEN 'riverside' WHEN 3 THEN 'oakhill'
                              WHEN 4 THEN 'bayview' WHEN 5 THEN 'lakeshore' WHEN 6 THEN 'summit'
                              WHEN 7 THEN 'meadow' WHEN 8 THEN 'harbor' ELSE 'site-' || lpad(k::text, 3, '0') END,
       CASE WHEN u = k % 9 + 16 AND k % 4 = 0 THEN '9' WHEN u = k % 9 + 16 AND k % 4 = 2 THEN '-1'
            WHEN u % 7 = 3 AND k % 5 = 1 THEN '6' WHEN u % 11 = 5 THEN '1' ELSE '0' END,
       'C:\Kelta\Marlowen\updates\' || to_char(date '2026-06-01' + u * 6, 'YYYYMMDD') || ' 001 '
         || (ARRAY['Claims', 'Scheduling', 'Billing', 'Reports', 'Security'])[u % 5 + 1] || ' fix.EXE',
       CASE WHEN u = k % 9 + 16 AND k % 4 = 0 THEN 'Setup could not replace KELTA.DLL: <file in use>'
            WHEN u = k % 9 + 16 AND k % 4 = 2 THEN '' ELSE 'Installed' END
FROM generate_series(1, 30) k, generate_series(1, 24) u
WHERE u <= CASE WHEN k % 4 IN (0, 2) THEN k % 9 + 16 ELSE 24 - k % 3 END;
INSERT INTO keltados.log (finish_time, ftp_folder_name, result_id, file_name, result_text)
SELECT timestamptz '2026-11-24 09:00+00' + v * interval '4 days' + k * interval '7 hours', '/keltados/dos-' || k, '0',
       'C:\KDOS\updates\' || (ARRAY['511_00.ZIP', '512_00.ZIP', '512_01.ZIP'])[v],
       'Update file successfully downloaded'
FROM generate_series(1, 6) k, generate_series(1, 3) v
WHERE v <= 1 + k % 3;
)sql";

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Exactly one argument, the output folder, is accepted.
    if (argc != 2)
        return fail(QStringLiteral("usage: marlowen-report-screenshot OUTPUT-FOLDER"));
    // The folder is made absolute and created with any missing parents.
    const QString out = QDir(QString::fromLocal8Bit(argv[1])).absolutePath();
    QDir().mkpath(out);
    // chromium is looked up on PATH before the database is started, so a missing browser fails
    // before any server work.
    const QString chromium = QStandardPaths::findExecutable(QStringLiteral("chromium"));
    if (chromium.isEmpty())
        return fail(QStringLiteral("chromium is not installed"));
    fixtures::PgServer pg;
    // On failure pg.error holds the reason, which fail prints.
    if (!pg.start(QStringLiteral("*.localhost"), QStringLiteral(MARLOWEN_SOURCE_DIR "/db/remote-schema.sql")))
        return fail(pg.error);
    const QString password = QStringLiteral("screenshot-pw");
    // The sample rows are only inserted if the role was created, since || stops at the first
    // failure. In those rows a site whose k % 4 is 0 or 2 stops at run k % 9 + 16, and that last
    // run fails: site 4 stops at run 20 with result 9 and the KELTA.DLL text, site 2 at run 18
    // with result -1 and no text. The other sites run to 24 - k % 3. Dos site k gets 1 + k % 3
    // files.
    if (!pg.admin(QStringLiteral("CREATE ROLE support LOGIN PASSWORD '%1' IN ROLE marlowen_report").arg(password)) ||
        !pg.admin(QString::fromUtf8(sampleRows)))
        return fail(pg.error);

    // The report is written inside pg.folder.
    const QString reportFolder = pg.folder + QStringLiteral("/report");
    QProcess report;
    // PGPASSWORD in the child's environment gives libpq the role's password, so none appears on
    // the command line.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("PGPASSWORD"), password);
    report.setProcessEnvironment(env);
    // ForwardedChannels passes the report's output straight to this program's standard output and
    // error.
    report.setProcessChannelMode(QProcess::ForwardedChannels);
    report.start(QStringLiteral(MARLOWEN_ADMIN_EXE),
                 {QStringLiteral("report"), QStringLiteral("--host"), QStringLiteral("db.localhost"),
                  QStringLiteral("--conninfo"), QStringLiteral("hostaddr=127.0.0.1"), QStringLiteral("--port"),
                  QString::number(pg.port), QStringLiteral("--dbname"), QStringLiteral("tarnweld"),
                  QStringLiteral("--user"), QStringLiteral("support"), QStringLiteral("--root-cert"), pg.caFile(),
                  QStringLiteral("--out"), reportFolder});
    // Two minutes at most; a timeout or a non-zero exit code ends the tool with status 1.
    if (!report.waitForFinished(120000) || report.exitCode() != 0)
        return fail(QStringLiteral("marlowen-admin report failed"));

    const QString page = QUrl::fromLocalFile(reportFolder + QStringLiteral("/fleet-report.html")).toString();
    // Each entry pairs the picture's file name with the URL to load; the second loads the same
    // page with the #bayview fragment.
    const QStringList shots[] = {
        {QStringLiteral("fleet-report.png"), page},
        {QStringLiteral("fleet-report-filtered.png"), page + QStringLiteral("#bayview")},
    };
    for (const QStringList& shot : shots) {
        QProcess browser;
        // --user-data-dir keeps chromium's profile inside pg.folder, --window-size fixes the
        // picture at 1400 by 2000 pixels, and --screenshot names the output file.
        browser.start(chromium,
                      {QStringLiteral("--headless"), QStringLiteral("--no-sandbox"), QStringLiteral("--disable-gpu"),
                       QStringLiteral("--no-first-run"), QStringLiteral("--hide-scrollbars"),
                       QStringLiteral("--user-data-dir=") + pg.folder + QStringLiteral("/chromium"),
                       QStringLiteral("--window-size=1400,2000"),
                       QStringLiteral("--screenshot=") + out + QLatin1Char('/') + shot.at(0), shot.at(1)});
        if (!browser.waitForFinished(120000) || browser.exitCode() != 0)
            return fail(QStringLiteral("chromium failed on ") + shot.at(1));
        // Each finished picture's path is printed on its own line.
        std::printf("%s\n", qPrintable(out + QLatin1Char('/') + shot.at(0)));
    }
    return 0;
}

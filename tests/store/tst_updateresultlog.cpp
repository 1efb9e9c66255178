// Recording update results: the local history row and the remote LOG row,
// against the real local store and a real PostgreSQL server over TLS.

#include "ActivityLog.h"
#include "Dm.h"
#include "PgServer.h"
#include "ProcessStart.h"
#include "QentQuery.h"
#include "Settings.h"
#include "TestSupport.h"
#include "UpdateResultLog.h"

#include <QSqlDatabase>
#include <QTest>

// Fixture for recording update results. initTestCase runs once to start the shared server and lay
// out the program folder. init runs before each test and resets settings, local files and remote
// rows, then builds a fresh Tdm. cleanup destroys that Tdm after each test.
class TestUpdateResultLog : public QObject {
    Q_OBJECT

private:
    // One server serves every test; each test reads back only kelta32.log, which init empties.
    fixtures::PgServer pg;
    QTemporaryDir programDir;
    QTemporaryDir configDir;
    QString folder;
    // Recreated for each test in init; its address becomes QueryOwner, so it must live until
    // cleanup resets it.
    std::unique_ptr<Tdm> d;
    // Collects every text passed to the callback from recordStatus, cleared in init so each test
    // sees only its own calls.
    QStringList statusTexts;

    static void writeFile(const QString& path, const QByteArray& bytes)
    {
        QFile f(path);
        // On failure QVERIFY returns from this helper only, so the calling test goes on and fails
        // at its later comparisons.
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // Reads TARNWELD.LOG, drops the time stamp at the start of each CRLF line and joins the lines
    // with single spaces, so a message written over several lines matches as one phrase; a missing
    // file gives an empty string.
    QString logText() const
    {
        QFile f(folder + "TARNWELD.LOG");
        if (!f.open(QIODevice::ReadOnly))
            return {};
        // Matches a leading stamp of two space-free words followed by AM: or PM: and a space.
        static const QRegularExpression stamp("^\\S+ \\S+ [AP]M: ");
        QStringList lines;
        for (QString line : QString::fromUtf8(f.readAll()).split("\r\n"))
            lines << line.remove(stamp);
        return lines.join(' ').simplified();
    }

    // Returns each kelta32.log row as pipe-separated columns, oldest first; the UTC time zone
    // makes the to_char times match the UTC times set in record.
    QStringList remoteRows()
    {
        QString out;
        pg.admin("SET TimeZone TO 'UTC'; SELECT ftp_folder_id, ftp_folder_name, result_id, file_name, "
                 "intermediary_ub92, submitter_id_ub92, submitter_ein_ub92, intermediary_1500, submitter_id_1500, "
                 "submitter_ein_1500, submitter_name_ub92, submitter_name_1500, is_allowed_ub92, is_allowed_1500, "
                 "result_text, to_char(start_time, 'YYYY-MM-DD HH24:MI:SS'), "
                 "to_char(finish_time, 'YYYY-MM-DD HH24:MI:SS') FROM kelta32.log ORDER BY log_id",
                 pg.database, &out);
        // Splitting empty output would give one empty string, so no rows yields an empty list
        // instead.
        return out.isEmpty() ? QStringList() : out.split('\n');
    }

    // Baseline record whose names map codes as "code=name"; it finishes 2 minutes 30 seconds after
    // it starts.
    UpdateResultRecord record(const QString& code)
    {
        UpdateResultRecord r;
        r.InstallerPath = folder + "updates/20240105 001 Fix.EXE";
        r.ResultCodeText = code;
        r.UpdateResultNames = QStringList{"0=Successful", "1=Update Not Applicable", "6=Non-Fatal Error",
                                          "9=Fatal Error", "-1=Failed To Install"};
        r.StartTime = QDateTime(QDate(2024, 1, 5), QTime(10, 0, 0), Qt::UTC);
        r.FinishTime = QDateTime(QDate(2024, 1, 5), QTime(10, 2, 30), Qt::UTC);
        r.RemoteFolder = "/kelta32/clinic7";
        r.SequenceWord = "update";
        r.FolderName = "clinic7";
        return r;
    }

    // Points the program's database settings at the shared server's port and database with the
    // application user; every test that logs remotely calls this first.
    void useServer() const
    {
        Settings.DatabaseDomain = "localhost";
        Settings.Database = QStringLiteral("\\\\127.0.0.1:%1\\database\\%2\\kelta32").arg(pg.port).arg(pg.database);
        Settings.DatabaseUser = pg.appUser;
        Settings.DatabasePassword = pg.appPassword;
    }

    // The callback captures this, so it may only be used while the fixture exists.
    std::function<void(const QString&)> recordStatus()
    {
        return [this](const QString& text) { statusTexts << text; };
    }

private slots:
    void initTestCase()
    {
        // Skips the test, or fails it when CI=true, so the server-backed tests never pass
        // silently.
        if (!fixtures::PgServer::available())
            MARLOWEN_SKIP_OR_FAIL("PostgreSQL server binaries are not installed");
        if (!QSqlDatabase::isDriverAvailable("QPSQL"))
            MARLOWEN_SKIP_OR_FAIL("the Qt PostgreSQL driver (libqt6sql6-psql) is not installed");
        QVERIFY2(pg.startShared("update_result_log", MARLOWEN_SOURCE_DIR "/db/remote-schema.sql"), qPrintable(pg.error));
        // Folder id 42 is stored as CLINIC7 while record uses clinic7; the first test expects 42
        // in the remote row.
        QVERIFY2(pg.admin("INSERT INTO kelta32.ftp_folder_list (ftp_folder_id, folder_name) VALUES (42, 'CLINIC7')"),
                 qPrintable(pg.error));
        QVERIFY(programDir.isValid() && configDir.isValid());
        // Canonical path with a trailing slash, because file names are appended to folder
        // directly.
        folder = QDir(programDir.path()).canonicalPath() + '/';
        ProgramFolder = folder;
        QDir::setCurrent(folder);
        // Keeps the program's configuration inside the temporary directory.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configDir.path()));
        // Places the server's CA file in the program folder under the name qyvclcert.pem.
        QVERIFY(QFile::copy(pg.caFile(), folder + "qyvclcert.pem"));
        writeFile(folder + "DEFAULTS.INI", "[Database]\r\nDatabaseServer=BUILTINSRV\r\nDatabaseDomain=localhost\r\n"
                                           "DatabaseForceIPAddress=127.0.0.1\r\n");
        QDir().mkpath(folder + "updates");
    }

    void init()
    {
        // Fresh settings per test, so values set by an earlier test do not carry over.
        Settings = ProgramSettings();
        Settings.WaitForDatabaseSeconds = 0;
        CommandLineParams = {"App=kelta32", "Dir=clinic7"};
        ClientLibraryMajorVersion = [] { return 15; };
        // Removes the log, settings file and history table, so the Tdm built below starts empty
        // and row counts start at zero.
        QFile::remove(folder + "TARNWELD.LOG");
        QFile::remove(folder + "TARNWELD.INI");
        QFile::remove(folder + "UPDATE_HISTORY.ADT");
        statusTexts.clear();
        pg.admin("DELETE FROM kelta32.log");
        d = std::make_unique<Tdm>();
        QCOMPARE(d->CreationError(), QString());
        // As the main window's start-up sets them.
        QueryOwner = d.get();
        QueryDatabaseName = "dbLog";
    }

    void cleanup() { d.reset(); }

    void bothRecordsWithNotesAndStatus()
    {
        useServer();
        Settings.IntermediaryUB92 = "INT-UB";
        Settings.SubmitterIdUB92 = "S-UB";
        Settings.SubmitterEinUB92 = "E-UB";
        Settings.Intermediary1500 = "INT-15";
        Settings.SubmitterId1500 = "S-15";
        Settings.SubmitterEin1500 = "E-15";
        Settings.SubmitterNameUB92 = "Clinic Seven";
        Settings.SubmitterName1500 = "Clinic 7";
        Settings.IsAllowedUB92 = true;
        const QByteArray notes = "{\\rtf1\\ansi Fixes {\\b bold} things.\\par}";
        writeFile(folder + "updates/20240105 001 Fix.rtf", notes);
        // A 200-character status: the local UPDATE_STATUS keeps 128 characters and the remote
        // result_text keeps 80, as the comparisons below check.
        const QString status(200, 'x');
        QVERIFY(WriteSetting("Update Status", "UpdateError", status));

        UpdateResultRecord r = record("6");
        r.ReleaseNotesFile = folder + "updates/20240105 001 Fix.rtf";
        LogUpdateResult(r, recordStatus());

        // The callback gets "Updating log." first, then an empty text.
        QCOMPARE(statusTexts, (QStringList{"Updating log.", ""}));
        const QString log = logText();
        QVERIFY2(log.contains("Updating local update history log Updating remote operations log"), qPrintable(log));
        QVERIFY2(!log.contains("ERROR"), qPrintable(log));

        tQentTable* t = d->TableUpdateHistory;
        t->Last();
        QCOMPARE(t->RecordCount(), 1);
        QCOMPARE(t->FieldByName("UPDATE_FILE_NAME")->AsString(), r.InstallerPath);
        QCOMPARE(t->FieldByName("UPDATE_RESULT")->AsString(), QStringLiteral("Non-Fatal Error"));
        QCOMPARE(t->FieldByName("UPDATE_RESULT_ID")->AsInteger(), 6);
        QCOMPARE(t->FieldByName("INSTALL_DATE")->AsDateTime(), r.FinishTime);
        QCOMPARE(t->FieldByName("UPDATE_STATUS")->AsString(), QString(128, 'x'));
        QCOMPARE(t->FieldByName("RELEASE_NOTES")->AsBytes(), notes);

        const QStringList rows = remoteRows();
        QCOMPARE(rows.size(), 1);
        // UB92 is allowed and 1500 is left at its default, giving t and f; the times come back as
        // the UTC values from record.
        QCOMPARE(rows[0], "42|/kelta32/clinic7|6|" + r.InstallerPath + "|INT-UB|S-UB|E-UB|INT-15|S-15|E-15|Clinic Seven|"
                          "Clinic 7|t|f|" + QString(80, 'x') + "|2024-01-05 10:00:00|2024-01-05 10:02:30");
    }

    void codeWithoutNameUnknownFolderNoStatus()
    {
        useServer();
        // Code 5 has no entry in the names list, so UPDATE_RESULT is empty. The unlisted folder
        // leaves ftp_folder_id empty, and the missing notes file stores no bytes.
        UpdateResultRecord r = record("5");
        r.FolderName = "unlisted";
        r.ReleaseNotesFile = folder + "updates/missing.rtf";
        LogUpdateResult(r, {});
        tQentTable* t = d->TableUpdateHistory;
        t->Last();
        QCOMPARE(t->FieldByName("UPDATE_RESULT")->AsString(), QString());
        QCOMPARE(t->FieldByName("UPDATE_RESULT_ID")->AsInteger(), 5);
        QCOMPARE(t->FieldByName("UPDATE_STATUS")->AsString(), QString());
        QVERIFY(t->FieldByName("RELEASE_NOTES")->AsBytes().isEmpty());
        const QStringList rows = remoteRows();
        QCOMPARE(rows.size(), 1);
        QVERIFY2(rows[0].startsWith("|/kelta32/clinic7|5|"), qPrintable(rows[0]));
        QVERIFY2(rows[0].contains("|f|f||2024"), qPrintable(rows[0])); // empty RESULT_TEXT
    }

    // A download in local mode logs download history, writes no remote row and stores a fixed
    // status text.
    void dosDownloadAndLocalMode()
    {
        useServer();
        UpdateResultRecord r = record("0");
        r.InstallerPath = folder + "updates/512_03.ZIP";
        r.SequenceWord = "download";
        r.LocalMode = true;
        LogUpdateResult(r, {});
        const QString log = logText();
        QVERIFY(log.contains("Updating local download history log"));
        QVERIFY2(!log.contains("remote"), qPrintable(log));
        QVERIFY(remoteRows().isEmpty());
        tQentTable* t = d->TableUpdateHistory;
        t->Last();
        QCOMPARE(t->FieldByName("UPDATE_STATUS")->AsString(), QStringLiteral("Update file successfully downloaded"));
    }

    void unreachableServerStillRecordsLocally()
    {
        useServer();
        // Port 1 cannot be reached; the local row must still be written and a warning logged.
        Settings.Database = "\\\\127.0.0.1:1\\database\\tarnweld\\kelta32";
        LogUpdateResult(record("0"), {});
        QCOMPARE(d->TableUpdateHistory->RecordCount(), 1);
        QVERIFY2(logText().contains("Warning: Unable to update remote operations log."), qPrintable(logText()));
    }

    void localFailureCancelsTheRowAndGoesOn()
    {
        useServer();
        // A result code that the integer column cannot take fails the local step.
        LogUpdateResult(record("not-a-number"), {});
        const QString log = logText();
        QVERIFY2(log.contains("ERROR: Exception updating local update history log"), qPrintable(log));
        // After the failed post the table is back in Browse with no row, which lets the next
        // LogUpdateResult post.
        QCOMPARE(d->TableUpdateHistory->State(), tDataSetState::Browse);
        QCOMPARE(d->TableUpdateHistory->RecordCount(), 0);
        QCOMPARE(remoteRows().size(), 1); // the remote record is independent
        // The next record posts normally.
        LogUpdateResult(record("0"), {});
        QCOMPARE(d->TableUpdateHistory->RecordCount(), 1);
    }

    void firstCharactersNeverSplitsOne()
    {
        QCOMPARE(FirstCharacters("abc", 5), QStringLiteral("abc"));
        // Two emoji are four UTF-16 units; a count of 2 keeps both whole, so the count is in code
        // points.
        QCOMPARE(FirstCharacters(QString("\U0001F600\U0001F600x"), 2), QStringLiteral("\U0001F600\U0001F600"));
    }
};

QTEST_GUILESS_MAIN(TestUpdateResultLog)
#include "tst_updateresultlog.moc"

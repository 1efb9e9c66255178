// The local store: table files on disk through the data module's life, the
// table component's cursor and editing, the derived history fields and the
// refusal of a history file that is not ours.

#include "Dm.h"
#include "ProcessStart.h"
#include "QentQuery.h"
#include "QentTable.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <memory>

namespace {

// Hidden files are listed too, so leftovers such as journals would show; TARNWELD.LOG is dropped
// so the listings compare table files only.
QStringList filesIn(const QString& folder)
{
    QStringList names = QDir(folder).entryList(QDir::Files | QDir::Hidden, QDir::Name);
    names.removeAll(QStringLiteral("TARNWELD.LOG"));
    return names;
}

// Returns declared indexes only: SQLite stores NULL in sql for the indexes it makes itself for
// UNIQUE and PRIMARY KEY constraints, so those are filtered out. An unopenable file yields an
// empty list.
QStringList sqliteIndexes(const QString& file, const QString& table)
{
    QStringList names;
    // Its own connection name keeps this read-only handle apart from any connection the store
    // holds.
    const QString conn = QStringLiteral("inspect");
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), conn);
        db.setDatabaseName(file);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
        if (db.open()) {
            QSqlQuery q(db);
            q.prepare(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'index' AND tbl_name = ? "
                                     "AND sql IS NOT NULL ORDER BY name"));
            q.addBindValue(table);
            q.exec();
            while (q.next())
                names << q.value(0).toString();
        }
    }
    // Called after the inner block ends, because Qt warns if a connection is removed while a
    // QSqlDatabase copy still refers to it.
    QSqlDatabase::removeDatabase(conn);
    return names;
}

// An unreadable file gives an empty array; otherwise the SHA-256 of the whole file proves it
// unchanged byte for byte.
QByteArray fileHash(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

} // namespace

// init gives every test function, and every data row, a new temporary folder set as program folder
// and current directory.
class LocalStoreTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> dir;
    // Canonical and ending in a slash, so file names are appended directly and paths match those
    // the store builds from ProgramFolder.
    QString folder;

    // Replacing the unique_ptr deletes the previous QTemporaryDir, removing the last test's files;
    // the edition defaults to kelta32 until a test sets CommandLineParams itself.
    void newFolder()
    {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        folder = QDir(dir->path()).canonicalPath() + QLatin1Char('/');
        ProgramFolder = folder;
        QDir::setCurrent(folder);
        CommandLineParams = {QStringLiteral("App=kelta32")};
    }

    // Only name and size are set; the test expects the table to fill ID itself.
    void appendFile(Tdm& d, const QString& name, qint64 size)
    {
        d.TableFiles->Append();
        d.TableFilesFILE_NAME->SetAsString(name);
        d.TableFilesSIZE->SetAsLargeInt(size);
        d.TableFiles->Post();
    }

private slots:
    void init() { newFolder(); }

    // A live Tdm registers itself as dm and creates three table files; after it ends, dm is null
    // and the test expects FILES and PATH deleted and only the history kept.
    void lifecycleOnDisk()
    {
        {
            Tdm d;
            QCOMPARE(d.CreationError(), QString());
            QCOMPARE(dm, &d);
            QCOMPARE(filesIn(folder), (QStringList{QStringLiteral("FILES.ADT"), QStringLiteral("PATH.ADT"),
                                                   QStringLiteral("UPDATE_HISTORY.ADT")}));
            QVERIFY(d.TableFiles->Active());
            QVERIFY(d.TablePath->Active());
            QVERIFY(d.TableUpdateHistory->Active());
        }
        QCOMPARE(dm, nullptr);
        // After a normal end only the history remains.
        QCOMPARE(filesIn(folder), QStringList{QStringLiteral("UPDATE_HISTORY.ADT")});
        QCOMPARE(sqliteIndexes(folder + QStringLiteral("UPDATE_HISTORY.ADT"), QStringLiteral("UPDATE_HISTORY")),
                 (QStringList{QStringLiteral("ID"), QStringLiteral("UPDATE_FILE_NAME")}));

        // The indexes are declared ones; PATH has none.
        Tdm d;
        // A second Tdm remakes FILES.ADT and PATH.ADT, so their indexes are checked on fresh
        // files.
        QCOMPARE(sqliteIndexes(folder + QStringLiteral("FILES.ADT"), QStringLiteral("FILES")),
                 (QStringList{QStringLiteral("DATE"), QStringLiteral("EXT"), QStringLiteral("FILE_NAME"),
                              QStringLiteral("ID"), QStringLiteral("PARENT_ID"), QStringLiteral("PATH_ID"),
                              QStringLiteral("PRIMARY"), QStringLiteral("SIZE")}));
        QCOMPARE(sqliteIndexes(folder + QStringLiteral("PATH.ADT"), QStringLiteral("PATH")), QStringList());
    }

    // Copies of FILES and PATH taken while the store is disconnected are renamed back after a
    // normal end, alongside fake companion files, as if a run had not finished; the next Tdm must
    // empty FILES, keep PATH's row and remove the companions.
    void leftoversOfAnEarlierRun()
    {
        {
            Tdm d;
            appendFile(d, QStringLiteral("old.exe"), 1);
            d.TablePath->Append();
            d.TablePathPATH_NAME->SetAsString(QStringLiteral("/kelta32/old/"));
            d.TablePath->Post();
            d.TableUpdateHistory->Append();
            d.TableUpdateHistoryUPDATE_FILE_NAME->SetAsString(QStringLiteral("kept.exe"));
            d.TableUpdateHistory->Post();
            // Simulate a run that did not end: keep copies of the scratch files.
            d.dbLocal->Disconnect();
            // Taken after Disconnect so the copy is of a closed, complete file.
            QVERIFY(QFile::copy(folder + QStringLiteral("FILES.ADT"), folder + QStringLiteral("FILES.bak")));
            QVERIFY(QFile::copy(folder + QStringLiteral("PATH.ADT"), folder + QStringLiteral("PATH.bak")));
        }
        QVERIFY(QFile::rename(folder + QStringLiteral("FILES.bak"), folder + QStringLiteral("FILES.ADT")));
        QVERIFY(QFile::rename(folder + QStringLiteral("PATH.bak"), folder + QStringLiteral("PATH.ADT")));
        for (const char* companion : {"FILES.ADM", "FILES.ADI", "FILES.ADT-journal"}) {
            QFile f(folder + QLatin1String(companion));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("left over");
        }

        Tdm d;
        QCOMPARE(d.CreationError(), QString());
        // FILES starts empty again while PATH keeps its single leftover row, as the next lines
        // check.
        QCOMPARE(d.TableFiles->RecordCount(), 0);
        QCOMPARE(d.TablePath->RecordCount(), 1);
        QCOMPARE(d.TablePathPATH_NAME->AsString(), QStringLiteral("/kelta32/old/"));
        QCOMPARE(d.TableUpdateHistory->RecordCount(), 1);
        for (const char* companion : {"FILES.ADM", "FILES.ADI", "FILES.ADT-journal"})
            QVERIFY2(!QFile::exists(folder + QLatin1String(companion)), companion);
    }

    void cursorAndEditing()
    {
        Tdm d;
        // Watches the dataset's change notice; the four appends must each raise at least one.
        QSignalSpy changed(d.TableFiles, &tQentDataSet::DataSetChanged);
        // Five GiB, beyond a 32-bit int, so AsInteger on this value throws further down.
        const qint64 big = Q_INT64_C(5) * 1024 * 1024 * 1024;
        appendFile(d, QStringLiteral("20260102 02 b.EXE"), 20);
        appendFile(d, QStringLiteral("20260101 01 a.EXE"), big);
        appendFile(d, QStringLiteral("Setup.exe"), 7);
        appendFile(d, QStringLiteral("20260101 01 a.rtf"), 3);
        QVERIFY(changed.count() >= 4);
        QCOMPARE(d.TableFiles->RecordCount(), 4);
        // IDs count up from 1, and after Post the cursor stays on the row just posted.
        QCOMPARE(d.TableFilesID->AsInteger(), 4);

        // Insertion order without an index; file-name order with FILE_NAME.
        auto walk = [&d] {
            QStringList names;
            // Leaves the cursor at Eof; later steps reposition with Locate or First.
            for (d.TableFiles->First(); !d.TableFiles->Eof(); d.TableFiles->Next())
                names << d.TableFilesFILE_NAME->AsString();
            return names;
        };
        QCOMPARE(walk(), (QStringList{QStringLiteral("20260102 02 b.EXE"), QStringLiteral("20260101 01 a.EXE"),
                                      QStringLiteral("Setup.exe"), QStringLiteral("20260101 01 a.rtf")}));
        d.TableFiles->SetIndexName(QStringLiteral("FILE_NAME"));
        // Digits sort before letters, so Setup.exe comes last under the FILE_NAME index.
        QCOMPARE(walk(), (QStringList{QStringLiteral("20260101 01 a.EXE"), QStringLiteral("20260101 01 a.rtf"),
                                      QStringLiteral("20260102 02 b.EXE"), QStringLiteral("Setup.exe")}));
        // A row posted while an index is set lands in its place.
        appendFile(d, QStringLiteral("20251231 09 z.EXE"), 1);
        // The row posted under the index sorts before the others, so First lands on it.
        d.TableFiles->First();
        QCOMPARE(d.TableFilesFILE_NAME->AsString(), QStringLiteral("20251231 09 z.EXE"));
        // An unknown index name throws EDatabaseError.
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, d.TableFiles->SetIndexName(QStringLiteral("NO_SUCH")));

        // Locate by a column, with and without case.
        QVERIFY(!d.TableFiles->Locate(QStringLiteral("FILE_NAME"), QStringLiteral("setup.EXE")));
        // Without loCaseInsensitive the differing case of Setup.exe did not match.
        QVERIFY(d.TableFiles->Locate(QStringLiteral("FILE_NAME"), QStringLiteral("setup.EXE"), loCaseInsensitive));
        QCOMPARE(d.TableFilesSIZE->AsInteger(), 7);
        // The column name is matched without regard to case as well.
        QVERIFY(
            d.TableFiles->Locate(QStringLiteral("file_name"), QStringLiteral("20260101 01 A.exe"), loCaseInsensitive));
        QCOMPARE(d.TableFilesSIZE->AsLargeInt(), big);
        // The 5 GiB size does not fit an int, so AsInteger throws while AsLargeInt and AsString
        // succeed.
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, d.TableFilesSIZE->AsInteger());
        QCOMPARE(d.TableFilesSIZE->AsString(), QString::number(big));

        // Fields only change in edit or insert mode; Cancel restores.
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, d.TableFilesSIZE->SetAsInteger(1));
        d.TableFiles->Edit();
        // Text that is not a number is refused for the integer SIZE column.
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, d.TableFilesSIZE->SetAsString(QStringLiteral("not a number")));
        d.TableFilesSIZE->SetAsString(QStringLiteral("11"));
        // Cancel drops the pending 11 and restores the stored size.
        d.TableFiles->Cancel();
        QCOMPARE(d.TableFilesSIZE->AsLargeInt(), big);
        d.TableFiles->Edit();
        d.TableFilesSIZE->SetAsString(QStringLiteral("12"));
        d.TableFiles->Post();
        // Locate with an integer finds the row whose edit to 12 was posted.
        QVERIFY(d.TableFiles->Locate(QStringLiteral("SIZE"), 12));
        QCOMPARE(d.TableFilesFILE_NAME->AsString(), QStringLiteral("20260101 01 a.EXE"));

        // Append then Cancel leaves the table as it was.
        d.TableFiles->Append();
        d.TableFilesFILE_NAME->SetAsString(QStringLiteral("dropped"));
        d.TableFiles->Cancel();
        // Five rows: the four first ones plus the one posted under the index; the cancelled append
        // left none.
        QCOMPARE(d.TableFiles->RecordCount(), 5);
        QCOMPARE(d.TableFilesFILE_NAME->AsString(), QStringLiteral("20260101 01 a.EXE"));

        // Delete moves to the next record.
        d.TableFiles->Delete();
        // In FILE_NAME order the row after the deleted one is a.rtf, where the cursor ends.
        QCOMPARE(d.TableFiles->RecordCount(), 4);
        QCOMPARE(d.TableFilesFILE_NAME->AsString(), QStringLiteral("20260101 01 a.rtf"));
        QVERIFY(!d.TableFiles->Locate(QStringLiteral("FILE_NAME"), QStringLiteral("20260101 01 a.EXE")));

        // A value longer than its column's size is stored whole; types round-trip.
        const QString longName = QString(300, QLatin1Char('x'));
        // The milliseconds check that times keep sub-second precision through the file.
        const QDateTime when(QDate(2026, 3, 4), QTime(5, 6, 7, 890));
        d.TableFiles->Append();
        d.TableFilesFILE_NAME->SetAsString(longName);
        d.TableFilesDATE->SetAsDateTime(when);
        d.TableFilesREAD_ONLY->SetAsBoolean(true);
        d.TableFilesTYPE_ID->SetAsInteger(-3);
        d.TableFiles->Post();
        // Refresh reads the rows from the file again, so the checks below see stored values.
        d.TableFiles->Refresh();
        QVERIFY(d.TableFiles->Locate(QStringLiteral("FILE_NAME"), longName));
        QCOMPARE(d.TableFilesDATE->AsDateTime(), when);
        QVERIFY(d.TableFilesREAD_ONLY->AsBoolean());
        QVERIFY(!d.TableFilesHIDDEN->AsBoolean());
        // HIDDEN was never set: it is null and reads as false.
        QVERIFY(d.TableFilesHIDDEN->IsNull());
        QCOMPARE(d.TableFilesTYPE_ID->AsInteger(), -3);
        // A true boolean reads back as the text True.
        QCOMPARE(d.TableFilesREAD_ONLY->AsString(), QStringLiteral("True"));
    }

    void historySurvivesAndShowsNewRowsAtOnce()
    {
        // The CR LF ending checks that the file's bytes are stored without any line-ending change.
        QByteArray notes = QByteArrayLiteral("{\\rtf1\\ansi Fix\\par}\r\n");
        const QString notesFile = folder + QStringLiteral("notes.rtf");
        {
            QFile f(notesFile);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(notes);
        }
        {
            Tdm d;
            d.TableUpdateHistory->SetIndexName(QStringLiteral("ID"));
            d.TableUpdateHistory->Append();
            d.TableUpdateHistoryUPDATE_FILE_NAME->SetAsString(folder + QStringLiteral("updates/20260101 01 Fix.exe"));
            d.TableUpdateHistoryUPDATE_RESULT_ID->SetAsString(QStringLiteral("5"));
            d.TableUpdateHistoryRELEASE_NOTES->LoadFromFile(notesFile);
            d.TableUpdateHistory->Post();
            QCOMPARE(d.TableUpdateHistory->RecordCount(), 1);
            // FILE_SEQ is derived from the file name at once after Post, with no reopening.
            QCOMPARE(d.TableUpdateHistoryFILE_SEQ->AsString(), QStringLiteral("01"));
        }
        // A new Tdm reads the history from disk, proving the row survived the first one's end.
        Tdm d;
        QCOMPARE(d.TableUpdateHistory->RecordCount(), 1);
        // The value written as the string 5 reads back as an integer.
        QCOMPARE(d.TableUpdateHistoryUPDATE_RESULT_ID->AsInteger(), 5);
        QCOMPARE(d.TableUpdateHistoryUPDATE_RESULT->AsString(), QString());
        QCOMPARE(d.TableUpdateHistoryRELEASE_NOTES->AsBytes(), notes);
        QCOMPARE(d.TableUpdateHistoryFILE_DESC->AsString(), QStringLiteral("Fix"));
        // Row 0 of RecordValues holds the derived FILE_DESC at that field's Index, like the stored
        // columns.
        QCOMPARE(d.TableUpdateHistory->RecordValues(0).value(d.TableUpdateHistoryFILE_DESC->Index()).toString(),
                 QStringLiteral("Fix"));
        QVERIFY(!d.TableUpdateHistoryID->Visible());
        QCOMPARE(d.TableUpdateHistoryINSTALL_DATE->DisplayLabel(), QStringLiteral("Install Date/Time"));
    }

    // The zero-delay timer only fires if DeleteAllRecords processes events while it works; the
    // check expects it to fire with some but not all of the 50 rows gone.
    void deleteAllRecordsLetsEventsRun()
    {
        Tdm d;
        const int rows = 50;
        for (int i = 0; i < rows; ++i)
            appendFile(d, QStringLiteral("f%1").arg(i), i);
        // Moving away from the first row checks that the deletion does not depend on the cursor's
        // place.
        d.TableFiles->Locate(QStringLiteral("FILE_NAME"), QStringLiteral("f10"));
        QSignalSpy changed(d.TableFiles, &tQentDataSet::DataSetChanged);
        QSignalSpy recordMoves(d.TableFiles, &tQentDataSet::RecordChanged);
        int seenDuring = -1;
        QTimer::singleShot(0, this, [&] { seenDuring = d.TableFiles->RecordCount(); });
        DeleteAllRecords(d.TableFiles);
        QCOMPARE(d.TableFiles->RecordCount(), 0);
        QVERIFY(d.TableFiles->Eof());
        // The queued event ran in the middle of the deletions.
        QVERIFY2(seenDuring > 0 && seenDuring < rows, qPrintable(QString::number(seenDuring)));
        // Views were held still: one change notice at the end, no moves.
        QCOMPARE(changed.count(), 1);
        // No RecordChanged at all: controls stay held while rows go, then one DataSetChanged
        // follows.
        QCOMPARE(recordMoves.count(), 0);
        // Nothing to do for no dataset or an empty one.
        DeleteAllRecords(nullptr);
        // Neither a null dataset nor an empty one raises another change notice.
        DeleteAllRecords(d.TableFiles);
        QCOMPARE(changed.count(), 1);
        d.TableFiles->Close();
        // Reopening shows the deletions were written to the file, not just hidden.
        d.TableFiles->Open();
        QCOMPARE(d.TableFiles->RecordCount(), 0);
    }

    // Opening disables attached controls and re-enables them before AfterOpen runs; the data
    // source then gets a single DataSetChanged.
    void openHoldsViewsStill()
    {
        Tdm d;
        QSignalSpy changed(d.DataSourceUpdateHistory, &tQentDataSource::DataSetChanged);
        QVERIFY(!d.DataSourceUpdateHistory->AutoEdit);
        QCOMPARE(d.DataSourceUpdateHistory->DataSet(), d.TableUpdateHistory);
        d.TableUpdateHistory->Close();
        changed.clear();
        bool disabledDuringOpen = false;
        // An empty BeforeOpen checks that a handler there does not disturb the sequence.
        d.TableUpdateHistory->BeforeOpen = [&](tQentDataSet*) {};
        d.TableUpdateHistory->AfterOpen = [&](tQentDataSet* ds) { disabledDuringOpen = ds->ControlsDisabled(); };
        d.TableUpdateHistory->Open();
        QVERIFY(!disabledDuringOpen); // re-enabled before AfterOpen runs
        QVERIFY(!d.TableUpdateHistory->ControlsDisabled());
        QCOMPARE(changed.count(), 1);
    }

    // Each row gives the edition, an UPDATE_FILE_NAME and the FILE_DATE, FILE_SEQ and FILE_DESC
    // the test expects; an invalid name gives all three empty.
    void derivedHistoryFields_data()
    {
        QTest::addColumn<QString>("edition");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("date");
        QTest::addColumn<QString>("seq");
        QTest::addColumn<QString>("desc");
        // The expected date uses the system locale's short form, so the rows hold under any
        // locale.
        const QString d = QLocale::system().toString(QDate(2025, 11, 30), QLocale::ShortFormat);
        const QString up = QStringLiteral("/opt/kelta/updates/");
        QTest::addRow("windows full") << "kelta32" << up + "20251130 01 Fix for claims.exe" << d << "01"
                                      << "Fix for claims";
        // Extra blanks between the parts are dropped while the two blanks inside the description
        // are kept.
        QTest::addRow("windows blanks trimmed") << "kelta32" << up + "20251130   01    Fix  two.exe" << d << "01"
                                                << "Fix  two";
        QTest::addRow("windows no description") << "kelta32" << up + "20251130 01.exe"
                                                << ""
                                                << ""
                                                << "";
        QTest::addRow("windows no blank") << "kelta32" << up + "Readme.exe"
                                          << ""
                                          << ""
                                          << "";
        QTest::addRow("windows month 13") << "kelta32" << up + "20251330 01 x.exe"
                                          << ""
                                          << ""
                                          << "";
        // A day that does not exist in its month makes the whole name invalid, as a month of 13
        // does.
        QTest::addRow("windows day 31 of november") << "kelta32"
                                                    << "20251131 01 x.exe"
                                                    << ""
                                                    << ""
                                                    << "";
        QTest::addRow("windows letters in date") << "kelta32"
                                                 << "2025A130 01 x.exe"
                                                 << ""
                                                 << ""
                                                 << "";
        QTest::addRow("windows no folder") << "kelta32"
                                           << "20251130 7 Big one.EXE" << d << "7"
                                           << "Big one";
        // The edition match is case-sensitive: the upper-case name falls back to the windows
        // rules.
        QTest::addRow("unknown edition is windows") << "KELTADOS"
                                                    << "20251130 01 a b.exe" << d << "01"
                                                    << "a b";
        // The expected values take 5.12 from the first three characters of the name and 03 from
        // its last two, and build the caption from both.
        QTest::addRow("dos caption") << "keltados" << up + "512A03.EXE"
                                     << "5.12"
                                     << "03"
                                     << "KELTA VEXO Version 5.12 Patch #03";
        QTest::addRow("dos five characters") << "keltados"
                                             << "51203.EXE"
                                             << ""
                                             << ""
                                             << "";
        QTest::addRow("dos windows name") << "keltados"
                                          << "20251130 01 Fix.exe"
                                          << ""
                                          << ""
                                          << "";
    }

    void derivedHistoryFields()
    {
        QFETCH(QString, edition);
        QFETCH(QString, name);
        QFETCH(QString, date);
        QFETCH(QString, seq);
        QFETCH(QString, desc);
        // Set before the Tdm is built, since the edition comes from CommandLineParams.
        CommandLineParams = {QStringLiteral("App=") + edition};
        Tdm d;
        d.TableUpdateHistory->Append();
        d.TableUpdateHistoryUPDATE_FILE_NAME->SetAsString(name);
        d.TableUpdateHistory->Post();
        d.TableUpdateHistory->Close();
        // Reopening makes the derived fields come from a fresh read of the stored row.
        d.TableUpdateHistory->Open();
        QCOMPARE(d.TableUpdateHistoryFILE_DATE->AsString(), date);
        QCOMPARE(d.TableUpdateHistoryFILE_SEQ->AsString(), seq);
        QCOMPARE(d.TableUpdateHistoryFILE_DESC->AsString(), desc);
    }

    // An empty kind writes content as a raw file; other makes a database with an unrelated table,
    // columns an UPDATE_HISTORY lacking columns, damaged a real history overwritten mid-file.
    void foreignOrDamagedHistoryIsLeftAlone_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QString>("kind");
        QTest::addRow("text file") << QByteArray("This is not a table.\r\n") << QString();
        QTest::addRow("empty file") << QByteArray() << QString();
        QTest::addRow("other table") << QByteArray() << QStringLiteral("other");
        QTest::addRow("missing columns") << QByteArray() << QStringLiteral("columns");
        QTest::addRow("damaged pages") << QByteArray() << QStringLiteral("damaged");
    }

    void foreignOrDamagedHistoryIsLeftAlone()
    {
        QFETCH(QByteArray, content);
        QFETCH(QString, kind);
        const QString history = folder + QStringLiteral("UPDATE_HISTORY.ADT");
        if (kind.isEmpty()) {
            QFile f(history);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(content);
        } else if (kind == QLatin1String("damaged")) {
            {
                Tdm d;
                // Sixty rows of 400 characters push the file past 8192 bytes, so the overwrite at
                // its midpoint starts past the first 4096 bytes and leaves the database header
                // intact.
                for (int i = 0; i < 60; ++i) {
                    d.TableUpdateHistory->Append();
                    d.TableUpdateHistoryUPDATE_FILE_NAME->SetAsString(QString(400, QChar(u'a' + i % 26)));
                    d.TableUpdateHistory->Post();
                }
            }
            QFile f(history);
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.size() > 8192);
            f.seek(f.size() / 2);
            f.write(QByteArray(4096, '\x5a'));
        } else {
            const QString conn = QStringLiteral("make");
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), conn);
                db.setDatabaseName(history);
                QVERIFY(db.open());
                QSqlQuery q(db);
                QVERIFY(
                    q.exec(kind == QLatin1String("other")
                               ? QStringLiteral("CREATE TABLE SOMETHING (A INTEGER)")
                               : QStringLiteral("CREATE TABLE UPDATE_HISTORY (ID INTEGER, UPDATE_FILE_NAME TEXT)")));
                QVERIFY(q.exec(QStringLiteral("INSERT INTO ") +
                               (kind == QLatin1String("other") ? QStringLiteral("SOMETHING VALUES (1)")
                                                               : QStringLiteral("UPDATE_HISTORY VALUES (1, 'x')"))));
            }
            QSqlDatabase::removeDatabase(conn);
        }
        // Hash and modification time together show that opening the refused file wrote nothing to
        // it.
        const QByteArray before = fileHash(history);
        const QDateTime modified = QFileInfo(history).lastModified();
        {
            Tdm d;
            // The error names the file in native separators; the history stays closed while FILES
            // and PATH open normally.
            QVERIFY(d.CreationError().contains(QDir::toNativeSeparators(history)));
            QVERIFY(!d.TableUpdateHistory->Active());
            // The other tables are usable all the same.
            QVERIFY(d.TableFiles->Active());
            QVERIFY(d.TablePath->Active());
        }
        QCOMPARE(fileHash(history), before);
        QCOMPARE(QFileInfo(history).lastModified(), modified);
        // No journal means no write transaction was started on the refused file.
        QVERIFY(!QFile::exists(history + QStringLiteral("-journal")));
    }
    void catalogueIsFilledInTransactions()
    {
        Tdm d;
        // Reads through its own read-only connection, so it counts only committed rows; -1 means
        // the file could not be opened or read.
        auto committedFiles = [this] {
            int n = -1;
            const QString conn = QStringLiteral("reader");
            {
                QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), conn);
                db.setDatabaseName(folder + QStringLiteral("FILES.ADT"));
                db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY"));
                if (db.open()) {
                    QSqlQuery q(db);
                    if (q.exec(QStringLiteral("SELECT count(*) FROM FILES")) && q.next())
                        n = q.value(0).toInt();
                }
            }
            QSqlDatabase::removeDatabase(conn);
            return n;
        };
        for (int i = 0; i < 10; ++i)
            appendFile(d, QStringLiteral("f%1").arg(i), i);
        // Not a commit per row: another reader sees none of them yet.
        QCOMPARE(committedFiles(), 0);
        QCOMPARE(d.TableFiles->RecordCount(), 10);
        // A history row is durable at once and takes the catalogue with it.
        d.TableUpdateHistory->Append();
        d.TableUpdateHistoryUPDATE_FILE_NAME->SetAsString(QStringLiteral("x.exe"));
        d.TableUpdateHistory->Post();
        // Posting a history row commits, and the catalogue rows go with that commit.
        QCOMPARE(committedFiles(), 10);
    }

    // Each row gives SQL with named parameters, the expected text with question marks, the
    // distinct names in first-seen order and, per placeholder, the index of its name.
    void placeholders_data()
    {
        QTest::addColumn<QString>("sql");
        QTest::addColumn<QString>("positional");
        QTest::addColumn<QStringList>("names");
        QTest::addColumn<QList<int>>("occurrences");
        QTest::addRow("plain") << "SELECT * FROM T WHERE A = :A AND B > :B_2"
                               << "SELECT * FROM T WHERE A = ? AND B > ?" << QStringList{"A", "B_2"}
                               << QList<int>{0, 1};
        // Names match without regard to case: :x reuses X's slot, so both placeholders point at
        // index 0.
        QTest::addRow("repeated name") << "WHERE A = :X OR B = :x"
                                       << "WHERE A = ? OR B = ?" << QStringList{"X"} << QList<int>{0, 0};
        // Colons inside single-quoted text, doubled quotes included, and inside double-quoted
        // names are not parameters.
        QTest::addRow("quoted text and names")
            << "WHERE A = ':NOT' AND \"B:C\" = :P AND D = 'it''s :no'"
            << "WHERE A = ':NOT' AND \"B:C\" = ? AND D = 'it''s :no'" << QStringList{"P"} << QList<int>{0};
        // A double colon cast stays, and colons in line and block comments are skipped.
        QTest::addRow("cast and comments")
            << "SELECT :V::text -- :C\n/* :D */ FROM T"
            << "SELECT ?::text -- :C\n/* :D */ FROM T" << QStringList{"V"} << QList<int>{0};
        QTest::addRow("time literal") << "WHERE T = '12:30:00'"
                                      << "WHERE T = '12:30:00'" << QStringList{} << QList<int>{};
    }

    void placeholders()
    {
        QFETCH(QString, sql);
        QFETCH(QString, positional);
        QFETCH(QStringList, names);
        QFETCH(QList<int>, occurrences);
        QStringList gotNames;
        QList<int> gotOccurrences;
        QCOMPARE(tQentQuery::PositionalSql(sql, &gotNames, &gotOccurrences), positional);
        QCOMPARE(gotNames, names);
        QCOMPARE(gotOccurrences, occurrences);
    }

    // QueryOwner and QueryDatabaseName route named queries to this Tdm's local database; the
    // queries become its children.
    void queryLayerOnLocal()
    {
        Tdm d;
        QueryOwner = &d;
        QueryDatabaseName = QStringLiteral("dbLocal");
        const QString a = folder + QStringLiteral("updates/20260101 01 A.EXE");
        auto history = [&d](const QString& name, const QVariant& result) {
            d.TableUpdateHistory->Append();
            d.TableUpdateHistoryUPDATE_FILE_NAME->SetAsString(name);
            d.TableUpdateHistoryUPDATE_RESULT_ID->SetValue(result);
            d.TableUpdateHistory->Post();
        };
        // Of these rows the expected SQL matches none: -1 and 9 fall outside the strict bounds,
        // NULL fails both comparisons, a lower-case name differs from the bound value and
        // other.EXE is another file.
        history(a, -1);
        history(a, 9);
        history(a, QVariant());
        history(a.toLower(), 0);
        history(folder + QStringLiteral("updates/other.EXE"), 0);

        tQentQuery* q = OpenNamedQuery(QStringLiteral("GET_UPDATES"), {a});
        QCOMPARE(q->parent(), &d);
        QCOMPARE(q->objectName(), QStringLiteral("GET_UPDATES"));
        QCOMPARE(q->DatabaseName(), QStringLiteral("dbLocal"));
        QCOMPARE(q->SQL(),
                 QStringLiteral("SELECT * FROM UPDATE_HISTORY  WHERE ((UPDATE_FILE_NAME = :UPDATE_FILE_NAME ) "
                                "AND (UPDATE_RESULT_ID > -1) AND (UPDATE_RESULT_ID < 9)) ORDER BY "
                                "UPDATE_FILE_NAME"));
        q->Open();
        QVERIFY(q->Eof()); // -1, 9, no code and another case do not count
        history(a, 8);
        // Reset for the same file: closed, parameter set again, the new row seen.
        QCOMPARE(OpenNamedQuery(QStringLiteral("GET_UPDATES"), {a}), q);
        QVERIFY(!q->Active());
        q->Open();
        QCOMPARE(q->RecordCount(), 1);
        QCOMPARE(q->FieldByName(QStringLiteral("UPDATE_RESULT_ID"))->AsInteger(), 8);
        // An empty first value hands back the open query as it is.
        QCOMPARE(OpenNamedQuery(QStringLiteral("GET_UPDATES"), {QString()}), q);
        QVERIFY(q->Active());
        QCOMPARE(q->RecordCount(), 1);
        // Values are bound, never pasted.
        QCOMPARE(OpenNamedQuery(QStringLiteral("GET_UPDATES"), {QStringLiteral("x' OR '1'='1")}), q);
        q->Open();
        QVERIFY(q->IsEmpty());
        // Closing deletes the child query; a second close of a name that is gone does nothing.
        CloseNamedQuery(QStringLiteral("GET_UPDATES"));
        QVERIFY(!d.findChild<tQentQuery*>(QStringLiteral("GET_UPDATES")));
        CloseNamedQuery(QStringLiteral("GET_UPDATES"));

        // InsertRow: one statement per name, reused; rows visible to the table.
        const QStringList fields{QStringLiteral("UPDATE_FILE_NAME"), QStringLiteral("UPDATE_RESULT_ID"),
                                 QStringLiteral("INSTALL_DATE")};
        const QDateTime when(QDate(2026, 12, 13), QTime(14, 0));
        // The statement uses the field names both as columns and as parameter names, in the given
        // order.
        QVERIFY(InsertRow(QStringLiteral("AddHistory"), QStringLiteral("UPDATE_HISTORY"), fields,
                          {QStringLiteral("c.exe"), 3, when}));
        auto* insert = d.findChild<tQentQuery*>(QStringLiteral("AddHistory"));
        QVERIFY(insert);
        QCOMPARE(insert->SQL(),
                 QStringLiteral("INSERT INTO UPDATE_HISTORY (UPDATE_FILE_NAME, UPDATE_RESULT_ID, "
                                "INSTALL_DATE) VALUES (:UPDATE_FILE_NAME, :UPDATE_RESULT_ID, :INSTALL_DATE)"));
        // A second call with the same name reuses the first statement, so its table and empty
        // field list are ignored and only the values count.
        QVERIFY(
            InsertRow(QStringLiteral("AddHistory"), QStringLiteral("ignored"), {}, {QStringLiteral("d.exe"), 4, when}));
        QCOMPARE(d.findChild<tQentQuery*>(QStringLiteral("AddHistory")), insert);
        // Refresh lets the table see rows added through another statement.
        d.TableUpdateHistory->Refresh();
        QVERIFY(d.TableUpdateHistory->Locate(QStringLiteral("UPDATE_FILE_NAME"), QStringLiteral("d.exe")));
        QCOMPARE(d.TableUpdateHistoryUPDATE_RESULT_ID->AsInteger(), 4);
        QCOMPARE(d.TableUpdateHistoryINSTALL_DATE->AsDateTime(), when);

        // A field name with blanks keeps them in the column list only.
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, InsertRow(QStringLiteral("Blanks"), QStringLiteral("T"),
                                                           {QStringLiteral("FILE NAME"), QStringLiteral("B")}, {1, 2}));
        // The failed run still leaves the statement: blanks stay in the column list while the
        // parameter name uses an underscore.
        QCOMPARE(d.findChild<tQentQuery*>(QStringLiteral("Blanks"))->SQL(),
                 QStringLiteral("INSERT INTO T (FILE NAME, B) VALUES (:FILE_NAME, :B)"));

        // A name the program does not know is reported; its query fails when run.
        QStringList messages;
        // The hook collects the message for an unknown name, and is cleared right after so later
        // queries do not call into messages.
        d.QueryMessage = [&messages](const QString& m) { messages << m; };
        tQentQuery* unknown = OpenNamedQuery(QStringLiteral("NOPE"), {1});
        d.QueryMessage = nullptr;
        QCOMPARE(messages, QStringList{QStringLiteral("NOPE is not defined!")});
        // An unknown name yields an empty statement, which throws when opened.
        QCOMPARE(unknown->SQL(), QString());
        QVERIFY_THROWS_EXCEPTION(EDatabaseError, unknown->Open());
    }
};

// Runs the tests with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(LocalStoreTest)
#include "tst_localstore.moc"

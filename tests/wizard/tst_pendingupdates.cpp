// Which update comes next, over a real catalogue and history.

#include "Dm.h"
#include "PendingUpdates.h"
#include "ProcessStart.h"
#include "QentQuery.h"
#include "UpdateFiles.h"

#include <QTemporaryDir>
#include <QTest>

// Each test runs the update selection against the data module's files table and update history,
// built fresh in an empty folder, or checks the name rules alone through QualifiesAsUpdate.
class TestPendingUpdates : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void selection_data();
    void selection();
    void nothingWhenStopped();
    void textRules_data();
    void textRules();

private:
    // A new temporary folder per test; it serves as the program folder and the working directory.
    std::unique_ptr<QTemporaryDir> dir_;
    // The data module built inside that folder; its address is also stored in the global
    // QueryOwner.
    std::unique_ptr<Tdm> dm_;
};

// Points the global ProgramFolder, with a trailing separator, and the current directory at the new
// folder, then builds a Tdm that must report no creation error. After that, the query globals name
// it with database "dbLog".
void TestPendingUpdates::init()
{
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    ProgramFolder = dir_->path() + '/';
    QDir::setCurrent(ProgramFolder);
    dm_ = std::make_unique<Tdm>();
    QCOMPARE(dm_->CreationError(), QString());
    QueryOwner = dm_.get();
    QueryDatabaseName = "dbLog";
}

void TestPendingUpdates::cleanup()
{
    // The module is released before its folder is deleted.
    dm_.reset();
    dir_.reset();
}

void TestPendingUpdates::selection_data()
{
    QTest::addColumn<QStringList>("files");
    QTest::addColumn<QStringList>("history"); // "name|result", or "/other/folder/name|result"
    QTest::addColumn<QStringList>("installedThisRun");
    QTest::addColumn<QString>("ignoreDate");
    QTest::addColumn<QString>("ignoreSequence");
    QTest::addColumn<QString>("expected");

    const QStringList three{"20240302 001 Fix.exe", "20240302 002 Fix.exe", "20240115 001 Base.exe"};
    // With no history the earliest date wins, so 20240115 comes before both 20240302 files.
    QTest::addRow("oldest first") << three << QStringList{} << QStringList{} << "" << "" << "20240115 001 Base.exe";
    QTest::addRow("then the next") << three << QStringList{"20240115 001 Base.exe|0"} << QStringList{} << "" << ""
                                   << "20240302 001 Fix.exe";
    // Results 0, 1 and 6 all count as installed here, so nothing is pending and the expected name
    // is empty.
    QTest::addRow("all installed") << three
                                   << QStringList{"20240115 001 Base.exe|0", "20240302 001 Fix.exe|1",
                                                  "20240302 002 Fix.exe|6"}
                                   << QStringList{} << "" << "" << "";
    // With date 20240302 and sequence 002, Base is skipped for its earlier date and 001 Fix for
    // its lower sequence on the equal date.
    QTest::addRow("ignore before date and sequence") << three << QStringList{} << QStringList{} << "20240302" << "002"
                                                     << "20240302 002 Fix.exe";
    // Sequence 002 with no date still yields Base, the earliest file.
    QTest::addRow("sequence alone has no effect") << three << QStringList{} << QStringList{} << "" << "002"
                                                  << "20240115 001 Base.exe";
    // Results 9 and -1 do not count as installed, so Base is offered again.
    QTest::addRow("failed installs are offered again") << three << QStringList{"20240115 001 Base.exe|9",
                                                                              "20240115 001 Base.exe|-1"}
                                                       << QStringList{} << "" << "" << "20240115 001 Base.exe";
    // A history row holding another folder's full path does not match this folder's Base.
    QTest::addRow("history of another program folder") << three << QStringList{"/elsewhere/updates/20240115 001 Base.exe|0"}
                                                       << QStringList{} << "" << "" << "20240115 001 Base.exe";
    QTest::addRow("never twice in one run") << three << QStringList{} << QStringList{"20240115 001 Base.exe"} << "" << ""
                                            << "20240302 001 Fix.exe";
    // The first four each break a different name rule; only the upper-case .EXE qualifies.
    QTest::addRow("names that never qualify")
        << QStringList{"Readme 2024.exe", "20240115 001 Notes.txt", "20240115001.exe", "20240115 001 a/b.exe",
                       "20240116 001 Real.EXE"}
        << QStringList{} << QStringList{} << "" << "" << "20240116 001 Real.EXE";
    QTest::addRow("empty folder") << QStringList{} << QStringList{} << QStringList{} << "" << "" << "";
}

void TestPendingUpdates::selection()
{
    QFETCH(QStringList, files);
    QFETCH(QStringList, history);
    QFETCH(QStringList, installedThisRun);
    QFETCH(QString, ignoreDate);
    QFETCH(QString, ignoreSequence);
    QFETCH(QString, expected);

    tQentTable* f = dm_->TableFiles;
    for (const QString& name : files) {
        f->Append();
        f->FieldByName("FILE_NAME")->SetAsString(name);
        f->FieldByName("SIZE")->SetAsLargeInt(100);
        f->Post();
    }
    tQentTable* h = dm_->TableUpdateHistory;
    for (const QString& row : history) {
        const QString name = row.section('|', 0, 0);
        h->Append();
        // Bare names are stored as LocalUpdatePath(name), which matches the history form that
        // counts as installed in the rows above.
        h->FieldByName("UPDATE_FILE_NAME")->SetAsString(name.startsWith('/') ? name : LocalUpdatePath(name));
        h->FieldByName("UPDATE_RESULT_ID")->SetAsInteger(row.section('|', 1).toInt());
        h->Post();
    }

    PendingUpdateFilter filter;
    filter.IgnoreBeforeDate = ignoreDate;
    filter.IgnoreBeforeSequence = ignoreSequence;
    filter.InstalledThisRun = QSet<QString>(installedThisRun.begin(), installedThisRun.end());
    // The "unchanged" preset shows that the out-parameter is left alone whenever the call returns
    // false.
    QString n = "unchanged";
    QCOMPARE(SelectPendingUpdates(filter, n), !expected.isEmpty());
    QCOMPARE(n, expected.isEmpty() ? QStringLiteral("unchanged") : expected);
    // After the call, the query database must still be the one init chose.
    QCOMPARE(QueryDatabaseName, QStringLiteral("dbLog"));
}

void TestPendingUpdates::nothingWhenStopped()
{
    // One qualifying file, so the Stopped callback alone decides the outcome.
    tQentTable* f = dm_->TableFiles;
    f->Append();
    f->FieldByName("FILE_NAME")->SetAsString("20240115 001 Base.exe");
    f->Post();
    PendingUpdateFilter filter;
    filter.Stopped = [] { return true; };
    QString n;
    QVERIFY(!SelectPendingUpdates(filter, n));
    // The run's Cancel flag, read afresh at each call.
    bool cancelled = true;
    filter.Stopped = [&cancelled] { return cancelled; };
    QVERIFY(!SelectPendingUpdates(filter, n));
    cancelled = false;
    // The same filter now selects the file, because the callback is read at each call and not
    // captured once.
    QVERIFY(SelectPendingUpdates(filter, n));
}

void TestPendingUpdates::textRules_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("date");
    QTest::addColumn<QString>("sequence");
    QTest::addColumn<bool>("qualifies");
    // Dates are compared first, and the sequence only when the dates are equal. 003 and 002 pass
    // against 002, and 001 fails.
    QTest::addRow("equal date, higher sequence") << "20240302 003 X.exe" << "20240302" << "002" << true;
    QTest::addRow("equal date, equal sequence") << "20240302 002 X.exe" << "20240302" << "002" << true;
    QTest::addRow("equal date, lower sequence") << "20240302 001 X.exe" << "20240302" << "002" << false;
    // A later date passes even against sequence 999.
    QTest::addRow("later date, any sequence") << "20240303 001 X.exe" << "20240302" << "999" << true;
    QTest::addRow("earlier date") << "20240301 999 X.exe" << "20240302" << "" << false;
    QTest::addRow("upper-case extension") << "20240303 001 X.EXE" << "" << "" << true;
    // An eight-digit date followed by a blank qualifies with no sequence; with seven digits the
    // name fails.
    QTest::addRow("first blank at 9") << "20240303 x.exe" << "" << "" << true;
    QTest::addRow("first blank at 8") << "2024030 x.exe" << "" << "" << false;
    QTest::addRow("dot-dot") << "20240303 001 ..exe" << "" << "" << true;
    // A tab inside the name rejects it.
    QTest::addRow("control character") << "20240303 001 \tX.exe" << "" << "" << false;
}

void TestPendingUpdates::textRules()
{
    QFETCH(QString, name);
    QFETCH(QString, date);
    QFETCH(QString, sequence);
    // QTEST compares the result with the row's "qualifies" column.
    QTEST(QualifiesAsUpdate(name, date, sequence), "qualifies");
}

QTEST_MAIN(TestPendingUpdates)
#include "tst_pendingupdates.moc"

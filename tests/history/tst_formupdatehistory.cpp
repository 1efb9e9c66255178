// The update history viewer: the grid and its wording for both editions,
// the release notes of the selected row, the sizing rules, the notes pane,
// and the support-only deletions with their log lines.

#include "ActivityLog.h"
#include "DialogService.h"
#include "Dm.h"
#include "FormUpdateHistory.h"
#include "HistoryGridModel.h"
#include "ProcessStart.h"
#include "QentTable.h"
#include "Settings.h"

#include <QAbstractItemModelTester>
#include <QDir>
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QLocale>
#include <QPushButton>
#include <QStyle>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <functional>
#include <memory>

namespace {

// One row of test data. AddRow leaves the date unset when Installed is invalid and the notes unset
// when Notes is empty.
struct HistoryRow {
    QString FileName;
    QString Result;
    QDateTime Installed;
    QByteArray Notes;
};

// A minimal one-font RTF document. The text is added unescaped, so it must not contain backslashes
// or braces, which RTF would read as control words.
QByteArray Rtf(const QString& Text)
{
    return QByteArray("{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}\\f0\\fs20 ") + Text.toLatin1() + "\\par}";
}

// Builds the text the grid is expected to show: the short date plus the long time format with the
// time zone letter t removed and the spaces trimmed. For example, "h:mm:ss AP t" becomes "h:mm:ss
// AP".
QString DateTimeText(const QDateTime& When)
{
    const QLocale locale = QLocale::system();
    QString timeFormat = locale.timeFormat(QLocale::LongFormat);
    timeFormat.remove(QLatin1Char('t'));
    return locale.toString(When.date(), QLocale::ShortFormat) + QLatin1Char(' ') +
           locale.toString(When.time(), timeFormat.trimmed());
}

} // namespace

class TestFormUpdateHistory : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void wordingAndColumns_data();
    void wordingAndColumns();
    void columnsFitTheirContents_data();
    void columnsFitTheirContents();
    void modelStaysConsistent();
    void newestRowSelectedEachTimeShown();
    void selectingARowShowsItsNotes();
    void shiftDelete_data();
    void shiftDelete();
    void deleteWithoutShiftDoesNothing();
    void keyIsTakenOnceWhereverTheFocusIs();
    void shiftDeleteOnEmptyTable();
    void shiftA_data();
    void shiftA();
    void minimumSize_data();
    void minimumSize();
    void notesPaneShrinksButNeverGrows();
    void sizeBarHidesAndShowsNotes();
    void viewerIsMadeOnceAndReused();
    void screenshot_data();
    void screenshot();

private:
    void UseEdition(const QString& App);
    void AddRow(const HistoryRow& Row);
    void AddSampleRows();
    TFormUpdateHistory* ShowForm();
    QStringList LogLines() const;
    static QStringList Expected(const QStringList& Messages);

    // Holds the temporary folder that serves as both program folder and current directory for one
    // test.
    std::unique_ptr<QTemporaryDir> FDir;
    QString FFolder;
    // Rebuilt by UseEdition, because the data module reads CommandLineParams when it is
    // constructed.
    std::unique_ptr<Tdm> FDm;
    std::unique_ptr<TFormUpdateHistory> FForm;
    // What the stub dialog responder answers to confirmation questions; other requests are always
    // accepted.
    bool FAnswer = true;
};

void TestFormUpdateHistory::init()
{
    FDir = std::make_unique<QTemporaryDir>();
    QVERIFY(FDir->isValid());
    // The canonical path with a trailing slash is used everywhere, so file names the tests build
    // are the same strings the code under test builds.
    FFolder = QDir(FDir->path()).canonicalPath() + QLatin1Char('/');
    ProgramFolder = FFolder;
    QDir::setCurrent(FFolder);
    Settings = ProgramSettings();
    DevelopmentMode = false;
    UseEdition(QStringLiteral("kelta32"));
    // A fixed 96 ppi and a 1600x900 work area make the form's size and position the same on every
    // machine. The 1440x810 window other tests expect comes from these values.
    TFormUpdateHistory::ScreenMetrics = [] {
        TFormUpdateHistory::tScreenMetrics metrics;
        metrics.PixelsPerInch = 96;
        metrics.FullScreenClient = QRect(0, 0, 1600, 900);
        return metrics;
    };
    FAnswer = true;
    // Confirmations are answered with FAnswer. DialogService keeps each request, so tests can
    // count questions and read their text and icon.
    DialogService::SetResponder([this](const DialogService::Request& Request) {
        DialogService::Answer answer;
        answer.accepted = Request.kind == DialogService::Kind::Confirmation ? FAnswer : true;
        return answer;
    });
    DialogService::ClearRequests();
}

void TestFormUpdateHistory::cleanup()
{
    // The form goes before the data module it shows. The current directory moves out of the
    // temporary folder before that folder is deleted.
    FForm.reset();
    FDm.reset();
    TFormUpdateHistory::ScreenMetrics = nullptr;
    DialogService::SetResponder(nullptr);
    DialogService::ClearRequests();
    DevelopmentMode = false;
    QDir::setCurrent(QDir::tempPath());
    FDir.reset();
}

void TestFormUpdateHistory::UseEdition(const QString& App)
{
    // App= chooses the edition. The form is dropped first, so it never outlives the data module it
    // was built on.
    CommandLineParams = {QStringLiteral("App=") + App, QStringLiteral("Dir=clinic")};
    FForm.reset();
    FDm.reset();
    FDm = std::make_unique<Tdm>();
    // An empty creation error means the module opened its tables.
    QCOMPARE(FDm->CreationError(), QString());
}

void TestFormUpdateHistory::AddRow(const HistoryRow& Row)
{
    // Appends and posts one record. UPDATE_STATUS is always "Installed by test", which the grid's
    // fourth column shows.
    tQentTable* table = FDm->TableUpdateHistory;
    table->Append();
    FDm->TableUpdateHistoryUPDATE_FILE_NAME->SetAsString(Row.FileName);
    FDm->TableUpdateHistoryUPDATE_RESULT->SetAsString(Row.Result);
    if (Row.Installed.isValid())
        FDm->TableUpdateHistoryINSTALL_DATE->SetAsDateTime(Row.Installed);
    if (!Row.Notes.isEmpty())
        FDm->TableUpdateHistoryRELEASE_NOTES->SetAsBytes(Row.Notes);
    FDm->TableUpdateHistoryUPDATE_RESULT_ID->SetAsInteger(0);
    FDm->TableUpdateHistoryUPDATE_STATUS->SetAsString(QStringLiteral("Installed by test"));
    table->Post();
}

void TestFormUpdateHistory::AddSampleRows()
{
    // Three rows whose names carry a date, a sequence number and a description, in both name order
    // and date order. The grid derives its last columns from these names.
    const QString updates = FFolder + QStringLiteral("updates/");
    AddRow({updates + QStringLiteral("20240115 01 Fix for claims.EXE"), QStringLiteral("Successful"),
            QDateTime(QDate(2024, 1, 20), QTime(10, 15, 30)), Rtf(QStringLiteral("Notes for claims"))});
    AddRow({updates + QStringLiteral("20240301 02 New remittance screens.EXE"), QStringLiteral("Non-Fatal Error"),
            QDateTime(QDate(2024, 3, 2), QTime(16, 5, 0)), Rtf(QStringLiteral("Notes for remittance"))});
    AddRow({updates + QStringLiteral("20240410 01 Yearly tables.EXE"), QStringLiteral("Failed To Install"),
            QDateTime(QDate(2024, 4, 11), QTime(8, 0, 59)), Rtf(QStringLiteral("Notes for tables"))});
}

TFormUpdateHistory* TestFormUpdateHistory::ShowForm()
{
    // Reuses an existing form, so later calls show the same window again. Returns null if the
    // window is never exposed; callers QVERIFY the result.
    if (!FForm)
        FForm = std::make_unique<TFormUpdateHistory>();
    FForm->show();
    if (!QTest::qWaitForWindowExposed(FForm.get()))
        return nullptr;
    return FForm.get();
}

QStringList TestFormUpdateHistory::LogLines() const
{
    // Returns the activity log without empty lines, trailing carriage returns or time stamps, so
    // tests compare message text only. A missing log gives an empty list.
    QFile file(ActivityLogFileName());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList lines;
    for (const QByteArray& raw : file.readAll().split('\n')) {
        if (raw.isEmpty())
            continue;
        QString line = QString::fromLocal8Bit(raw);
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // The time stamp ends with "AM: " or "PM: ".
        const qsizetype cut = line.indexOf(QStringLiteral("M: "));
        // A line without "M: " is kept whole.
        lines << (cut >= 0 ? line.mid(cut + 3) : line);
    }
    return lines;
}

// Passes each message through SplitLogMessage, since one message may be written as several lines.
QStringList TestFormUpdateHistory::Expected(const QStringList& Messages)
{
    QStringList lines;
    for (const QString& message : Messages)
        lines << SplitLogMessage(message);
    return lines;
}

void TestFormUpdateHistory::wordingAndColumns_data()
{
    QTest::addColumn<QString>("app");
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("header");
    QTest::addColumn<QStringList>("titles");
    QTest::addColumn<QStringList>("derived"); // FILE_DESC, FILE_DATE, FILE_SEQ

    // The Windows file date is the name's leading 20240115 shown in the system's short date
    // format.
    const QString windowsDate = QLocale::system().toString(QDate(2024, 1, 15), QLocale::ShortFormat);
    QTest::addRow("Windows host")
        << "kelta32" << "updates/20240115 01 Fix for claims.EXE" << "KELTA Orbis32 Update History"
        << " Select the desired update record to view its associated release notes:"
        << QStringList{"Install Date/Time", "Update Description", "Update Result", "Additional Status Information",
                       "File Date", "File Seq"}
        << QStringList{"Fix for claims", windowsDate, "01"};
    // On the DOS host the grid derives the description, release 5.12 and patch 03 from the name
    // 512A03, and the titles say Download instead of Install.
    QTest::addRow("DOS host") << "keltados" << "updates/512A03.EXE" << "KELTA Orbis32 Download History"
                              << " Select the desired download record to view its associated release notes:"
                              << QStringList{"Download Date/Time", "Update Description", "Download Result",
                                             "Additional Status Information", "Release", "Patch"}
                              << QStringList{"KELTA VEXO Version 5.12 Patch #03", "5.12", "03"};
    // The edition name is compared with case, so "KELTADOS" does not select the DOS wording and
    // gets the Windows host's texts.
    QTest::addRow("edition compared with case") << "KELTADOS" << "updates/20240115 01 Fix for claims.EXE"
                                                << "KELTA Orbis32 Update History"
                                                << " Select the desired update record to view its associated "
                                                   "release notes:"
                                                << QStringList{"Install Date/Time", "Update Description",
                                                               "Update Result", "Additional Status Information",
                                                               "File Date", "File Seq"}
                                                << QStringList{"Fix for claims", windowsDate, "01"};
}

void TestFormUpdateHistory::wordingAndColumns()
{
    QFETCH(QString, app);
    QFETCH(QString, fileName);
    QFETCH(QString, caption);
    QFETCH(QString, header);
    QFETCH(QStringList, titles);
    QFETCH(QStringList, derived);

    UseEdition(app);
    const QDateTime installed(QDate(2024, 1, 20), QTime(10, 15, 30));
    AddRow({FFolder + fileName, QStringLiteral("Successful"), installed, Rtf(QStringLiteral("Notes"))});
    TFormUpdateHistory* form = ShowForm();
    QVERIFY(form);

    QCOMPARE(form->windowTitle(), caption);
    QCOMPARE(form->HeaderPanel->text(), header);
    QVERIFY(form->HeaderPanel->font().bold());
    // The header panel is 19 pixels high; notesPaneShrinksButNeverGrows counts on this height.
    QCOMPARE(form->HeaderPanel->height(), 19);
    QCOMPARE(form->ButtonClose->text(), QStringLiteral("&Close"));

    const QTableView* grid = form->DBGridUpdateHistory;
    const QAbstractItemModel* model = grid->model();
    QCOMPARE(model->columnCount(), 6);
    QStringList shownTitles;
    for (int c = 0; c < model->columnCount(); ++c)
        shownTitles << model->headerData(c, Qt::Horizontal).toString();
    QCOMPARE(shownTitles, titles);
    // The design widths are the least a column gets (the workstation's
    // font may need more: columnsFitTheirContents).
    const QList<int> widths = {135, 240, 130, 296, 68, 48};
    for (int c = 0; c < widths.size(); ++c)
        QVERIFY2(grid->columnWidth(c) >= widths.at(c), qPrintable(QString::number(c)));
    // Only column 5 is checked for centring here.
    QVERIFY(model->data(model->index(0, 5), Qt::TextAlignmentRole).value<Qt::Alignment>() & Qt::AlignHCenter);
    QVERIFY(grid->verticalHeader()->isHidden());
    QCOMPARE(grid->selectionBehavior(), QAbstractItemView::SelectRows);
    QCOMPARE(grid->editTriggers(), QAbstractItemView::NoEditTriggers);

    QCOMPARE(model->rowCount(), 1);
    // Column 0 must match DateTimeText for the same locale, so this check holds under any system
    // locale.
    QCOMPARE(model->data(model->index(0, 0)).toString(), DateTimeText(installed));
    QCOMPARE(model->data(model->index(0, 1)).toString(), derived.at(0));
    QCOMPARE(model->data(model->index(0, 2)).toString(), QStringLiteral("Successful"));
    QCOMPARE(model->data(model->index(0, 3)).toString(), QStringLiteral("Installed by test"));
    QCOMPARE(model->data(model->index(0, 4)).toString(), derived.at(1));
    QCOMPARE(model->data(model->index(0, 5)).toString(), derived.at(2));
}

void TestFormUpdateHistory::columnsFitTheirContents_data()
{
    QTest::addColumn<QString>("app");
    QTest::addColumn<QDateTime>("installed");
    QTest::addColumn<QString>("result");

    // Two instants whose date and time texts take more room, with one long result on the DOS host,
    // to push the derived widths.
    const QDateTime afternoon(QDate(2026, 12, 14), QTime(15, 46, 58));
    const QDateTime wideDigits(QDate(2028, 12, 28), QTime(20, 48, 8));
    QTest::addRow("Windows host, afternoon") << "kelta32" << afternoon << "Successful";
    QTest::addRow("Windows host, wide digits") << "kelta32" << wideDigits << "Failed To Install";
    QTest::addRow("DOS host, long result") << "keltados" << wideDigits << "Failed To Download (Disk Full)";
}

void TestFormUpdateHistory::columnsFitTheirContents()
{
    QFETCH(QString, app);
    QFETCH(QDateTime, installed);
    QFETCH(QString, result);

    UseEdition(app);
    AddSampleRows();
    AddRow({FFolder + QStringLiteral("updates/20261214 07 Quarterly tables.EXE"), result, installed,
            Rtf(QStringLiteral("Notes"))});
    TFormUpdateHistory* form = ShowForm();
    QVERIFY(form);

    // A cell's text shows whole when the column holds the text and the
    // style's margin on both sides; a title when the column holds the
    // header's own size for it.
    const QTableView* grid = form->DBGridUpdateHistory;
    const QAbstractItemModel* model = grid->model();
    const QFontMetrics metrics(grid->font());
    // One side's margin is the style's focus-frame margin plus one pixel, counted on both sides of
    // the text below.
    const int margin = grid->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, grid) + 1;
    // The three sample rows plus the one added above.
    QVERIFY(model->rowCount() >= 4);
    // The added row is last, so the installed value under test really is shown.
    QCOMPARE(model->data(model->index(model->rowCount() - 1, 0)).toString(), DateTimeText(installed));
    for (int c = 0; c < model->columnCount(); ++c) {
        const QString title = model->headerData(c, Qt::Horizontal).toString();
        // Besides its cells, each column must also hold its title at the header's own size hint.
        QVERIFY2(grid->columnWidth(c) >= grid->horizontalHeader()->sectionSizeHint(c), qPrintable(title));
        for (int r = 0; r < model->rowCount(); ++r) {
            const QString text = model->data(model->index(r, c)).toString();
            const int needed = metrics.horizontalAdvance(text) + 2 * margin;
            QVERIFY2(grid->columnWidth(c) >= needed,
                     qPrintable(QStringLiteral("\"%1\" needs %2 pixels, column \"%3\" has %4")
                                    .arg(text)
                                    .arg(needed)
                                    .arg(title)
                                    .arg(grid->columnWidth(c))));
        }
    }
    // The six columns still fit the window at its default size.
    int total = 0;
    for (int c = 0; c < model->columnCount(); ++c)
        total += grid->columnWidth(c);
    // The widths must stay within the viewport of the 1440x810 default window.
    QVERIFY2(total <= grid->viewport()->width(), qPrintable(QString::number(total)));
}

void TestFormUpdateHistory::modelStaysConsistent()
{
    AddSampleRows();
    TFormUpdateHistory* form = ShowForm();
    QVERIFY(form);
    // The tester watches every model signal from here on and fails the test on any broken model
    // rule.
    QAbstractItemModelTester tester(form->GridModel, QAbstractItemModelTester::FailureReportingMode::QtTest);
    tQentTable* table = FDm->TableUpdateHistory;

    // Rows recorded while the viewer is open appear in it.
    AddRow({FFolder + QStringLiteral("updates/20240501 01 Spring fixes.EXE"), QStringLiteral("Successful"),
            QDateTime::currentDateTime(), {}});
    // The row appended while the form is open shows up at index 3 without reopening the form.
    QCOMPARE(form->GridModel->rowCount(), 4);
    QCOMPARE(form->GridModel->data(form->GridModel->index(3, 1)).toString(), QStringLiteral("Spring fixes"));

    // Moving the table's cursor must move the grid's current row too.
    table->First();
    table->Next();
    QCOMPARE(form->DBGridUpdateHistory->currentIndex().row(), 1);
    table->Edit();
    FDm->TableUpdateHistoryUPDATE_STATUS->SetAsString(QStringLiteral("changed"));
    table->Post();
    QCOMPARE(form->GridModel->data(form->GridModel->index(1, 3)).toString(), QStringLiteral("changed"));

    // The index is switched away from ID and back before the delete, and the model must survive
    // that switch.
    table->SetIndexName(QStringLiteral("UPDATE_FILE_NAME"));
    table->SetIndexName(QStringLiteral("ID"));
    table->Delete();
    QCOMPARE(form->GridModel->rowCount(), 3);
    // While controls are disabled the model does not follow each change. After EnableControls it
    // shows the final two rows.
    table->DisableControls();
    table->First();
    table->Delete();
    table->EnableControls();
    QCOMPARE(form->GridModel->rowCount(), 2);

    // Closing the table empties the model and clears the current index. Showing the form again
    // reopens the table.
    table->Close();
    QCOMPARE(form->GridModel->rowCount(), 0);
    QVERIFY(!form->DBGridUpdateHistory->currentIndex().isValid());
    form->hide();
    form->show(); // showing opens the table again
    QVERIFY(table->Active());
    QCOMPARE(form->GridModel->rowCount(), 2);
    // Emptying the table also clears the notes pane.
    DeleteAllRecords(table);
    QCOMPARE(form->GridModel->rowCount(), 0);
    QCOMPARE(form->RzDBRichEditReleaseNotes->toPlainText(), QString());
}

void TestFormUpdateHistory::newestRowSelectedEachTimeShown()
{
    AddSampleRows();
    tQentTable* table = FDm->TableUpdateHistory;
    // The cursor is left on the first record to show that showing the form moves it.
    table->First();
    TFormUpdateHistory* form = ShowForm();
    QVERIFY(form);
    // Showing switches back to the ID index and moves to the last record, which is record 3 and
    // grid row 2, with its notes shown.
    QCOMPARE(table->IndexName(), QStringLiteral("ID"));
    QCOMPARE(table->RecNo(), 3);
    QCOMPARE(form->DBGridUpdateHistory->currentIndex().row(), 2);
    QVERIFY(form->DBGridUpdateHistory->selectionModel()->isRowSelected(2, QModelIndex()));
    QCOMPARE(form->RzDBRichEditReleaseNotes->toPlainText().trimmed(), QStringLiteral("Notes for tables"));

    // Another order and another row while hidden; a new entry arrives.
    form->hide();
    table->SetIndexName(QStringLiteral("UPDATE_FILE_NAME"));
    table->First();
    AddRow({FFolder + QStringLiteral("updates/20240101 09 Newest by id.EXE"), QStringLiteral("Successful"),
            QDateTime::currentDateTime(), Rtf(QStringLiteral("Notes for the newest"))});
    table->First();
    form->show();
    QCOMPARE(table->IndexName(), QStringLiteral("ID"));
    QCOMPARE(table->RecNo(), 4);
    QCOMPARE(form->DBGridUpdateHistory->currentIndex().row(), 3);
    QCOMPARE(form->GridModel->data(form->GridModel->index(3, 1)).toString(), QStringLiteral("Newest by id"));
    QCOMPARE(form->RzDBRichEditReleaseNotes->toPlainText().trimmed(), QStringLiteral("Notes for the newest"));
}

void TestFormUpdateHistory::selectingARowShowsItsNotes()
{
    AddSampleRows();
    TFormUpdateHistory* form = ShowForm();
    QVERIFY(form);
    QTableView* grid = form->DBGridUpdateHistory;
    const QRect firstRow = grid->visualRect(form->GridModel->index(0, 1));
    // A click on the first row moves the table to record 1. Its notes follow, and the notes stay
    // read-only.
    QTest::mouseClick(grid->viewport(), Qt::LeftButton, Qt::NoModifier, firstRow.center());
    QCOMPARE(FDm->TableUpdateHistory->RecNo(), 1);
    QCOMPARE(form->RzDBRichEditReleaseNotes->toPlainText().trimmed(), QStringLiteral("Notes for claims"));
    QVERIFY(form->RzDBRichEditReleaseNotes->isReadOnly());

    grid->setFocus();
    // Down arrow moves to record 2. Only the browse position changes; no edit starts.
    QTest::keyClick(grid, Qt::Key_Down);
    QCOMPARE(FDm->TableUpdateHistory->RecNo(), 2);
    QCOMPARE(form->RzDBRichEditReleaseNotes->toPlainText().trimmed(), QStringLiteral("Notes for remittance"));
    QCOMPARE(FDm->TableUpdateHistory->State(), tDataSetState::Browse);
}

void TestFormUpdateHistory::shiftDelete_data()
{
    QTest::addColumn<QString>("app");
    QTest::addColumn<bool>("confirm");
    QTest::addColumn<int>("modifiers");
    QTest::addColumn<QString>("question");
    QTest::addColumn<QStringList>("lines"); // %1 stands for the install date text

    const QString windowsQuestion =
        "Warning: Deleting update entries should be performed only under the direction of KELTA Orbis32 support "
        "personnel. Ready to delete the selected update entry?";
    const QString dosQuestion =
        "Warning: Deleting download entries should be performed only under the direction of KELTA Orbis32 support "
        "personnel. Ready to delete the selected download entry?";
    const QString windowsDate = QLocale::system().toString(QDate(2024, 3, 1), QLocale::ShortFormat);

    // Ctrl together with Shift still deletes, so only Shift is required.
    QTest::addRow("Windows host, confirmed")
        << "kelta32" << true << int(Qt::ShiftModifier) << windowsQuestion
        << QStringList{"Deleting Update History Entry:", "  Description: New remittance screens",
                       "  Installed: %1 ; Result: Non-Fatal Error",
                       "  File Date: " + windowsDate + " ; File Sequence: 02"};
    QTest::addRow("Windows host, with Ctrl as well")
        << "kelta32" << true << int(Qt::ShiftModifier | Qt::ControlModifier) << windowsQuestion
        << QStringList{"Deleting Update History Entry:", "  Description: New remittance screens",
                       "  Installed: %1 ; Result: Non-Fatal Error",
                       "  File Date: " + windowsDate + " ; File Sequence: 02"};
    // A declined question writes no log lines, so logging happens only after confirmation.
    QTest::addRow("Windows host, declined") << "kelta32" << false << int(Qt::ShiftModifier) << windowsQuestion
                                            << QStringList();
    // DOS-host entries log "Downloaded" and have no File Date line.
    QTest::addRow("DOS host, confirmed")
        << "keltados" << true << int(Qt::ShiftModifier) << dosQuestion
        << QStringList{"Deleting Download History Entry:", "  Description: KELTA VEXO Version 5.13 Patch #01",
                       "  Downloaded: %1 ; Result: Non-Fatal Error"};
    QTest::addRow("DOS host, declined") << "keltados" << false << int(Qt::ShiftModifier) << dosQuestion
                                        << QStringList();
}

void TestFormUpdateHistory::shiftDelete()
{
    QFETCH(QString, app);
    QFETCH(bool, confirm);
    QFETCH(int, modifiers);
    QFETCH(QString, question);
    QFETCH(QStringList, lines);

    UseEdition(app);
    const bool dos = app == QLatin1String("keltados");
    const QString updates = FFolder + QStringLiteral("updates/");
    const QDateTime second(QDate(2024, 3, 2), QTime(16, 5, 0));
    AddRow({updates + (dos ? QStringLiteral("512A01.EXE") : QStringLiteral("20240115 01 Fix for claims.EXE")),
            QStringLiteral("Successful"), QDateTime(QDate(2024, 1, 20), QTime(10, 15, 30)), {}});
    AddRow({updates + (dos ? QStringLiteral("513A01.EXE") : QStringLiteral("20240301 02 New remittance screens.EXE")),
            QStringLiteral("Non-Fatal Error"), second, {}});
    AddRow({updates + (dos ? QStringLiteral("514A01.EXE") : QStringLiteral("20240410 01 Yearly tables.EXE")),
            QStringLiteral("Successful"), QDateTime(QDate(2024, 4, 11), QTime(8, 0, 59)), {}});

    TFormUpdateHistory* form = ShowForm();
    QVERIFY(form);
    // The middle row is the selected one.
    QTableView* grid = form->DBGridUpdateHistory;
    grid->setFocus();
    // Selects the middle row through the grid, which must move the table to record 2.
    grid->selectionModel()->setCurrentIndex(form->GridModel->index(1, 0),
                                            QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    QCOMPARE(FDm->TableUpdateHistory->RecNo(), 2);
    FAnswer = confirm;
    // Removing the log leaves only this key press's lines in it.
    QFile::remove(ActivityLogFileName());

    QTest::keyClick(grid, Qt::Key_Delete, Qt::KeyboardModifiers(modifiers));

    QCOMPARE(DialogService::Requests().size(), 1);
    QCOMPARE(DialogService::Requests().first().kind, DialogService::Kind::Confirmation);
    QCOMPARE(DialogService::Requests().first().text, question);
    // Lines holding %1 receive the second row's install time in the grid's date format.
    for (QString& line : lines)
        if (line.contains(QStringLiteral("%1")))
            line = line.arg(DateTimeText(second));
    QCOMPARE(LogLines(), Expected(lines));
    QCOMPARE(FDm->TableUpdateHistory->RecordCount(), confirm ? 2 : 3);
    QCOMPARE(form->GridModel->rowCount(), confirm ? 2 : 3);
    if (confirm) {
        // The row that followed is current now.
        QCOMPARE(FDm->TableUpdateHistoryUPDATE_RESULT->AsString(), QStringLiteral("Successful"));
        QVERIFY(!FDm->TableUpdateHistory->Locate(QStringLiteral("UPDATE_RESULT"), QStringLiteral("Non-Fatal Error")));
    }
}

void TestFormUpdateHistory::deleteWithoutShiftDoesNothing()
{
    AddSampleRows();
    TFormUpdateHistory* form = ShowForm();
    QVERIFY(form);
    QFile::remove(ActivityLogFileName());
    form->DBGridUpdateHistory->setFocus();
    // Plain Delete, Ctrl+Delete and a plain A must ask nothing, delete nothing and log nothing.
    QTest::keyClick(form->DBGridUpdateHistory, Qt::Key_Delete);
    QTest::keyClick(form->DBGridUpdateHistory, Qt::Key_Delete, Qt::ControlModifier);
    QTest::keyClick(form->DBGridUpdateHistory, Qt::Key_A);
    QCOMPARE(DialogService::Requests().size(), 0);
    QCOMPARE(FDm->TableUpdateHistory->RecordCount(), 3);
    QCOMPARE(LogLines(), QStringList());
}

void TestFormUpdateHistory::keyIsTakenOnceWhereverTheFocusIs()
{
    AddSampleRows();
    TFormUpdateHistory* form = ShowForm();
    QVERIFY(form);
    // Every question is declined, so the three tries below leave the rows in place.
    FAnswer = false;
    for (QWidget* target : {static_cast<QWidget*>(form->RzDBRichEditReleaseNotes),
                            static_cast<QWidget*>(form->ButtonClose),
                            static_cast<QWidget*>(form->DBGridUpdateHistory)}) {
        DialogService::ClearRequests();
        target->setFocus();
        QCOMPARE(form->focusWidget(), target);
        // Wherever the focus is, Shift+Delete must raise exactly one question, not one per widget
        // that sees the key.
        QTest::keyClick(target, Qt::Key_Delete, Qt::ShiftModifier);
        QCOMPARE(DialogService::Requests().size(), 1);
    }
    // The key goes on to the control: the grid still moves with Shift+Up.
    form->DBGridUpdateHistory->setFocus();
    // Showing selected record 3, so Shift+Up reaching record 2 shows the key still reaches the
    // grid.
    QTest::keyClick(form->DBGridUpdateHistory, Qt::Key_Up, Qt::ShiftModifier);
    QCOMPARE(FDm->TableUpdateHistory->RecNo(), 2);
}

void TestFormUpdateHistory::shiftDeleteOnEmptyTable()
{
    TFormUpdateHistory* form = ShowForm();
    QVERIFY(form);
    QFile::remove(ActivityLogFileName());
    form->DBGridUpdateHistory->setFocus();
    QTest::keyClick(form->DBGridUpdateHistory, Qt::Key_Delete, Qt::ShiftModifier);
    // The first request is the confirmation (FAnswer is true); the second is the error raised by
    // deleting from an empty table.
    QCOMPARE(DialogService::Requests().size(), 2);
    const DialogService::Request error = DialogService::Requests().at(1);
    QCOMPARE(error.kind, DialogService::Kind::Message);
    QCOMPARE(error.icon, DialogService::Icon::Error);
    QVERIFY2(error.text.endsWith(QStringLiteral("Cannot perform this operation on an empty dataset")),
             qPrintable(error.text));
    // The lines were written with empty values before the error.
    QCOMPARE(LogLines(), Expected({"Deleting Update History Entry:", "  Description: ", "  Installed:  ; Result: ",
                                   "  File Date:  ; File Sequence: "}));
    // The form stays open after the error.
    QVERIFY(form->isVisible());
}

void TestFormUpdateHistory::shiftA_data()
{
    QTest::addColumn<QString>("app");
    QTest::addColumn<bool>("development");
    QTest::addColumn<bool>("confirm");

    QTest::addRow("Windows host, development, confirmed") << "kelta32" << true << true;
    QTest::addRow("Windows host, development, declined") << "kelta32" << true << false;
    QTest::addRow("Windows host, not development") << "kelta32" << false << true;
    QTest::addRow("DOS host, development, confirmed") << "keltados" << true << true;
    QTest::addRow("DOS host, not development") << "keltados" << false << true;
}

void TestFormUpdateHistory::shiftA()
{
    QFETCH(QString, app);
    QFETCH(bool, development);
    QFETCH(bool, confirm);

    UseEdition(app);
    const bool dos = app == QLatin1String("keltados");
    const QString updates = FFolder + QStringLiteral("updates/");
    const QStringList names = dos ? QStringList{"512A01.EXE", "513A02.EXE", "520A03.EXE"}
                                  : QStringList{"20240115 01 Fix for claims.EXE", "20240301 02 Remittance.EXE",
                                                "20240410 03 Yearly tables.EXE"};
    // Entered in an order that differs from the names' order.
    const QList<int> order = {2, 0, 1};
    for (int i : order)
        AddRow({updates + names.at(i), QStringLiteral("Successful"), {}, {}});

    DevelopmentMode = development;
    FAnswer = confirm;
    TFormUpdateHistory* form = ShowForm();
    QVERIFY(form);
    QFile::remove(ActivityLogFileName());
    form->DBGridUpdateHistory->setFocus();
    QTest::keyClick(form->DBGridUpdateHistory, Qt::Key_A, Qt::ShiftModifier);

    // Outside development mode, Shift+A asks nothing and changes nothing.
    if (!development) {
        QCOMPARE(DialogService::Requests().size(), 0);
        QCOMPARE(FDm->TableUpdateHistory->RecordCount(), 3);
        QCOMPARE(LogLines(), QStringList());
        return;
    }
    const QString word = dos ? QStringLiteral("download") : QStringLiteral("update");
    QCOMPARE(DialogService::Requests().size(), 1);
    QCOMPARE(DialogService::Requests().first().text,
             "Warning: Deleting " + word + " entries should be performed only under the direction of KELTA Orbis32 "
             "support personnel. Ready to delete all " + word + " entries?");
    if (!confirm) {
        QCOMPARE(FDm->TableUpdateHistory->RecordCount(), 3);
        QCOMPARE(LogLines(), QStringList());
        return;
    }
    QCOMPARE(FDm->TableUpdateHistory->RecordCount(), 0);
    QCOMPARE(form->GridModel->rowCount(), 0);
    // One block per row, in ID order (the order they were entered).
    QStringList messages;
    for (int i : order) {
        // The expected description, file date and sequence come from the same derivation the grid
        // uses.
        const HistoryNameParts parts = DeriveHistoryNameParts(names.at(i), app);
        if (dos) {
            messages << "Deleting Download History Entry:" << "  Description: " + parts.FileDesc
                     << "  Downloaded:  ; Result: Successful";
        } else {
            messages << "Deleting Update History Entry:" << "  Description: " + parts.FileDesc
                     << "  Installed:  ; Result: Successful"
                     << "  File Date: " + parts.FileDate + " ; File Sequence: " + parts.FileSeq;
        }
    }
    QCOMPARE(LogLines(), Expected(messages));
    QCOMPARE(form->RzDBRichEditReleaseNotes->toPlainText(), QString());
}

void TestFormUpdateHistory::minimumSize_data()
{
    QTest::addColumn<double>("ppi");
    QTest::addColumn<QRect>("full");
    QTest::addColumn<QSize>("minimum");
    QTest::addColumn<QRect>("geometry");

    // The rows expect 90% of the work area, centred, with a minimum of 680x400 scaled by ppi/96
    // and capped at 80% of the area. For example, 1000x600 at 120 ppi gives 800x480 instead of
    // 850x500, and 100 ppi gives 708.3 rounded to 708 and 416.7 rounded to 417.
    QTest::addRow("96 ppi") << 96.0 << QRect(0, 0, 1600, 900) << QSize(680, 400) << QRect(80, 45, 1440, 810);
    QTest::addRow("120 ppi") << 120.0 << QRect(0, 0, 1600, 900) << QSize(850, 500) << QRect(80, 45, 1440, 810);
    QTest::addRow("120 ppi, small screen") << 120.0 << QRect(0, 0, 1000, 600) << QSize(800, 480)
                                           << QRect(50, 30, 900, 540);
    QTest::addRow("144 ppi") << 144.0 << QRect(0, 0, 2560, 1400) << QSize(1020, 600) << QRect(128, 70, 2304, 1260);
    QTest::addRow("100 ppi rounds") << 100.0 << QRect(0, 0, 1600, 900) << QSize(708, 417)
                                    << QRect(80, 45, 1440, 810);
    // With 1001x701 at (100,40), 90% is 900.9 and 630.9, truncated to 900x630. Centring gives
    // 100+50 and 40+35, so the position is (150,75).
    QTest::addRow("offset work area") << 96.0 << QRect(100, 40, 1001, 701) << QSize(680, 400)
                                      << QRect(150, 75, 900, 630);
}

void TestFormUpdateHistory::minimumSize()
{
    QFETCH(double, ppi);
    QFETCH(QRect, full);
    QFETCH(QSize, minimum);
    QFETCH(QRect, geometry);

    TFormUpdateHistory::ScreenMetrics = [ppi, full] {
        TFormUpdateHistory::tScreenMetrics metrics;
        metrics.PixelsPerInch = ppi;
        metrics.FullScreenClient = full;
        return metrics;
    };
    // Never shown: the constructor alone must set the minimum size, the size and the position.
    TFormUpdateHistory form;
    QCOMPARE(form.minimumSize(), minimum);
    QCOMPARE(form.size(), geometry.size());
    QCOMPARE(form.pos(), geometry.topLeft());
}

void TestFormUpdateHistory::notesPaneShrinksButNeverGrows()
{
    AddSampleRows();
    TFormUpdateHistory* form = ShowForm();
    QVERIFY(form);
    QCOMPARE(form->size(), QSize(1440, 810));
    // Header panel plus button bar: 19 + 36 pixels.
    const int bars = 19 + 36;
    QCOMPARE(form->RzDialogButtonsReleaseNotes->height(), 36);
    // Shown: the pane fits 60 % of the space between header and buttons.
    QCOMPARE(form->NotesPaneHeight(), int(0.6 * (810 - bars)));

    // Shrinking to 600 gives int(0.6 * 545) = 327. Growing to 850 keeps 327, and 405 shrinks it to
    // 210.
    form->resize(900, 600);
    QCOMPARE(form->NotesPaneHeight(), int(0.6 * (600 - bars)));
    form->resize(1400, 850);
    QCOMPARE(form->NotesPaneHeight(), int(0.6 * (600 - bars)));
    form->resize(700, 405);
    QCOMPARE(form->NotesPaneHeight(), int(0.6 * (405 - bars)));

    // A pane the user made smaller stays as it is when the window shrinks.
    form->resize(1000, 800);
    // At 500 high the 60% rule would give 267. The smaller height the user set, 100, is kept.
    form->SetNotesPaneHeight(100);
    form->resize(1000, 500);
    QCOMPARE(form->NotesPaneHeight(), 100);
}

void TestFormUpdateHistory::sizeBarHidesAndShowsNotes()
{
    AddSampleRows();
    TFormUpdateHistory* form = ShowForm();
    QVERIFY(form);
    // The handle at index 1 is the bar between the grid and the notes pane.
    QSplitterHandle* bar = form->RzSizePanelReleaseNotes->handle(1);
    QVERIFY(bar);
    QCOMPARE(form->RzSizePanelReleaseNotes->handleWidth(), 7);
    QCOMPARE(bar->toolTip(), QStringLiteral("Click bar to hide/show release notes."));
    const int height = form->NotesPaneHeight();
    QVERIFY(height > 0);

    // The first click hides the pane (height 0); the second restores the height it had before.
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->rect().center());
    QCOMPARE(form->NotesPaneHeight(), 0);
    QVERIFY(form->RzSizePanelReleaseNotes->PanelHidden());
    QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->rect().center());
    QCOMPARE(form->NotesPaneHeight(), height);
}

void TestFormUpdateHistory::viewerIsMadeOnceAndReused()
{
    AddSampleRows();
    // The viewer is made with this owner as parent, so destroying the owner must also destroy the
    // viewer.
    auto owner = std::make_unique<QWidget>();
    QList<TFormUpdateHistory*> seen;
    QList<bool> modal;
    // Answers the modal viewer once it is up (pending events run before it
    // is made, so a plain zero timer would come too early).
    std::function<void()> closeWhenShown = [&] {
        // Polls every 10 ms until the viewer exists and is visible. It then records the viewer and
        // its modality and accepts it, which ends the modal call.
        if (!FormUpdateHistory || !FormUpdateHistory->isVisible()) {
            QTimer::singleShot(10, this, closeWhenShown);
            return;
        }
        seen << FormUpdateHistory.data();
        modal << FormUpdateHistory->isModal();
        FormUpdateHistory->accept();
    };
    for (int i = 0; i < 2; ++i) {
        // Queued before each modal call and run from inside its event loop.
        QTimer::singleShot(0, this, closeWhenShown);
        ShowUpdateHistory(owner.get());
    }
    QCOMPARE(seen.size(), 2);
    QCOMPARE(modal, (QList<bool>{true, true}));
    QVERIFY(seen.at(0));
    // Both calls must show the very same viewer.
    QCOMPARE(seen.at(0), seen.at(1));
    QCOMPARE(FormUpdateHistory->parent(), owner.get());
    owner.reset();
    // The viewer died with its parent, and the global pointer reads null afterwards instead of
    // dangling.
    QVERIFY(FormUpdateHistory.isNull());
}

void TestFormUpdateHistory::screenshot_data()
{
    QTest::addColumn<QString>("app");
    QTest::addRow("kelta32") << "kelta32";
    QTest::addRow("keltados") << "keltados";
}

void TestFormUpdateHistory::screenshot()
{
    QFETCH(QString, app);
    UseEdition(app);
    // Only the work area is set here; PixelsPerInch keeps the struct's default.
    TFormUpdateHistory::ScreenMetrics = [] {
        TFormUpdateHistory::tScreenMetrics metrics;
        metrics.FullScreenClient = QRect(0, 0, 1100, 640);
        return metrics;
    };
    const QString updates = FFolder + QStringLiteral("updates/");
    if (app == QLatin1String("keltados")) {
        AddRow({updates + QStringLiteral("512A01.EXE"), QStringLiteral("Successful"),
                QDateTime(QDate(2024, 1, 20), QTime(10, 15, 30)), Rtf(QStringLiteral("Release 5.12 patch 1"))});
        AddRow({updates + QStringLiteral("513A02.EXE"), QStringLiteral("Successful"),
                QDateTime(QDate(2024, 3, 2), QTime(16, 5, 0)), Rtf(QStringLiteral("Release 5.13 patch 2"))});
    } else {
        AddSampleRows();
    }
    TFormUpdateHistory* form = ShowForm();
    QVERIFY(form);
    // Beside the test program, for people to look at.
    const QString folder = QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots/");
    QDir().mkpath(folder);
    const QImage image = form->grab().toImage();
    QVERIFY(image.save(folder + QStringLiteral("history-%1.png").arg(app)));
    // The grabbed image is in device pixels, so its size is the form's size times the device pixel
    // ratio.
    QCOMPARE(image.size(), form->size() * image.devicePixelRatio());
}

// This test shows widgets, so it needs the full application object.
QTEST_MAIN(TestFormUpdateHistory)
#include "tst_formupdatehistory.moc"

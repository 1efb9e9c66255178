// The status bar: its panes and captions, the global status functions and
// the flag they keep, the time and byte texts, and the cancel button.

#include "ProcessStart.h"
#include "QentProgressBar.h"
#include "QentStatusBar.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLocale>
#include <QTest>
#include <QToolButton>
#include <QVBoxLayout>

#include <memory>
#include <stdexcept>

namespace {

// One gibibyte, 1,073,741,824 bytes. Multiples such as 5 * GiB push counts past the 32-bit range,
// so the tests show that the bar and the texts work with 64-bit values.
constexpr qint64 GiB = qint64(1) << 30;

// Posts a queued call and tells whether it has run: the way to see whether
// an operation let pending events run.
class PendingProbe {
public:
    // The lambda is posted to the application object with a queued connection, so it runs only
    // when the event loop dispatches posted events. An operation that processes events makes Ran()
    // true; one that does not leaves it false.
    PendingProbe()
    {
        // The lambda keeps its own copy of the shared pointer, so the flag stays alive even if the
        // probe goes out of scope before the queued call is dispatched.
        QMetaObject::invokeMethod(
            qApp, [flag = FRan] { *flag = true; }, Qt::QueuedConnection);
    }
    // Reads the shared flag, which stays false until the queued call has been dispatched.
    bool Ran() const { return *FRan; }

private:
    std::shared_ptr<bool> FRan = std::make_shared<bool>(false);
};

// True only when an override cursor is set and the one on top of the stack has the busy shape.
// With no override cursor, the first test short-circuits and the null pointer is never
// dereferenced.
bool BusyCursorShown()
{
    return QGuiApplication::overrideCursor() && QGuiApplication::overrideCursor()->shape() == Qt::BusyCursor;
}

// Beside the test program, for people to look at.
QString ScreenshotFolder()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots/");
}

} // namespace

// Each test gets a fresh window holding one status bar from init(), which cleanup() tears down
// again. This way the global status bar pointer and the ProcessDone flag start from the same state
// in every test function.
class TestStatusBar : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void createdWithOptionalPanesHidden();
    void statusTextShowsAndHidesItsPane();
    void statusRunsPendingEventsOnlyOnChange();
    void status2RunsNoEvents();
    void readingShowCancelRunsEvents();
    void panesLineUpInFixedOrder();
    void showProgressSizesAndColoursTheBar();
    void busyIndicator();
    void transferDisplay();
    void busyDuringTransferShowsWorkingAndPercentage();
    void transferOfUnknownSizeNeverFails();
    void nextTransferStartsFresh();
    void elapsedText_data();
    void elapsedText();
    void remainingText_data();
    void remainingText();
    void resumedRemainingUsesThisAttempt_data();
    void resumedRemainingUsesThisAttempt();
    void timePanesChangeOnlyWithProgress();
    void bytesPaneFitsItsCaption();
    void bytesCaption_data();
    void bytesCaption();
    void freeFunctionsWithoutStatusBar();
    void showStatusTargetsPaneOrStatus();
    void globalStatusBarForgetsDestroyedBar();
    void cancelButtonWithoutActionDoesNothing();
    void cancelButtonRunsItsAction();
    void cancelButtonKeepsActionErrorsInside();
    void screenshot();

private:
    // Owns the host window. The status bar is its child and is destroyed with it, which is why
    // FBar is a plain non-owning pointer that is reset to null alongside it.
    std::unique_ptr<QWidget> FWindow;
    tQentStatusBar* FBar = nullptr;
};

void TestStatusBar::initTestCase()
{
    // Fixes the default locale to US English so the byte captions group digits with commas, as in
    // "5,120", on any machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

void TestStatusBar::init()
{
    FWindow = std::make_unique<QWidget>();
    FWindow->resize(590, 60);
    auto* layout = new QVBoxLayout(FWindow.get());
    layout->setContentsMargins(0, 0, 0, 0);
    // The stretch pushes the status bar to the bottom of the 590 by 60 window, the place it takes
    // in a main window.
    layout->addStretch(1);
    FBar = new tQentStatusBar(FWindow.get());
    layout->addWidget(FBar);
    // The free functions (SetStatusText, ShowStatus, StartBusyIndicator, BeginTransferDisplay and
    // the rest) act through this global, so it must point at the new bar before any test calls
    // them.
    GlobalStatusBar = FBar;
    // A previous test may have ended with a transfer display open, which leaves the flag cleared.
    // Setting it here keeps that leftover from failing this test's checks.
    ProcessDone = true;
}

void TestStatusBar::cleanup()
{
    // The display is ended while the bar still exists, so its state is reset through the bar
    // before the window and the bar are destroyed.
    EndProgressDisplay();
    FWindow.reset();
    FBar = nullptr;
    // Each override cursor that is set pushes onto a stack and each restore pops one, so the loop
    // pops them all. Otherwise a test that begins a transfer without ending it would leave the
    // busy cursor in place for later tests.
    while (QGuiApplication::overrideCursor())
        QGuiApplication::restoreOverrideCursor();
    ProcessDone = true;
}

void TestStatusBar::createdWithOptionalPanesHidden()
{
    // The fresh bar is 22 pixels high and every optional pane starts hidden. The fixed pane widths
    // checked here (progress 86, cancel 20, elapsed and remaining 50) are what the later layout
    // and geometry checks rely on.
    QCOMPARE(FBar->height(), 22);
    QVERIFY(!FBar->ShowProgress());
    QVERIFY(!FBar->ShowCancel());
    QVERIFY(!FBar->ShowElapsed());
    QVERIFY(!FBar->ShowRemaining());
    QVERIFY(!FBar->ShowBytes());
    QCOMPARE(FBar->Status(), QString());
    QCOMPARE(FBar->Status2(), QString());
    QCOMPARE(FBar->StatusPaneElapsed->text(), QString());
    QCOMPARE(FBar->StatusPaneRemaining->text(), QString());
    QCOMPARE(FBar->StatusPaneBytes->text(), QString());
    QCOMPARE(FBar->StatusPaneElapsed->toolTip(), QStringLiteral("Elapsed time"));
    QCOMPARE(FBar->StatusPaneRemaining->toolTip(), QStringLiteral("Estimated Time Remaining"));
    QCOMPARE(FBar->StatusPaneBytes->toolTip(), QStringLiteral("Bytes Transferred"));
    QCOMPARE(FBar->StatusPaneProgress->width(), 86);
    QCOMPARE(FBar->StatusPaneCancel->width(), 20);
    QCOMPARE(FBar->StatusPaneElapsed->width(), 50);
    QCOMPARE(FBar->StatusPaneRemaining->width(), 50);
    QCOMPARE(FBar->CancelAction(), nullptr);

    // The default look of the embedded progress bar: a black bar with a blue fade, bold yellow
    // text centred, speed 75 and maximum 100. Its geometry starts one pixel in from the top left
    // of the progress pane.
    TQentProgressBar* bar = FBar->ProgressBar;
    QVERIFY(!bar->Active());
    QVERIFY(bar->ShowPercentDone());
    QVERIFY(!bar->Threaded());
    QCOMPARE(bar->Color(), QColor(Qt::black));
    QCOMPARE(bar->FadeColor(), QColor(Qt::blue));
    QCOMPARE(bar->FontColor(), QColor(Qt::yellow));
    QVERIFY(bar->font().bold());
    QCOMPARE(bar->Alignment(), Qt::AlignHCenter);
    QCOMPARE(bar->Speed(), 75);
    QCOMPARE(bar->Max(), 100);
    QCOMPARE(bar->geometry(), QRect(1, 1, 84, 18));
    QVERIFY(ProcessDone);
}

void TestStatusBar::statusTextShowsAndHidesItsPane()
{
    FWindow->show();
    // SetStatusText both sets the text and shows or hides the status pane: an empty string hides
    // it, and any other text shows it again. The window is shown first because isVisible() is true
    // only when every parent is shown too.
    SetStatusText(QStringLiteral("Connecting"));
    QCOMPARE(FBar->Status(), QStringLiteral("Connecting"));
    QVERIFY(FBar->StatusPane->isVisible());
    SetStatusText(QString());
    QCOMPARE(FBar->Status(), QString());
    QVERIFY(FBar->StatusPane->isHidden());
    SetStatusText(QStringLiteral("Checking for new files."));
    QVERIFY(FBar->StatusPane->isVisible());
}

void TestStatusBar::statusRunsPendingEventsOnlyOnChange()
{
    // SetStatus lets pending events run only when the text actually changes. The same text again
    // leaves the probe waiting, a new text or clearing a non-empty text runs it, and clearing an
    // already empty status runs nothing. This first call sets the baseline before any probe is
    // posted.
    FBar->SetStatus(QStringLiteral("Connected"));
    {
        PendingProbe probe;
        FBar->SetStatus(QStringLiteral("Connected"));
        QVERIFY(!probe.Ran());
        FBar->SetStatus(QStringLiteral("Updating log."));
        QVERIFY(probe.Ran());
    }
    {
        PendingProbe probe;
        FBar->SetStatus(QString());
        QVERIFY(probe.Ran());
    }
    {
        PendingProbe probe;
        FBar->SetStatus(QString());
        QVERIFY(!probe.Ran());
    }
}

void TestStatusBar::status2RunsNoEvents()
{
    // Unlike SetStatus, SetStatus2 never lets events run, whether setting or clearing, yet it
    // still shows the second pane for text and hides it for an empty string. The test uses
    // isHidden because the window is not shown here.
    PendingProbe probe;
    FBar->SetStatus2(QStringLiteral("second"));
    QCOMPARE(FBar->Status2(), QStringLiteral("second"));
    QVERIFY(!FBar->StatusPane2->isHidden());
    QVERIFY(!probe.Ran());
    FBar->SetStatus2(QString());
    QVERIFY(FBar->StatusPane2->isHidden());
    QVERIFY(!probe.Ran());
}

void TestStatusBar::readingShowCancelRunsEvents()
{
    // Even the getter ShowCancel processes pending events, so merely reading it runs the probe;
    // the setter does too. Once shown, the button sits at 1,1 and is 18 by 18 inside the 20-pixel
    // pane.
    PendingProbe probe;
    QVERIFY(!FBar->ShowCancel());
    QVERIFY(probe.Ran());

    PendingProbe second;
    FBar->SetShowCancel(true);
    QVERIFY(second.Ran());
    QCOMPARE(FBar->RzToolbarButtonGlobalCancel->geometry(), QRect(1, 1, 18, 18));
    QCOMPARE(FBar->StatusPaneCancel->width(), 20);
}

void TestStatusBar::panesLineUpInFixedOrder()
{
    // An exposed window is needed so the layout gives the panes real positions. The processEvents
    // call below applies the pending layout requests before any positions are read.
    FWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(FWindow.get()));
    FBar->SetStatus(QStringLiteral("Downloading update ..."));
    FBar->SetStatus2(QStringLiteral("two"));
    // Switched on in a scrambled order, they still line up the same way.
    FBar->SetShowBytes(true);
    FBar->SetShowRemaining(true);
    FBar->SetShowCancel(true);
    FBar->SetShowElapsed(true);
    FBar->SetShowProgress(true);
    QApplication::processEvents();

    // The expected left-to-right order: progress first at x 0, and the main status pane last.
    const QList<QWidget*> order = {FBar->StatusPaneProgress,  FBar->StatusPaneCancel, FBar->StatusPaneElapsed,
                                   FBar->StatusPaneRemaining, FBar->StatusPaneBytes,  FBar->StatusPane2,
                                   FBar->StatusPane};
    // Each pane must start at or after the right edge of the one before, so panes never overlap.
    // For example, a progress pane at 0 that is 86 wide ends at 85, so cancel must start at 86 or
    // later. The object name in the message tells which pane broke the order.
    for (qsizetype i = 1; i < order.size(); ++i)
        QVERIFY2(order[i]->x() > order[i - 1]->x() + order[i - 1]->width() - 1, qPrintable(order[i]->objectName()));
    QCOMPARE(FBar->StatusPaneProgress->x(), 0);
    // The status text takes what is left up to the right edge.
    QCOMPARE(FBar->StatusPane->x() + FBar->StatusPane->width(), FBar->StatusBarMain->width());

    // Hidden panes leave no gap: elapsed moves up next to the progress pane.
    FBar->SetShowCancel(false);
    QApplication::processEvents();
    // With cancel hidden, elapsed starts within two pixels of the progress pane's width. This
    // shows that the hidden pane's 20 pixels are not kept as a gap.
    QVERIFY(FBar->StatusPaneElapsed->x() <= FBar->StatusPaneProgress->width() + 2);
}

void TestStatusBar::showProgressSizesAndColoursTheBar()
{
    TQentProgressBar* bar = FBar->ProgressBar;
    FBar->SetShowProgress(true);
    QVERIFY(FBar->ShowProgress());
    // The bar's rectangle is derived from the pane's current size (one pixel in at the top left,
    // three less in each dimension), so it follows the pane rather than fixed numbers.
    QCOMPARE(bar->geometry(),
             QRect(1, 1, FBar->StatusPaneProgress->width() - 3, FBar->StatusPaneProgress->height() - 3));
    QCOMPARE(bar->Color(), QColor(Qt::black));
    // Hiding the progress pane recolours the bar with the palette's Button colour; showing the
    // pane again restores black.
    FBar->SetShowProgress(false);
    QVERIFY(!FBar->ShowProgress());
    QCOMPARE(bar->Color(), FBar->palette().color(QPalette::Button));
    FBar->SetShowProgress(true);
    QCOMPARE(bar->Color(), QColor(Qt::black));
}

void TestStatusBar::busyIndicator()
{
    // StartBusyIndicator shows the progress pane, makes the bar active with the caption "Working"
    // and no percentage, and starts its timer.
    StartBusyIndicator();
    TQentProgressBar* bar = FBar->ProgressBar;
    QVERIFY(FBar->ShowProgress());
    QVERIFY(bar->Active());
    QVERIFY(!bar->ShowPercentDone());
    QCOMPARE(bar->Caption(), QStringLiteral("Working"));
    QCOMPARE(bar->DisplayText(), QStringLiteral("Working"));
    QVERIFY(bar->TimerRunning());

    // Cancel is shown first to prove that StopBusyIndicator hides it along with the progress pane,
    // and also stops the timer.
    FBar->SetShowCancel(true);
    StopBusyIndicator();
    QVERIFY(!bar->Active());
    QVERIFY(!FBar->ShowProgress());
    QVERIFY(!FBar->ShowCancel());
    QVERIFY(!bar->TimerRunning());
    QVERIFY(ProcessDone); // the busy indicator leaves the flag alone
}

void TestStatusBar::transferDisplay()
{
    // Cancel is shown beforehand to prove that BeginTransferDisplay hides it.
    FBar->SetShowCancel(true);
    // Starting a 20480-byte transfer clears ProcessDone, sets the busy cursor, and shows the
    // progress, bytes, elapsed and remaining panes. It resets the bar to the range 0..20480 at 0,
    // with the percentage on and no caption. StartTime is taken now in UTC; the 5-second tolerance
    // allows for a slow machine.
    BeginTransferDisplay(20480);
    TQentProgressBar* bar = FBar->ProgressBar;
    QVERIFY(!ProcessDone);
    QVERIFY(BusyCursorShown());
    QVERIFY(FBar->ShowProgress());
    QVERIFY(FBar->ShowBytes());
    QVERIFY(FBar->ShowElapsed());
    QVERIFY(FBar->ShowRemaining());
    QVERIFY(!FBar->ShowCancel());
    QVERIFY(bar->Active());
    QCOMPARE(bar->Min(), 0);
    QCOMPARE(bar->Max(), 20480);
    QCOMPARE(bar->Progress(), 0);
    QVERIFY(bar->ShowPercentDone());
    QCOMPARE(bar->Caption(), QString());
    QVERIFY(FBar->StartTime.isValid());
    QVERIFY(qAbs(FBar->StartTime.msecsTo(QDateTime::currentDateTimeUtc())) < 5000);

    // AdvanceProgress takes a delta of bytes, not a position. 5120 of 20480 is 25 percent, shown
    // as " 25%" with a leading space. Less than a second has passed, so both time panes read
    // 00:00:00.
    FBar->AdvanceProgress(5120);
    QCOMPARE(bar->Progress(), 5120);
    QCOMPARE(bar->DisplayText(), QStringLiteral(" 25%"));
    QCOMPARE(FBar->StatusPaneElapsed->text(), QStringLiteral("00:00:00"));
    QCOMPARE(FBar->StatusPaneRemaining->text(), QStringLiteral("00:00:00"));
    // The bytes pane is filled by its own call, not by AdvanceProgress, and groups digits per the
    // locale set in initTestCase.
    FBar->SetBytesCaption(5120);
    QCOMPARE(FBar->StatusPaneBytes->text(), QStringLiteral("5,120 of 20,480 bytes"));

    // EndProgressDisplay undoes all of this: the flag is set again, the override cursor is gone,
    // the bar is inactive and every transfer pane is hidden.
    EndProgressDisplay();
    QVERIFY(ProcessDone);
    QVERIFY(!QGuiApplication::overrideCursor());
    QVERIFY(!bar->Active());
    QVERIFY(!FBar->ShowProgress());
    QVERIFY(!FBar->ShowBytes());
    QVERIFY(!FBar->ShowElapsed());
    QVERIFY(!FBar->ShowRemaining());
    QVERIFY(!FBar->ShowCancel());

    // The flags of the call that the program never passes.
    BeginTransferDisplay(100, false, false, false, true);
    // After the call with these four flags, ProcessDone stays set, the time panes stay hidden and
    // the percentage starts off. The first AdvanceProgress turns the percentage on anyway, but
    // leaves the elapsed pane empty.
    QVERIFY(ProcessDone);
    QVERIFY(!FBar->ShowElapsed());
    QVERIFY(!FBar->ShowRemaining());
    QVERIFY(!bar->ShowPercentDone());
    FBar->AdvanceProgress(10);
    QVERIFY(bar->ShowPercentDone()); // bytes arriving always show the share
    QCOMPARE(FBar->StatusPaneElapsed->text(), QString());
}

void TestStatusBar::busyDuringTransferShowsWorkingAndPercentage()
{
    // What the scanner does around one download.
    BeginTransferDisplay(2000);
    // Inside a transfer, the busy caption and the percentage are combined: 500 of 2000 shows
    // "Working 25%".
    StartBusyIndicator();
    TQentProgressBar* bar = FBar->ProgressBar;
    QCOMPARE(bar->DisplayText(), QStringLiteral("Working"));
    FBar->AdvanceProgress(500);
    QCOMPARE(bar->DisplayText(), QStringLiteral("Working 25%"));
    // This advance takes progress to 5500, past the 2000 maximum, and the text stops at "Working
    // 100%".
    FBar->AdvanceProgress(5000);
    QCOMPARE(bar->DisplayText(), QStringLiteral("Working 100%"));
    // Stopping the busy indicator hides only the progress pane. The bytes pane and the cleared
    // ProcessDone stay until EndProgressDisplay.
    StopBusyIndicator();
    QVERIFY(!FBar->ShowProgress());
    QVERIFY(FBar->ShowBytes()); // the transfer display stays until it is ended
    QVERIFY(!ProcessDone);
    EndProgressDisplay();
    QVERIFY(ProcessDone);
}

void TestStatusBar::transferOfUnknownSizeNeverFails()
{
    // A total of 0 means a size not known in advance. Progress still counts up to 8192, but
    // PercentDone reports -1, the text stays "Working" with no percentage, and the remaining pane
    // stays empty, so nothing is divided by the zero total.
    BeginTransferDisplay(0);
    StartBusyIndicator();
    // StartTime is moved 90 s back so elapsed reads 00:01:30. The elapsed pane is written by
    // AdvanceProgress, so StartTime must be set before the advances.
    FBar->StartTime = QDateTime::currentDateTimeUtc().addSecs(-90);
    FBar->AdvanceProgress(4096);
    FBar->AdvanceProgress(4096);
    TQentProgressBar* bar = FBar->ProgressBar;
    QCOMPARE(bar->Progress(), 8192);
    QCOMPARE(bar->PercentDone(), -1);
    QCOMPARE(bar->DisplayText(), QStringLiteral("Working"));
    QCOMPARE(FBar->StatusPaneRemaining->text(), QString());
    QCOMPARE(FBar->StatusPaneElapsed->text(), QStringLiteral("00:01:30"));
    FBar->SetBytesCaption(8192);
    QCOMPARE(FBar->StatusPaneBytes->text(), QStringLiteral("8,192 of 0 bytes"));
    // Painting a bar without a percentage is fine too.
    QVERIFY(!bar->RenderBackBuffer().isNull());
}

void TestStatusBar::nextTransferStartsFresh()
{
    BeginTransferDisplay(1000);
    // Setting StartTime 30 s back gives the elapsed pane some text, which the next
    // BeginTransferDisplay must clear.
    FBar->StartTime = QDateTime::currentDateTimeUtc().addSecs(-30);
    FBar->AdvanceProgress(1000);
    FBar->SetBytesCaption(1000);
    QVERIFY(!FBar->StatusPaneElapsed->text().isEmpty());

    // A new transfer resets progress to 0 and empties the bytes pane and both time panes. The 5
    // GiB maximum checks that the bar holds a 64-bit range: 4 GiB of 5 GiB must read 80 percent.
    BeginTransferDisplay(5 * GiB);
    QCOMPARE(FBar->ProgressBar->Progress(), 0);
    QCOMPARE(FBar->ProgressBar->Max(), 5 * GiB);
    QCOMPARE(FBar->StatusPaneBytes->text(), QString());
    QCOMPARE(FBar->StatusPaneElapsed->text(), QString());
    QCOMPARE(FBar->StatusPaneRemaining->text(), QString());
    FBar->AdvanceProgress(4 * GiB);
    QCOMPARE(FBar->ProgressBar->Progress(), 4 * GiB);
    QCOMPARE(FBar->ProgressBar->PercentDone(), 80);
}

void TestStatusBar::elapsedText_data()
{
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("expected");

    // Elapsed time is shown in whole seconds as hh:mm:ss. 500 ms truncates to 00:00:00, 61,000 ms
    // gives 00:01:01, and hours wrap at 24, so 25 hours reads 01:00:00.
    QTest::addRow("start") << qint64(0) << "00:00:00";
    QTest::addRow("under a second") << qint64(500) << "00:00:00";
    QTest::addRow("61 s") << qint64(61'000) << "00:01:01";
    QTest::addRow("one hour") << qint64(3'600'000) << "01:00:00";
    QTest::addRow("last second of a day") << qint64(86'399'000) << "23:59:59";
    QTest::addRow("25 hours count modulo 24") << qint64(25 * 3'600'000) << "01:00:00";
}

void TestStatusBar::elapsedText()
{
    QFETCH(qint64, elapsedMs);
    QFETCH(QString, expected);
    // StartTime is set that far in the past, and ElapsedText measures from it to now. The few
    // milliseconds the test itself takes do not reach the next second.
    FBar->StartTime = QDateTime::currentDateTimeUtc().addMSecs(-elapsedMs);
    QCOMPARE(FBar->ElapsedText(), expected);
}

void TestStatusBar::remainingText_data()
{
    QTest::addColumn<qint64>("progress");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<qint64>("elapsedMs");
    QTest::addColumn<QString>("expected");

    // The expected texts scale elapsed time by bytes still to come over bytes done. For example,
    // 25 of 100 after 60 s gives 60 × 75 / 25 = 180 s, or 00:03:00; 10 of 100 after 1500 s gives
    // 13,500 s, or 03:45:00. No progress or a zero total gives an empty text, and progress at or
    // past the total gives 00:00:00.
    QTest::addRow("nothing yet") << qint64(0) << qint64(100) << qint64(60'000) << "";
    QTest::addRow("25 percent after a minute") << qint64(25) << qint64(100) << qint64(60'000) << "00:03:00";
    QTest::addRow("half after 10 s") << qint64(50) << qint64(100) << qint64(10'000) << "00:00:10";
    QTest::addRow("done") << qint64(100) << qint64(100) << qint64(10'000) << "00:00:00";
    QTest::addRow("beyond the total") << qint64(150) << qint64(100) << qint64(10'000) << "00:00:00";
    QTest::addRow("10 percent after 25 minutes") << qint64(10) << qint64(100) << qint64(25 * 60'000) << "03:45:00";
    // The same ratio with byte counts past 32 bits: a quarter of 5 GiB in 60 s still gives
    // 00:03:00.
    QTest::addRow("5 GiB, a quarter after a minute") << 5 * GiB / 4 << 5 * GiB << qint64(60'000) << "00:03:00";
    QTest::addRow("unknown total") << qint64(4096) << qint64(0) << qint64(60'000) << "";
}

void TestStatusBar::remainingText()
{
    QFETCH(qint64, progress);
    QFETCH(qint64, total);
    QFETCH(qint64, elapsedMs);
    QFETCH(QString, expected);

    // The text is checked both from RemainingText and from the pane, which AdvanceProgress fills,
    // so StartTime is moved before the advance.
    BeginTransferDisplay(total);
    FBar->StartTime = QDateTime::currentDateTimeUtc().addMSecs(-elapsedMs);
    FBar->AdvanceProgress(progress);
    QCOMPARE(FBar->RemainingText(), expected);
    QCOMPARE(FBar->StatusPaneRemaining->text(), expected);
}

void TestStatusBar::resumedRemainingUsesThisAttempt_data()
{
    QTest::addColumn<qint64>("held");   // where the bar stands when the try begins
    QTest::addColumn<qint64>("gained"); // what the try brought since
    QTest::addColumn<qint64>("tryMs");  // in this long
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("expected");
    // The display began ten minutes ago (earlier tries, pauses); only this
    // try's bytes and time give the rate.
    QTest::addRow("resumed at 60 percent") << qint64(600) << qint64(100) << qint64(10000) << qint64(1000) << "00:00:30";
    // Only this try's bytes and time set the rate. In the first row, 100 bytes in 10 s is 10
    // bytes/s, and 300 bytes left makes 30 s. In this row, 10 bytes in 60 s with 90 bytes left
    // makes 540 s, or 00:09:00, even though the bar already stood at 900.
    QTest::addRow("slow after a fast start")
        << qint64(900) << qint64(10) << qint64(60000) << qint64(1000) << "00:09:00";
    QTest::addRow("nothing yet in this try") << qint64(500) << qint64(0) << qint64(5000) << qint64(1000) << "";
}

void TestStatusBar::resumedRemainingUsesThisAttempt()
{
    QFETCH(qint64, held);
    QFETCH(qint64, gained);
    QFETCH(qint64, tryMs);
    QFETCH(qint64, total);
    QFETCH(QString, expected);

    BeginTransferDisplay(total);
    // The display start is put ten minutes back so a rate taken from StartTime and the whole
    // progress would differ. For example, 700 of 1000 after 600 s would give about 257 s, not 30.
    FBar->StartTime = QDateTime::currentDateTimeUtc().addSecs(-600);
    // BeginAttempt moves the bar to the held position. RateStartTime is overwritten right after it
    // so the length of the try is under the test's control.
    FBar->BeginAttempt(held);
    QCOMPARE(FBar->ProgressBar->Progress(), held);
    FBar->RateStartTime = QDateTime::currentDateTimeUtc().addMSecs(-tryMs);
    // When nothing was gained, no advance is made, and the remaining text stays empty, as for a
    // transfer with no bytes yet.
    if (gained > 0)
        FBar->AdvanceProgress(gained);
    QCOMPARE(FBar->ProgressBar->Progress(), held + gained);
    QCOMPARE(FBar->RemainingText(), expected);
}

void TestStatusBar::timePanesChangeOnlyWithProgress()
{
    // The time panes are filled only by AdvanceProgress. They stay empty after
    // BeginTransferDisplay, and moving StartTime and waiting leaves them unchanged. The next
    // advance then shows 2 minutes elapsed and 120 × 50 / 50 = 120 s remaining.
    BeginTransferDisplay(100);
    FBar->StartTime = QDateTime::currentDateTimeUtc().addSecs(-60);
    QCOMPARE(FBar->StatusPaneElapsed->text(), QString());
    FBar->AdvanceProgress(25);
    QCOMPARE(FBar->StatusPaneElapsed->text(), QStringLiteral("00:01:00"));
    QCOMPARE(FBar->StatusPaneRemaining->text(), QStringLiteral("00:03:00"));
    FBar->StartTime = QDateTime::currentDateTimeUtc().addSecs(-120);
    QTest::qWait(20);
    QCOMPARE(FBar->StatusPaneElapsed->text(), QStringLiteral("00:01:00")); // no timer behind them
    FBar->AdvanceProgress(25);
    QCOMPARE(FBar->StatusPaneElapsed->text(), QStringLiteral("00:02:00"));
    QCOMPARE(FBar->StatusPaneRemaining->text(), QStringLiteral("00:02:00"));
}

void TestStatusBar::bytesPaneFitsItsCaption()
{
    // The pane is held at its width while captions keep it; every caption
    // still fits, whether it grows by a digit, keeps its width, or the next
    // transfer starts with a short one.
    auto fits = [this] {
        // The width the caption needs is its text advance plus both margins and both frame sides.
        // The pane passes if it is at least that wide but less than 20 pixels wider. processEvents
        // first lets the layout apply any size change the new caption asked for.
        QLabel* pane = FBar->StatusPaneBytes;
        QCoreApplication::processEvents();
        const int needed =
            pane->fontMetrics().horizontalAdvance(pane->text()) + 2 * pane->margin() + 2 * pane->frameWidth();
        return pane->width() >= needed && pane->width() - needed < 20;
    };
    FBar->show();
    BeginTransferDisplay(5 * GiB);
    // The counts grow by digits and by group separators up to 5 GiB. Because AdvanceProgress takes
    // a delta, passing the difference from the current progress moves the bar to each count.
    for (qint64 count : {qint64(7), qint64(8), qint64(98), qint64(4096), qint64(4097), qint64(123456789),
                         qint64(923456789), 5 * GiB}) {
        FBar->AdvanceProgress(count - FBar->ProgressBar->Progress());
        FBar->SetBytesCaption(count);
        QVERIFY2(fits(), qPrintable(FBar->StatusPaneBytes->text()));
    }
    // After the widest caption, a new, smaller transfer must make the pane narrower again, so the
    // width the pane kept is not a floor across transfers.
    const int wide = FBar->StatusPaneBytes->width();
    BeginTransferDisplay(100);
    FBar->SetBytesCaption(1);
    QVERIFY(fits());
    QVERIFY(FBar->StatusPaneBytes->width() < wide);
}

void TestStatusBar::bytesCaption_data()
{
    QTest::addColumn<qint64>("count");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<QString>("expected");

    // Both numbers use the locale's digit grouping. Zero and counts under a thousand get no
    // separator, and 5 GiB prints all ten digits.
    QTest::addRow("small") << qint64(1024) << qint64(20480) << "1,024 of 20,480 bytes";
    QTest::addRow("nothing") << qint64(0) << qint64(0) << "0 of 0 bytes";
    QTest::addRow("under a thousand") << qint64(999) << qint64(999) << "999 of 999 bytes";
    QTest::addRow("5 GiB") << 5 * GiB << 5 * GiB << "5,368,709,120 of 5,368,709,120 bytes";
}

void TestStatusBar::bytesCaption()
{
    QFETCH(qint64, count);
    QFETCH(qint64, total);
    QFETCH(QString, expected);
    // BytesText is static and formats without a bar; SetBytesCaption must put the same text into
    // the pane.
    QCOMPARE(tQentStatusBar::BytesText(count, total), expected);
    BeginTransferDisplay(total);
    FBar->SetBytesCaption(count);
    QCOMPARE(FBar->StatusPaneBytes->text(), expected);
}

void TestStatusBar::freeFunctionsWithoutStatusBar()
{
    // With no global bar, every free function does nothing. ShowStatus leaves even an explicitly
    // passed pane untouched, and FBar keeps an empty status and an inactive bar.
    GlobalStatusBar = nullptr;
    QLabel pane;
    pane.setText(QStringLiteral("before"));
    ShowStatus(QStringLiteral("after"), &pane);
    QCOMPARE(pane.text(), QStringLiteral("before"));
    SetStatusText(QStringLiteral("nothing"));
    StartBusyIndicator();
    StopBusyIndicator();
    QCOMPARE(FBar->Status(), QString());
    QVERIFY(!FBar->ProgressBar->Active());

    // The flag still follows the transfer display.
    BeginTransferDisplay(100);
    // BeginTransferDisplay still clears ProcessDone and EndProgressDisplay still sets it, even
    // though no pane is shown.
    QVERIFY(!ProcessDone);
    QVERIFY(!FBar->ShowProgress());
    EndProgressDisplay();
    QVERIFY(ProcessDone);
}

void TestStatusBar::showStatusTargetsPaneOrStatus()
{
    // ShowStatus without a pane writes the main status; with a pane it writes only that pane and
    // leaves the status as it was. An empty text hides the status pane, as SetStatusText does.
    ShowStatus(QStringLiteral("Update source = /srv/updates/"));
    QCOMPARE(FBar->Status(), QStringLiteral("Update source = /srv/updates/"));
    ShowStatus(QStringLiteral("1 of 3"), FBar->StatusPane2);
    QCOMPARE(FBar->StatusPane2->text(), QStringLiteral("1 of 3"));
    QCOMPARE(FBar->Status(), QStringLiteral("Update source = /srv/updates/"));
    ShowStatus(QString());
    QCOMPARE(FBar->Status(), QString());
    QVERIFY(FBar->StatusPane->isHidden());
}

void TestStatusBar::globalStatusBarForgetsDestroyedBar()
{
    // The global is a guarded pointer: destroying the window deletes the bar and leaves the
    // pointer null rather than dangling. After that, the free functions still run and the flag
    // still changes, and cleanup's EndProgressDisplay then runs against the null global.
    QVERIFY(GlobalStatusBar == FBar);
    FWindow.reset();
    FBar = nullptr;
    QVERIFY(GlobalStatusBar.isNull());
    SetStatusText(QStringLiteral("no crash"));
    BeginTransferDisplay(10);
    QVERIFY(!ProcessDone);
}

void TestStatusBar::cancelButtonWithoutActionDoesNothing()
{
    // A click with no cancel action set runs nothing and leaves the cancel pane shown.
    FBar->SetShowCancel(true);
    FBar->RzToolbarButtonGlobalCancel->click();
    QVERIFY(FBar->CancelAction() == nullptr);
    QVERIFY(FBar->ShowCancel());
}

void TestStatusBar::cancelButtonRunsItsAction()
{
    // The action lives on the stack and outlives the click; runs must count exactly one trigger
    // for the one mouse click.
    QAction cancel(QStringLiteral("&Cancel"));
    int runs = 0;
    bool cancelRequested = false;
    connect(&cancel, &QAction::triggered, this, [&runs, &cancelRequested] {
        ++runs;
        cancelRequested = true;
    });
    FBar->SetCancelAction(&cancel);
    QCOMPARE(FBar->CancelAction(), &cancel);
    FWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(FWindow.get()));
    // Cancel is shown only after BeginTransferDisplay, because starting the display hides it.
    BeginTransferDisplay(100);
    FBar->SetShowCancel(true);
    // A real mouse click on the exposed window, so the press and release go through the button's
    // event handling rather than through click().
    QTest::mouseClick(FBar->RzToolbarButtonGlobalCancel, Qt::LeftButton);
    QCOMPARE(runs, 1);
    QVERIFY(cancelRequested);
}

void TestStatusBar::cancelButtonKeepsActionErrorsInside()
{
    // Parented to the window so it is deleted along with the window if the test stops early.
    auto* cancel = new QAction(QStringLiteral("&Cancel"), FWindow.get());
    // The handler throws, and the status bar's click handling must catch the exception so it never
    // leaves the click call.
    connect(cancel, &QAction::triggered, this, [] { throw std::runtime_error("cancel failed"); });
    FBar->SetCancelAction(cancel);
    FBar->SetShowCancel(true);
    FBar->RzToolbarButtonGlobalCancel->click(); // must not throw out of the click
    // A destroyed action is forgotten rather than run.
    delete cancel;
    // Deleting the action makes CancelAction report null, so the second click finds nothing to
    // run.
    QCOMPARE(FBar->CancelAction(), nullptr);
    FBar->RzToolbarButtonGlobalCancel->click();
}

void TestStatusBar::screenshot()
{
    // The window is shrunk to the bar's 22-pixel height so the grabbed picture holds just the
    // status bar.
    FWindow->resize(590, 22);
    FWindow->show();
    QVERIFY(QTest::qWaitForWindowExposed(FWindow.get()));
    SetStatusText(QStringLiteral("Downloading update ..."));
    BeginTransferDisplay(20480);
    StartBusyIndicator();
    FBar->SetShowCancel(true);
    // Moved one minute back so the elapsed pane shows 00:01:00 in the picture.
    FBar->StartTime = QDateTime::currentDateTimeUtc().addSecs(-60);
    FBar->AdvanceProgress(5120);
    FBar->SetBytesCaption(5120);
    // Sixty ticks advance the bar's blue sweep without waiting on its timer, so the sweep appears
    // in the grab.
    for (int i = 0; i < 60; ++i)
        FBar->ProgressBar->AnimationTick();
    QApplication::processEvents();
    const QImage image = FBar->grab().toImage();
    QDir().mkpath(ScreenshotFolder());
    QVERIFY(image.save(ScreenshotFolder() + QStringLiteral("statusbar-transfer.png")));
    QCOMPARE(image.size(), QSize(FBar->width(), 22));
    // The progress pane holds the black bar with its blue sweep.
    int blue = 0;
    // Row 10 across x 2 to 83 lies inside the progress bar. A pixel counts as sweep when its blue
    // is above 100 and its red below 50, which neither the black bar nor the yellow text meets.
    for (int x = 2; x < 84; ++x)
        if (qBlue(image.pixel(x, 10)) > 100 && qRed(image.pixel(x, 10)) < 50)
            ++blue;
    QVERIFY(blue > 0);

    // The second picture shows the plain status text after the transfer display has ended.
    EndProgressDisplay();
    SetStatusText(QStringLiteral("Connect Failed."));
    QApplication::processEvents();
    QVERIFY(FBar->grab().toImage().save(ScreenshotFolder() + QStringLiteral("statusbar-status.png")));
}

QTEST_MAIN(TestStatusBar)
#include "tst_statusbar.moc"

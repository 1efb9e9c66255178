// The animated progress bar: percentage rules, the sweep and what each phase
// paints, the pacing by timer and by worker thread.

#include "QentProgressBar.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QTest>

#include <climits>
#include <memory>

namespace {

// One GiB as a 64-bit value, so the 5 GiB rows below stay in range while their own arithmetic is
// done.
constexpr qint64 GiB = qint64(1) << 30;

bool IsBackground(QRgb Pixel, const QColor& Background)
{
    // An exact match on the RGB value; any blend of fade or text at that pixel makes this false.
    return Pixel == Background.rgb();
}

// The bar the status bar uses: black with a blue fade and yellow text.
std::unique_ptr<TQentProgressBar> MakeStatusStyleBar()
{
    // 84 by 18 pixels: the column bounds 25, 59 and 84 and the sampled row 9 in the tests assume
    // this size. Black background, pure blue fade and yellow text mean red marks text and blue
    // marks fade, which the two pixel helpers rely on.
    auto bar = std::make_unique<TQentProgressBar>();
    bar->resize(84, 18);
    bar->SetColor(Qt::black);
    bar->SetFadeColor(Qt::blue);
    bar->SetFontColor(Qt::yellow);
    QFont font = bar->font();
    font.setPixelSize(11);
    font.setBold(true);
    bar->setFont(font);
    return bar;
}

// Drives the sweep by hand, one AnimationTick per step, so a test reaches an exact phase without
// waiting on a timer.
void Tick(TQentProgressBar& Bar, int Count)
{
    for (int i = 0; i < Count; ++i)
        Bar.AnimationTick();
}

// Pixels of the fade: anything with blue in it (the text is yellow).
int FadePixelsInColumns(const QImage& Image, int FromX, int ToX)
{
    // Counts columns FromX up to but not including ToX, over every row; black and yellow both have
    // zero blue, so only fade pixels add to the count.
    int count = 0;
    for (int x = FromX; x < ToX; ++x)
        for (int y = 0; y < Image.height(); ++y)
            if (qBlue(Image.pixel(x, y)) > 0)
                ++count;
    return count;
}

QRect TextBounds(const QImage& Image)
{
    // Starts as a null rectangle; uniting 1x1 rectangles grows it into the box around every pixel
    // with red above 100, and it stays empty when no text is drawn. Black and the blue fade carry
    // no red, so this finds the yellow text.
    QRect bounds;
    for (int y = 0; y < Image.height(); ++y)
        for (int x = 0; x < Image.width(); ++x)
            if (qRed(Image.pixel(x, y)) > 100)
                bounds |= QRect(x, y, 1, 1);
    return bounds;
}

// Beside the test program, for people to look at.
QString ScreenshotFolder()
{
    // Sits under the executable's directory; screenshot() creates it before saving into it.
    return QCoreApplication::applicationDirPath() + QStringLiteral("/screenshots/");
}

} // namespace

// Each private slot is one test; a slot ending in _data supplies the rows that the slot of the
// same name fetches with QFETCH.
class TestProgressBar : public QObject {
    Q_OBJECT

private slots:
    void createdState();
    void percentDone_data();
    void percentDone();
    void displayText_data();
    void displayText();
    void tickInterval_data();
    void tickInterval();
    void sweepTurnsAtItsEdges();
    void gradientPattern();
    void firstSweepDrawsUpperHalfOnly();
    void fallingSweepFillsFromTheRight();
    void edgesPaintOnlyBackgroundButKeepText();
    void fullWidthAtTheTop();
    void textAlignment_data();
    void textAlignment();
    void activeTogglesVisibilityAndTimer();
    void settingActiveAgainKeepsTheSweep();
    void timerDrivesTheSweep();
    void threadedModePacesFromWorker();
    void restartInThreadedModeIsNotEndedByOldWorker();
    void destroyedWhileWorkerRuns();
    void workerThreadRunsWorkWhereAsked_data();
    void workerThreadRunsWorkWhereAsked();
    void resizeKeepsBackBufferInStep();
    void screenshot();
};

void TestProgressBar::createdState()
{
    TQentProgressBar bar;
    QCOMPARE(bar.size(), QSize(80, 16));
    QCOMPARE(bar.Progress(), 0);
    QCOMPARE(bar.Min(), 0);
    QCOMPARE(bar.Max(), 100);
    QCOMPARE(bar.Speed(), 75);
    QCOMPARE(bar.TimerInterval(), 25);
    QVERIFY(!bar.Active());
    QVERIFY(!bar.ShowPercentDone());
    QVERIFY(!bar.Threaded());
    QCOMPARE(bar.FadeColor(), QColor(128, 128, 128));
    QCOMPARE(bar.Color(), bar.palette().color(QPalette::Button));
    QCOMPARE(bar.Alignment(), Qt::AlignLeft);
    QVERIFY(!bar.TimerRunning());
    // Inactive: only the background.
    const QImage& image = bar.RenderBackBuffer();
    QCOMPARE(image.size(), QSize(80, 16));
    // Row 8 is the middle of the 16-pixel height; every pixel there must equal the button colour
    // exactly.
    for (int x = 0; x < image.width(); ++x)
        QVERIFY(IsBackground(image.pixel(x, 8), bar.Color()));
}

void TestProgressBar::percentDone_data()
{
    QTest::addColumn<qint64>("min");
    QTest::addColumn<qint64>("max");
    QTest::addColumn<qint64>("progress");
    QTest::addColumn<int>("expected");

    QTest::addRow("quarter of 200") << qint64(0) << qint64(200) << qint64(50) << 25;
    // Progress outside min to max clamps the result to 100 or 0 instead of going beyond.
    QTest::addRow("beyond max clamps to 100") << qint64(0) << qint64(100) << qint64(250) << 100;
    QTest::addRow("below min clamps to 0") << qint64(10) << qint64(110) << qint64(0) << 0;
    QTest::addRow("offset range") << qint64(100) << qint64(300) << qint64(150) << 25;
    // Ratios landing exactly on a half round to the even neighbour: 1/200 is 0.5% giving 0, 3/200
    // is 1.5% giving 2, 5/200 is 2.5% giving 2, while 11/2000 is 0.55% and rounds up to 1.
    QTest::addRow("half rounds down to even 0") << qint64(0) << qint64(200) << qint64(1) << 0;
    QTest::addRow("half rounds up to even 2") << qint64(0) << qint64(200) << qint64(3) << 2;
    QTest::addRow("half rounds down to even 2") << qint64(0) << qint64(200) << qint64(5) << 2;
    QTest::addRow("just above half") << qint64(0) << qint64(2000) << qint64(11) << 1;
    QTest::addRow("5 GiB transfer half way") << qint64(0) << 5 * GiB << (5 * GiB) / 2 << 50;
    // 4.5 GiB of 5 GiB is 90%; both values lie past the 32-bit range.
    QTest::addRow("5 GiB transfer past 4 GiB") << qint64(0) << 5 * GiB << 4 * GiB + GiB / 2 << 90;
    // Max 0, or max equal to min, means no known size, and PercentDone reports -1.
    QTest::addRow("unknown size: no percentage") << qint64(0) << qint64(0) << qint64(4096) << -1;
    QTest::addRow("equal non-zero bounds") << qint64(7) << qint64(7) << qint64(7) << -1;
    // From LLONG_MIN to LLONG_MAX the span is 2^64 - 1, more than qint64 holds; progress 0 lies
    // 2^63 above min, half the span, so 50.
    QTest::addRow("extreme bounds") << qint64(LLONG_MIN) << qint64(LLONG_MAX) << qint64(0) << 50;
}

void TestProgressBar::percentDone()
{
    QFETCH(qint64, min);
    QFETCH(qint64, max);
    QFETCH(qint64, progress);
    QFETCH(int, expected);

    // The same result whichever order the values arrive in.
    TQentProgressBar a;
    a.SetMin(min);
    a.SetMax(max);
    a.SetProgress(progress);
    QCOMPARE(a.PercentDone(), expected);

    TQentProgressBar b;
    b.SetProgress(progress);
    b.SetMax(max);
    b.SetMin(min);
    QCOMPARE(b.PercentDone(), expected);
    // Progress comes back exactly as set in every row, including 250 above max 100 and 0 below min
    // 10: only the percentage is clamped.
    QCOMPARE(b.Progress(), progress);
}

void TestProgressBar::displayText_data()
{
    QTest::addColumn<QString>("caption");
    QTest::addColumn<bool>("showPercent");
    QTest::addColumn<qint64>("max");
    QTest::addColumn<qint64>("progress");
    QTest::addColumn<QString>("expected");

    // The percentage is appended after the caption with a leading space, so on its own it reads "
    // 25%".
    QTest::addRow("percentage alone") << QString() << true << qint64(200) << qint64(50) << " 25%";
    QTest::addRow("caption and percentage") << "Working" << true << qint64(200) << qint64(50) << "Working 25%";
    // A caption made only of spaces counts as no caption.
    QTest::addRow("blank caption is not drawn") << "   " << true << qint64(200) << qint64(50) << " 25%";
    QTest::addRow("caption alone") << "Working" << false << qint64(200) << qint64(50) << "Working";
    QTest::addRow("nothing") << QString() << false << qint64(200) << qint64(50) << "";
    // With max 0 PercentDone is -1, so the percentage is dropped even though ShowPercentDone is
    // on.
    QTest::addRow("unknown size keeps caption") << "Working" << true << qint64(0) << qint64(1000) << "Working";
    QTest::addRow("unknown size, no caption") << QString() << true << qint64(0) << qint64(1000) << "";
    QTest::addRow("complete") << QString() << true << qint64(10) << qint64(10) << " 100%";
}

void TestProgressBar::displayText()
{
    QFETCH(QString, caption);
    QFETCH(bool, showPercent);
    QFETCH(qint64, max);
    QFETCH(qint64, progress);
    QFETCH(QString, expected);

    TQentProgressBar bar;
    bar.SetCaption(caption);
    bar.SetShowPercentDone(showPercent);
    bar.SetMax(max);
    bar.SetProgress(progress);
    QCOMPARE(bar.DisplayText(), expected);
}

void TestProgressBar::tickInterval_data()
{
    QTest::addColumn<int>("speed");
    QTest::addColumn<int>("interval");

    // Every row fits an interval of 100 minus speed held within 1 to 100: 75 gives 25, 100 would
    // give 0 and is raised to 1, -40 would give 140 and is lowered to 100.
    QTest::addRow("75") << 75 << 25;
    QTest::addRow("50") << 50 << 50;
    QTest::addRow("99") << 99 << 1;
    QTest::addRow("100") << 100 << 1;
    QTest::addRow("above 100") << 250 << 1;
    QTest::addRow("0") << 0 << 100;
    QTest::addRow("negative") << -40 << 100;
    // At INT_MIN and INT_MAX the plain 100 minus speed would overflow int, yet the interval still
    // lands on the bound.
    QTest::addRow("lowest integer") << INT_MIN << 100;
    QTest::addRow("highest integer") << INT_MAX << 1;
}

void TestProgressBar::tickInterval()
{
    QFETCH(int, speed);
    QFETCH(int, interval);
    TQentProgressBar bar;
    bar.SetSpeed(speed);
    // Speed keeps the raw value, even outside 0 to 100; only the interval is bounded, and
    // TimerInterval and TickInterval agree in every row.
    QCOMPARE(bar.Speed(), speed);
    QCOMPARE(bar.TimerInterval(), interval);
    QCOMPARE(bar.TickInterval(), interval);
}

void TestProgressBar::sweepTurnsAtItsEdges()
{
    auto bar = MakeStatusStyleBar();
    // Activation starts at phase 0, rising, inside the first sweep.
    bar->SetActive(true);
    QCOMPARE(bar->Phase(), 0);
    QVERIFY(bar->Rising());
    QVERIFY(bar->FirstSweep());

    Tick(*bar, 100);
    QCOMPARE(bar->Phase(), 100);
    QVERIFY(bar->Rising());
    QVERIFY(bar->FirstSweep());

    // The tick after 100 moves the phase to 101, reverses direction and ends the first sweep for
    // good.
    Tick(*bar, 1); // the turn at the top
    QCOMPARE(bar->Phase(), 101);
    QVERIFY(!bar->Rising());
    QVERIFY(!bar->FirstSweep());

    // Falling from 101 takes 101 ticks to reach 0.
    Tick(*bar, 101);
    QCOMPARE(bar->Phase(), 0);
    QVERIFY(!bar->Rising());

    Tick(*bar, 1); // the turn at the bottom
    QCOMPARE(bar->Phase(), -1);
    QVERIFY(bar->Rising());
    QVERIFY(!bar->FirstSweep());

    Tick(*bar, 1);
    QCOMPARE(bar->Phase(), 0);
    QVERIFY(bar->Rising());
    // A whole sweep up and down: 204 steps, and the first sweep stays over.
    Tick(*bar, 204);
    // Cycle count: 101 ticks up from 0 to 101, 102 down to -1 and 1 back to 0, which totals 204.
    QCOMPARE(bar->Phase(), 0);
    QVERIFY(bar->Rising());
    QVERIFY(!bar->FirstSweep());

    // Deactivating and activating again starts a fresh first sweep.
    bar->SetActive(false);
    bar->SetActive(true);
    // Only an off-then-on restart resets phase and first sweep; settingActiveAgainKeepsTheSweep
    // checks the on-while-on case.
    QCOMPARE(bar->Phase(), 0);
    QVERIFY(bar->FirstSweep());
}

void TestProgressBar::gradientPattern()
{
    TQentProgressBar bar;
    // A red channel fading from 0 to 25 lands on halves at f = 2, 6, 10:
    // 0.5, 1.5, 2.5 round to the even neighbours 0, 2, 2.
    bar.SetColor(QColor(0, 200, 10));
    bar.SetFadeColor(QColor(25, 0, 210));
    const QImage& g = bar.Gradient();
    // 50 by 20 even though the bar itself is the default 80 by 16.
    QCOMPARE(g.size(), QSize(50, 20));

    // In the upper half column x sits at f = 2x + 2 percent: x = 0, 2, 4 give f = 2, 6, 10, and x
    // = 49 gives 100, the fade colour itself. The lower half uses g = 100 - 2x, so column 0 starts
    // on the fade colour.
    QCOMPARE(qRed(g.pixel(0, 0)), 0);
    QCOMPARE(qRed(g.pixel(2, 0)), 2);
    QCOMPARE(qRed(g.pixel(4, 0)), 2);
    QCOMPARE(QColor(g.pixel(49, 0)), QColor(25, 0, 210)); // upper half ends on the fade colour
    QCOMPARE(QColor(g.pixel(49, 9)), QColor(25, 0, 210));
    // Rows 10 to 18 are the lower half; row 19 is handled separately below.
    QCOMPARE(QColor(g.pixel(0, 10)), QColor(25, 0, 210)); // lower half starts on it
    QCOMPARE(QColor(g.pixel(0, 18)), QColor(25, 0, 210));
    // g = 100 - 2 * 49 = 2: green 200 + round(-200 * 0.02) = 196.
    QCOMPARE(QColor(g.pixel(49, 10)), QColor(0, 196, 14));
    // The last row keeps the first colour.
    for (int x = 0; x < 50; ++x)
        QCOMPARE(QColor(g.pixel(x, 19)), QColor(0, 200, 10));
    // Upper half grows towards the fade colour from left to right.
    for (int x = 1; x < 50; ++x)
        QVERIFY(qBlue(g.pixel(x, 3)) >= qBlue(g.pixel(x - 1, 3)));
}

void TestProgressBar::firstSweepDrawsUpperHalfOnly()
{
    auto bar = MakeStatusStyleBar();
    bar->SetActive(true);
    // 30 ticks from activation give phase 30, still rising in the first sweep.
    Tick(*bar, 30);
    QCOMPARE(bar->Phase(), 30);
    QVERIFY(bar->FirstSweep());
    // Upper half over 0 .. round(84 * 0.30) = 25; nothing beyond it yet.
    QImage image = bar->RenderBackBuffer().copy();
    QVERIFY(FadePixelsInColumns(image, 0, 25) > 0);
    QCOMPARE(FadePixelsInColumns(image, 25, 84), 0);
    // Its right end is the fade colour, its left end still close to black.
    QVERIFY(qBlue(image.pixel(24, 9)) > 200);
    // Blue grows from left to right across the upper half.
    QVERIFY(qBlue(image.pixel(0, 9)) < qBlue(image.pixel(24, 9)));

    // Down, back up to 30: the lower half now joins over 0 .. 59.
    Tick(*bar, 71 + 102 + 1 + 30);
    // 71 ticks reach the top turn at 101, 102 fall to the bottom turn at -1, 1 returns to 0 and 30
    // climb back to 30, now outside the first sweep.
    QCOMPARE(bar->Phase(), 30);
    QVERIFY(bar->Rising());
    QVERIFY(!bar->FirstSweep());
    image = bar->RenderBackBuffer().copy();
    QVERIFY(FadePixelsInColumns(image, 25, 59) > 0);
    QCOMPARE(FadePixelsInColumns(image, 59, 84), 0);
}

void TestProgressBar::fallingSweepFillsFromTheRight()
{
    auto bar = MakeStatusStyleBar();
    bar->SetActive(true);
    // 101 ticks reach the top turn, and 71 more fall from 101 to 30.
    Tick(*bar, 101 + 71);
    QCOMPARE(bar->Phase(), 30);
    QVERIFY(!bar->Rising());
    // Falling at 30: the fade covers from round(84 * 0.30) = 25 to the right edge.
    const QImage image = bar->RenderBackBuffer().copy();
    // Mirror of the rising case: the columns left of 25 stay empty.
    QCOMPARE(FadePixelsInColumns(image, 0, 25), 0);
    QVERIFY(FadePixelsInColumns(image, 25, 84) > 0);
    QVERIFY(qBlue(image.pixel(83, 9)) > 0);
}

void TestProgressBar::edgesPaintOnlyBackgroundButKeepText()
{
    auto bar = MakeStatusStyleBar();
    bar->SetShowPercentDone(true);
    bar->SetMax(200);
    bar->SetProgress(50);
    // 50 of 200 gives the " 25%" text checked below.
    bar->SetActive(true);

    // Phases 101 and -1 are the two turning points; at each of them no column holds any fade.
    Tick(*bar, 101);
    QCOMPARE(bar->Phase(), 101);
    QImage image = bar->RenderBackBuffer().copy();
    QCOMPARE(FadePixelsInColumns(image, 0, 84), 0);
    QVERIFY(!TextBounds(image).isEmpty()); // " 25%" is still written

    // 102 falling ticks from 101 reach the bottom turn at -1.
    Tick(*bar, 102);
    QCOMPARE(bar->Phase(), -1);
    image = bar->RenderBackBuffer().copy();
    QCOMPARE(FadePixelsInColumns(image, 0, 84), 0);
    QVERIFY(!TextBounds(image).isEmpty());

    // An inactive bar shows neither fade nor text.
    bar->SetActive(false);
    // Deactivating clears the text as well as the fade.
    image = bar->RenderBackBuffer().copy();
    QCOMPARE(FadePixelsInColumns(image, 0, 84), 0);
    QVERIFY(TextBounds(image).isEmpty());
}

void TestProgressBar::fullWidthAtTheTop()
{
    auto bar = MakeStatusStyleBar();
    bar->SetActive(true);
    Tick(*bar, 100);
    QCOMPARE(bar->Phase(), 100);
    const QImage image = bar->RenderBackBuffer().copy();
    // Every column carries the fade, ending on pure blue at the right edge.
    for (int x = 0; x < 84; ++x)
        QVERIFY2(qBlue(image.pixel(x, 9)) > 0, qPrintable(QString::number(x)));
    QVERIFY(qBlue(image.pixel(83, 9)) >= 250);
    // The left end stays near black and the right end reaches nearly pure blue.
    QVERIFY(qBlue(image.pixel(0, 9)) < 20);
}

void TestProgressBar::textAlignment_data()
{
    QTest::addColumn<int>("alignment");
    QTest::addRow("left") << int(Qt::AlignLeft);
    QTest::addRow("right") << int(Qt::AlignRight);
    QTest::addRow("centre") << int(Qt::AlignHCenter);
}

void TestProgressBar::textAlignment()
{
    QFETCH(int, alignment);
    auto bar = MakeStatusStyleBar();
    // Width 200 makes the last column 199, and height 18 makes the last row 17; the gaps below are
    // measured against these.
    bar->resize(200, 18);
    bar->SetAlignment(Qt::Alignment(alignment));
    bar->SetCaption(QStringLiteral("Working"));
    bar->SetActive(true);
    // Phase 101 paints no fade, so TextBounds sees only the caption.
    Tick(*bar, 101); // background only, so every bright pixel is text
    const QRect text = TextBounds(bar->RenderBackBuffer());
    QVERIFY(!text.isEmpty());
    const int leftGap = text.left();
    const int rightGap = 199 - text.right();
    if (alignment == Qt::AlignLeft)
        QVERIFY2(leftGap <= 2 && rightGap > 100, qPrintable(QStringLiteral("%1 %2").arg(leftGap).arg(rightGap)));
    else if (alignment == Qt::AlignRight)
        QVERIFY2(rightGap <= 3 && leftGap > 100, qPrintable(QStringLiteral("%1 %2").arg(leftGap).arg(rightGap)));
    else
        QVERIFY2(qAbs(leftGap - rightGap) <= 4, qPrintable(QStringLiteral("%1 %2").arg(leftGap).arg(rightGap)));
    // Vertically centred.
    QVERIFY(qAbs(text.top() - (17 - text.bottom())) <= 3);
}

void TestProgressBar::activeTogglesVisibilityAndTimer()
{
    // A child reports isVisible only once its parent is shown, so the parent is shown and exposed
    // before toggling. The parent owns the bar and deletes it.
    QWidget parent;
    auto* bar = new TQentProgressBar(&parent);
    parent.show();
    QVERIFY(QTest::qWaitForWindowExposed(&parent));

    bar->SetActive(true);
    QVERIFY(bar->isVisible());
    QVERIFY(bar->TimerRunning());
    bar->SetActive(false);
    QVERIFY(!bar->isVisible());
    QVERIFY(!bar->TimerRunning());
}

void TestProgressBar::settingActiveAgainKeepsTheSweep()
{
    auto bar = MakeStatusStyleBar();
    bar->SetActive(true);
    Tick(*bar, 140);
    // 140 ticks pass the top turn at tick 101 and fall 39 more, leaving phase 62, falling.
    const int phase = bar->Phase();
    QVERIFY(!bar->FirstSweep());
    // SetActive(true) on a bar that is already active leaves phase and first sweep untouched.
    bar->SetActive(true);
    QCOMPARE(bar->Phase(), phase);
    QVERIFY(!bar->FirstSweep());
}

void TestProgressBar::timerDrivesTheSweep()
{
    auto bar = MakeStatusStyleBar();
    // Speed 99 gives a 1 ms interval, so the timer moves the phase quickly.
    bar->SetSpeed(99);
    bar->SetActive(true);
    QTRY_VERIFY_WITH_TIMEOUT(bar->Phase() > 5, 5000);
    bar->SetActive(false);
    // Deactivating puts the phase back to 0 at once.
    QCOMPARE(bar->Phase(), 0);
    // At 1 ms per tick, 30 ms would bring many ticks if the timer still ran.
    QTest::qWait(30);
    QCOMPARE(bar->Phase(), 0); // stopped
}

void TestProgressBar::threadedModePacesFromWorker()
{
    auto bar = MakeStatusStyleBar();
    bar->SetThreaded(true);
    // Speed 98 gives 2 ms between worker steps.
    bar->SetSpeed(98);
    bar->SetActive(true);
    // In threaded mode the timer stays off and the worker thread paces the sweep.
    QVERIFY(!bar->TimerRunning());
    QVERIFY(bar->Thread() != nullptr);
    // A QPointer turns null when the worker object is deleted, which is how the test sees it free
    // itself.
    QPointer<tQentThread> worker = bar->Thread();
    QVERIFY(!worker->Synchronized());
    // Either state is accepted, since the worker may already have finished by the time this check
    // runs.
    QVERIFY(worker->isRunning() || worker->isFinished());
    QTRY_VERIFY_WITH_TIMEOUT(bar->Phase() > 5, 5000);
    QVERIFY(bar->Active());

    bar->SetActive(false);
    // The worker ends, its end handler runs and it frees itself.
    QTRY_VERIFY_WITH_TIMEOUT(worker.isNull(), 5000);
    QCOMPARE(bar->Thread(), nullptr);
    QVERIFY(!bar->Active());
    // With the worker gone, nothing advances the phase any more.
    const int phase = bar->Phase();
    QTest::qWait(30);
    QCOMPARE(bar->Phase(), phase);
}

void TestProgressBar::restartInThreadedModeIsNotEndedByOldWorker()
{
    auto bar = MakeStatusStyleBar();
    bar->SetThreaded(true);
    bar->SetSpeed(98);
    bar->SetActive(true);
    QPointer<tQentThread> first = bar->Thread();
    bar->SetActive(false);
    // Off then on creates a new worker at once while the old one may still be ending.
    bar->SetActive(true);
    QPointer<tQentThread> second = bar->Thread();
    QVERIFY(second != first);
    QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 5000);
    // The old worker's end must not deactivate the bar or clear its new worker.
    QVERIFY(bar->Active());
    QCOMPARE(bar->Thread(), second.data());
    const int phase = bar->Phase();
    QTRY_VERIFY_WITH_TIMEOUT(bar->Phase() != phase, 5000);

    // Switching to the timer while active hands the sweep over.
    bar->SetThreaded(false);
    // Turning threaded mode off while active starts the timer immediately; the old worker is left
    // to end and delete itself.
    QVERIFY(bar->TimerRunning());
    QTRY_VERIFY_WITH_TIMEOUT(second.isNull(), 5000);
    QVERIFY(bar->Active());
}

void TestProgressBar::destroyedWhileWorkerRuns()
{
    auto bar = MakeStatusStyleBar();
    bar->SetThreaded(true);
    bar->SetSpeed(0); // 100 ms pauses
    bar->SetActive(true);
    QPointer<tQentThread> worker = bar->Thread();
    // Gives the worker time to start before the bar is destroyed.
    QTest::qWait(20);
    bar.reset();
    // The worker object is already deleted by the time reset returns.
    QVERIFY(worker.isNull());
    // 150 ms is longer than the 100 ms pause, so anything the worker would post after waking has
    // had time to be delivered.
    QTest::qWait(150); // nothing queued for the gone bar may run
}

void TestProgressBar::workerThreadRunsWorkWhereAsked_data()
{
    QTest::addColumn<bool>("synchronized");
    QTest::addRow("on the worker") << false;
    QTest::addRow("synchronised with the main thread") << true;
}

void TestProgressBar::workerThreadRunsWorkWhereAsked()
{
    QFETCH(bool, synchronized);
    QObject callbackObject;
    QThread* workThread = nullptr;
    QThread* endThread = nullptr;
    tQentThread* ended = nullptr;
    // The arguments, by their use here, are the synchronized flag, the end handler, the work
    // function and a QObject. The lambdas capture locals by reference, which stay alive because
    // the test waits until the thread is deleted.
    QPointer<tQentThread> thread = new tQentThread(
        synchronized,
        [&](tQentThread* Thread) {
            ended = Thread;
            endThread = QThread::currentThread();
        },
        [&](tQentThread*) { workThread = QThread::currentThread(); }, &callbackObject);
    QVERIFY(thread->Synchronized() == synchronized);
    // It started by itself, ends, reports its end on the main thread and
    // frees itself.
    QTRY_VERIFY_WITH_TIMEOUT(thread.isNull(), 5000);
    QVERIFY(workThread);
    // The work runs on the main thread exactly when synchronized is true.
    QCOMPARE(workThread == QThread::currentThread(), synchronized);
    // In both rows the end handler runs on the main thread.
    QCOMPARE(endThread, QThread::currentThread());
    QVERIFY(ended != nullptr);
}

void TestProgressBar::resizeKeepsBackBufferInStep()
{
    TQentProgressBar bar;
    // setGeometry and resize both bring the back buffer to the widget's new size.
    bar.setGeometry(0, 0, 120, 30);
    QCOMPARE(bar.RenderBackBuffer().size(), QSize(120, 30));
    bar.resize(40, 10);
    QCOMPARE(bar.RenderBackBuffer().size(), QSize(40, 10));
}

void TestProgressBar::screenshot()
{
    QWidget window;
    window.resize(300, 4 * 26);
    // Ticks per bar: 30 rising, 100 at the top, 141 being the top turn plus 40 falling (phase 61),
    // and 202 being the top turn plus 101 falling (phase 0, falling).
    const int phases[] = {30, 100, 101 + 40, 101 + 101};
    for (int i = 0; i < 4; ++i) {
        auto* bar = new TQentProgressBar(&window);
        // The bars are 250 by 20 at x 4, spaced 26 pixels apart vertically.
        bar->setGeometry(4, 4 + i * 26, 250, 20);
        bar->SetColor(Qt::black);
        bar->SetFadeColor(Qt::blue);
        bar->SetFontColor(Qt::yellow);
        bar->SetAlignment(Qt::AlignHCenter);
        QFont font = bar->font();
        font.setBold(true);
        font.setPixelSize(11);
        bar->setFont(font);
        bar->SetCaption(QStringLiteral("Working"));
        bar->SetShowPercentDone(true);
        bar->SetMax(400);
        // Progress of 100, 200, 300 and 400 out of 400 reads 25, 50, 75 and 100 percent.
        bar->SetProgress(100 * (i + 1));
        bar->SetActive(true);
        Tick(*bar, phases[i]);
    }
    // Grabbed at once, before any timer tick can move the sweeps.
    const QImage image = window.grab().toImage();
    QDir().mkpath(ScreenshotFolder());
    // A failed save fails the test rather than leaving no image unnoticed.
    QVERIFY(image.save(ScreenshotFolder() + QStringLiteral("progressbar.png")));
    // The last bar is at the bottom turn (phase 0 falling): fade over its width.
    QVERIFY(qBlue(image.pixel(240, 4 + 3 * 26 + 14)) > 0);
}

// QTEST_MAIN creates the QApplication the widgets need and runs the private slots in their
// declared order.
QTEST_MAIN(TestProgressBar)
#include "tst_progressbar.moc"

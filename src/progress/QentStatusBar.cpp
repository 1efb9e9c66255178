/*
 * Builds the application's status strip, a row of sunken panes holding a TQentProgressBar sweep, a
 * cancel button, elapsed and remaining times, a bytes caption and two status texts, and drives
 * them through a transfer. BeginTransfer resets the panes and counts, sets the busy cursor and
 * records the start times; AdvanceProgress, BeginAttempt and SetBytesCaption then move the bar and
 * captions as bytes arrive, and EndDisplay hides everything and restores the cursor. The free
 * functions at the end forward to the process-wide GlobalStatusBar and do nothing while it is
 * null. The busy cursor is one process-wide flag, so repeated begins push one override cursor, not
 * several.
 */
#include "QentStatusBar.h"

#include "ProcessStart.h"
#include "QentProgressBar.h"

#include <QAction>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLocale>
#include <QLoggingCategory>
#include <QPainter>
#include <QPixmap>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <exception>

// Becomes null once the bar it points to is destroyed, which is what every free function below
// checks before forwarding.
QPointer<tQentStatusBar> GlobalStatusBar;

namespace {

// Fixed height of the whole strip; the constructor applies it with an expanding width.
constexpr int BarHeight = 22;
constexpr int PaneHeight = BarHeight - 1; // below the bar's top edge line
// Floor width of the bytes pane, restored whenever the pane is resized to fit a new caption.
constexpr int BytesPaneMinimumWidth = 25;

// Runs the event loop once so newly shown, hidden or retexted panes are laid out and painted
// before the caller goes on; other queued events, such as a cancel click, may run inside this
// call.
void ProcessPendingEvents()
{
    QCoreApplication::processEvents();
}

// The screen cursor is one process-wide value: the busy form while a
// transfer display runs, the normal arrow otherwise.
bool gBusyCursor = false;

// Qt keeps a stack of override cursors, so the flag makes sure one push is matched by exactly one
// restore however often a display begins.
void SetBusyCursor()
{
    if (gBusyCursor)
        return;
    QGuiApplication::setOverrideCursor(Qt::BusyCursor);
    gBusyCursor = true;
}

void SetNormalCursor()
{
    if (!gBusyCursor)
        return;
    QGuiApplication::restoreOverrideCursor();
    gBusyCursor = false;
}

// 11 pixels high; the families are tried in order, the style hint covering a system with none of
// them.
QFont StatusFont(bool Bold)
{
    // The design font, else the nearest narrow sans serif the system has.
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Liberation Sans"), QStringLiteral("Arial")});
    font.setStyleHint(QFont::SansSerif);
    font.setPixelSize(11);
    font.setBold(Bold);
    return font;
}

// A plain sunken container whose one child is placed with setGeometry rather than a layout, so the
// child's coordinates sit inside the 1-pixel frame.
QFrame* MakeGroovePanel(QWidget* Parent, int Width)
{
    auto* panel = new QFrame(Parent);
    panel->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    panel->setLineWidth(1);
    panel->setFixedSize(Width, PaneHeight);
    return panel;
}

// A Width of 0 leaves the width to the layout and size policy; the hint becomes the pane's
// tooltip.
tStatusPane* MakePane(QWidget* Parent, int Width, const QString& Hint)
{
    auto* pane = new tStatusPane(Parent);
    pane->setFrameStyle(QFrame::Panel | QFrame::Sunken);
    pane->setLineWidth(1);
    pane->setAlignment(Qt::AlignCenter);
    pane->setFixedHeight(PaneHeight);
    if (Width > 0)
        pane->setFixedWidth(Width);
    pane->setToolTip(Hint);
    return pane;
}

// The cancel glyph: a red disc with a white cross; greyed when disabled.
QIcon CancelGlyph()
{
    // Draws on a 14x14 transparent pixmap; the disc is inset half a pixel so its antialiased edge
    // stays inside, and the cross runs from 4.5 to 9.5 on both axes.
    const auto draw = [](const QColor& Disc) {
        QPixmap pixmap(14, 14);
        pixmap.fill(Qt::transparent);
        QPainter painter(&pixmap);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Disc);
        painter.drawEllipse(QRectF(0.5, 0.5, 13, 13));
        painter.setPen(QPen(Qt::white, 2));
        painter.drawLine(QPointF(4.5, 4.5), QPointF(9.5, 9.5));
        painter.drawLine(QPointF(9.5, 4.5), QPointF(4.5, 9.5));
        return pixmap;
    };
    QIcon icon;
    icon.addPixmap(draw(QColor(200, 30, 30)), QIcon::Normal);
    // QIcon uses this pixmap while the button is disabled.
    icon.addPixmap(draw(QColor(150, 150, 150)), QIcon::Disabled);
    return icon;
}

// Decodes a duration as a time of day: "hh:mm:ss", hours modulo 24.
QString TimeOfDayText(qint64 Milliseconds)
{
    // Negative durations count as zero. Example: 90061000 ms gives 90061 s, hours 25 % 24 = 1,
    // minutes 1501 % 60 = 1, seconds 1, so "01:01:01".
    const qint64 seconds = std::max<qint64>(Milliseconds, 0) / 1000;
    return QStringLiteral("%1:%2:%3")
        .arg((seconds / 3600) % 24, 2, 10, QLatin1Char('0'))
        .arg((seconds / 60) % 60, 2, 10, QLatin1Char('0'))
        .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString ThousandsText(qint64 Value)
{
    QLocale locale;
    // Clearing OmitGroupSeparator forces grouping, so 1234567 reads "1,234,567" in an English
    // locale.
    locale.setNumberOptions(locale.numberOptions() & ~QLocale::OmitGroupSeparator);
    return locale.toString(Value);
}

} // namespace

// ProgressBar and the cancel button are parented to panes built earlier in this list; as members
// initialise in declaration order, those panes must stay declared before them.
tQentStatusBar::tQentStatusBar(QWidget* Owner)
    : QFrame(Owner), StatusBarMain(new QFrame(this)), StatusPaneProgress(MakeGroovePanel(StatusBarMain, 86)),
      ProgressBar(new TQentProgressBar(StatusPaneProgress)), StatusPaneCancel(MakeGroovePanel(StatusBarMain, 20)),
      RzToolbarButtonGlobalCancel(new QToolButton(StatusPaneCancel)),
      StatusPaneElapsed(MakePane(StatusBarMain, 50, QStringLiteral("Elapsed time"))),
      StatusPaneRemaining(MakePane(StatusBarMain, 50, QStringLiteral("Estimated Time Remaining"))),
      StatusPaneBytes(MakePane(StatusBarMain, 0, QStringLiteral("Bytes Transferred"))),
      StatusPane2(MakePane(StatusBarMain, 0, QString())), StatusPane(MakePane(StatusBarMain, 0, QString()))
{
    setObjectName(QStringLiteral("QentStatusBar"));
    setFrameStyle(QFrame::NoFrame);
    setFixedHeight(BarHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFont(StatusFont(false));

    // The bar itself: a status-style edge line on top, the panes below it.
    StatusBarMain->setObjectName(QStringLiteral("StatusBarMain"));
    StatusBarMain->setFrameStyle(QFrame::NoFrame);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(StatusBarMain);

    auto* panes = new QHBoxLayout(StatusBarMain);
    // The 1-pixel top margin leaves the edge line above the panes, which is why PaneHeight is one
    // less than BarHeight.
    panes->setContentsMargins(0, 1, 0, 0);
    panes->setSpacing(1);
    // The left-aligned panes always line up in this order, whichever of them
    // are shown; the status texts fill the rest.
    panes->addWidget(StatusPaneProgress);
    panes->addWidget(StatusPaneCancel);
    panes->addWidget(StatusPaneElapsed);
    panes->addWidget(StatusPaneRemaining);
    panes->addWidget(StatusPaneBytes);
    panes->addWidget(StatusPane2);
    // Stretch 1 gives StatusPane all spare width; the panes before it keep their fixed or hinted
    // widths.
    panes->addWidget(StatusPane, 1);

    StatusPaneProgress->setObjectName(QStringLiteral("StatusPaneProgress"));
    StatusPaneCancel->setObjectName(QStringLiteral("StatusPaneCancel"));
    StatusPaneElapsed->setObjectName(QStringLiteral("StatusPaneElapsed"));
    StatusPaneRemaining->setObjectName(QStringLiteral("StatusPaneRemaining"));
    StatusPaneBytes->setObjectName(QStringLiteral("StatusPaneBytes"));
    StatusPane2->setObjectName(QStringLiteral("StatusPane2"));
    StatusPane->setObjectName(QStringLiteral("StatusPane"));

    StatusPaneBytes->setMinimumWidth(BytesPaneMinimumWidth);
    StatusPaneBytes->setMargin(2);
    StatusPane2->setMargin(2);
    StatusPane2->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // An Ignored horizontal policy lets a long status text be cut off instead of widening the
    // strip.
    StatusPane->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    StatusPane->setFrameStyle(QFrame::NoFrame);
    StatusPane->setAutoFillBackground(true);
    // Without a frame, StatusPane is filled with the button colour so it reads as part of the bar.
    QPalette flat = StatusPane->palette();
    flat.setColor(QPalette::Window, flat.color(QPalette::Button));
    StatusPane->setPalette(flat);

    ProgressBar->setObjectName(QStringLiteral("ProgressBar"));
    // 84x18 at (1,1) fits the bar inside the 86-wide pane's frame line.
    ProgressBar->setGeometry(1, 1, 84, 18);
    ProgressBar->SetShowPercentDone(true);
    // Unthreaded, the sweep is paced by the bar's timer on the main thread.
    ProgressBar->SetThreaded(false);
    ProgressBar->SetColor(Qt::black);
    ProgressBar->SetFadeColor(Qt::blue);
    ProgressBar->SetAlignment(Qt::AlignHCenter);
    ProgressBar->setFont(StatusFont(true));
    ProgressBar->SetFontColor(Qt::yellow);
    ProgressBar->SetProgress(0);
    ProgressBar->SetMax(100);
    ProgressBar->SetMin(0);
    // Speed 75 gives a tick interval of 100 - 75 = 25 ms.
    ProgressBar->SetSpeed(75);

    RzToolbarButtonGlobalCancel->setObjectName(QStringLiteral("RzToolbarButtonGlobalCancel"));
    RzToolbarButtonGlobalCancel->setGeometry(1, 1, 18, 19);
    RzToolbarButtonGlobalCancel->setAutoRaise(true);
    RzToolbarButtonGlobalCancel->setIcon(CancelGlyph());
    RzToolbarButtonGlobalCancel->setIconSize(QSize(14, 14));
    // Clicks go to RzToolbarButtonGlobalCancelClick, which triggers whatever cancel action is set.
    connect(RzToolbarButtonGlobalCancel, &QToolButton::clicked, this,
            &tQentStatusBar::RzToolbarButtonGlobalCancelClick);

    // As the window's design leaves it: every optional pane hidden, the
    // time and byte captions empty.
    StatusPaneProgress->setVisible(false);
    StatusPaneCancel->setVisible(false);
    StatusPaneElapsed->setVisible(false);
    StatusPaneRemaining->setVisible(false);
    StatusPaneBytes->setVisible(false);
    // The second text is sized to its text: nothing to show while empty.
    StatusPane2->setVisible(false);
}

tQentStatusBar::~tQentStatusBar()
{
    // An active bar means a display may have set the busy cursor; SetNormalCursor does nothing if
    // it was never set.
    if (ProgressBar->Active())
        SetNormalCursor();
}

QAction* tQentStatusBar::CancelAction() const
{
    return FCancelAction.data();
}

void tQentStatusBar::SetCancelAction(QAction* Action)
{
    // Only kept for the click handler, which checks it before triggering.
    FCancelAction = Action;
}

bool tQentStatusBar::ShowElapsed() const
{
    // isHidden reports the pane's own flag even while the strip itself is hidden, so the setters
    // compare against what was last asked.
    return !StatusPaneElapsed->isHidden();
}

void tQentStatusBar::SetShowElapsed(bool Value)
{
    if (Value == ShowElapsed())
        return;
    StatusPaneElapsed->setVisible(Value);
}

bool tQentStatusBar::ShowRemaining() const
{
    return !StatusPaneRemaining->isHidden();
}

void tQentStatusBar::SetShowRemaining(bool Value)
{
    if (Value == ShowRemaining())
        return;
    StatusPaneRemaining->setVisible(Value);
    ProcessPendingEvents();
}

bool tQentStatusBar::ShowBytes() const
{
    return !StatusPaneBytes->isHidden();
}

void tQentStatusBar::SetShowBytes(bool Value)
{
    if (Value == ShowBytes())
        return;
    StatusPaneBytes->setVisible(Value);
}

bool tQentStatusBar::ShowProgress() const
{
    return !StatusPaneProgress->isHidden();
}

void tQentStatusBar::SetShowProgress(bool Value)
{
    if (Value == ShowProgress())
        return;
    if (Value) {
        // Shown: black background and the bar refitted inside the pane's frame, 86x21 giving
        // 83x18. Hidden: the button colour, so the bar blends in.
        ProgressBar->SetColor(Qt::black);
        ProgressBar->setGeometry(1, 1, StatusPaneProgress->width() - 3, StatusPaneProgress->height() - 3);
    } else {
        ProgressBar->SetColor(palette().color(QPalette::Button));
    }
    StatusPaneProgress->setVisible(Value);
    ProcessPendingEvents();
}

bool tQentStatusBar::ShowCancel() const
{
    // Runs pending events before reading, so other handlers may run during this getter.
    ProcessPendingEvents();
    return !StatusPaneCancel->isHidden();
}

void tQentStatusBar::SetShowCancel(bool Value)
{
    if (Value == !StatusPaneCancel->isHidden())
        return;
    if (Value) {
        // Each show resets the button to 18x18 and the pane to 20 wide.
        RzToolbarButtonGlobalCancel->setGeometry(1, 1, 18, 18);
        StatusPaneCancel->setFixedWidth(20);
    }
    StatusPaneCancel->setVisible(Value);
    ProcessPendingEvents();
}

QString tQentStatusBar::Status() const
{
    return StatusPane->text();
}

void tQentStatusBar::SetStatus(const QString& Text)
{
    if (Text == StatusPane->text())
        return;
    // An empty text hides the pane and a later non-empty one shows it again; setting the same text
    // does nothing at all.
    StatusPane->setVisible(!Text.isEmpty());
    StatusPane->setText(Text);
    ProcessPendingEvents();
}

QString tQentStatusBar::Status2() const
{
    return StatusPane2->text();
}

void tQentStatusBar::SetStatus2(const QString& Text)
{
    if (Text == StatusPane2->text())
        return;
    // StatusPane2 has a fixed size policy, so its width follows this text.
    StatusPane2->setVisible(!Text.isEmpty());
    StatusPane2->setText(Text);
}

void tQentStatusBar::StartBusy()
{
    // Unlike BeginTransfer, this sets no busy cursor and shows no percentage, only the "Working"
    // caption over the sweep.
    SetShowProgress(true);
    ProgressBar->SetShowPercentDone(false);
    ProgressBar->SetCaption(QStringLiteral("Working"));
    ProgressBar->SetActive(true);
}

void tQentStatusBar::StopBusy()
{
    ProgressBar->SetActive(false);
    SetShowProgress(false);
    // A cancel pane left shown by a transfer is hidden with the bar.
    if (!StatusPaneCancel->isHidden())
        SetShowCancel(false);
}

void tQentStatusBar::AdvanceProgress(qint64 Bytes)
{
    ProgressBar->SetShowPercentDone(true);
    // Bytes is added unclamped to the current count; SetProgress recomputes the percentage, e.g.
    // 250 + 250 of Max 1000 gives 50%. Captions are set only when their text changes, avoiding
    // needless repaints.
    ProgressBar->SetProgress(ProgressBar->Progress() + Bytes);
    if (ShowElapsed()) {
        const QString text = ElapsedText();
        if (text != StatusPaneElapsed->text())
            StatusPaneElapsed->setText(text);
    }
    if (ShowRemaining()) {
        const QString text = RemainingText();
        if (text != StatusPaneRemaining->text())
            StatusPaneRemaining->setText(text);
    }
}

// Every start of a transfer display and every move of the bar and of the
// bytes caption, for timing traces
// (QT_LOGGING_RULES="marlowen.display.debug=true"); off unless asked for.
Q_LOGGING_CATEGORY(lcTransferDisplay, "marlowen.display", QtWarningMsg)

void tQentStatusBar::BeginTransfer(qint64 Total, bool ShowElapsedPane, bool ShowRemainingPane, bool ShowPercentDone)
{
    qCDebug(lcTransferDisplay, "begin %lld", static_cast<long long>(Total));
    // The busy cursor stays until EndDisplay or EndProgressDisplay restores it.
    SetBusyCursor();

    SetShowBytes(false);
    SetShowRemaining(false);
    SetShowElapsed(false);
    SetShowCancel(false);
    // Hiding and reshowing forces SetShowProgress(true) past its unchanged-value return, so the
    // black colour and bar geometry are reapplied every time.
    SetShowProgress(false);
    SetShowProgress(true);
    SetShowBytes(true);
    // A new transfer starts with fresh counts, not the last one's.
    StatusPaneBytes->clear();
    // Releasing the held width makes the next SetBytesCaption size the pane afresh.
    StatusPaneBytes->setMinimumWidth(BytesPaneMinimumWidth);
    StatusPaneBytes->setMaximumWidth(QWIDGETSIZE_MAX);
    StatusPaneElapsed->clear();
    StatusPaneRemaining->clear();

    // Min and Progress go to 0 before Max; a Total of 0 makes Max equal Min, so PercentDone
    // becomes -1 and no percentage is drawn.
    ProgressBar->SetMin(0);
    ProgressBar->SetProgress(0);
    ProgressBar->setEnabled(true);
    ProgressBar->SetMax(Total);
    ProgressBar->SetShowPercentDone(ShowPercentDone);
    ProgressBar->SetCaption(QString());
    ProgressBar->SetActive(true);
    ProcessPendingEvents();

    SetShowElapsed(ShowElapsedPane);
    ProcessPendingEvents();
    SetShowRemaining(ShowRemainingPane);
    ProcessPendingEvents();

    // With RateBase 0, RemainingText uses the whole-transfer estimate until BeginAttempt starts a
    // new rate.
    StartTime = QDateTime::currentDateTimeUtc();
    RateStartTime = StartTime;
    RateBase = 0;
    // Applies the pane changes to the layout now rather than at the next event pass.
    if (StatusBarMain->layout())
        StatusBarMain->layout()->activate();
}

void tQentStatusBar::BeginAttempt(qint64 Move)
{
    ProgressBar->SetShowPercentDone(true);
    // Move may be negative to rewind, but the count never drops below 0; e.g. 400 and -100 give
    // 300, which becomes RateBase.
    ProgressBar->SetProgress(std::max<qint64>(0, ProgressBar->Progress() + Move));
    RateStartTime = QDateTime::currentDateTimeUtc();
    RateBase = ProgressBar->Progress();
}

void tQentStatusBar::EndDisplay()
{
    SetNormalCursor();
    ProgressBar->SetActive(false);
    SetShowBytes(false);
    SetShowRemaining(false);
    SetShowElapsed(false);
    SetShowCancel(false);
    SetShowProgress(false);
}

QString tQentStatusBar::ElapsedText() const
{
    // Before any BeginTransfer there is no start time, so this reads "00:00:00".
    if (!StartTime.isValid())
        return TimeOfDayText(0);
    return TimeOfDayText(StartTime.msecsTo(QDateTime::currentDateTimeUtc()));
}

QString tQentStatusBar::RemainingText() const
{
    const qint64 progress = ProgressBar->Progress();
    const qint64 total = ProgressBar->Max();
    // Nothing to estimate from before the first bytes, nor against an
    // unknown total.
    if (progress <= 0 || total <= 0 || !StartTime.isValid())
        return QString();
    if (RateBase > 0 && RateStartTime.isValid()) {
        // A resumed transfer: the bytes held before this try came at no
        // cost now; only this try's bytes give the rate.
        const qint64 gained = progress - RateBase;
        if (gained <= 0)
            return QString();
        // Example: RateBase 400, progress 500 of 1000, 10000 ms since RateStartTime: 500 / 100 *
        // 10000 = 50000 ms, "00:00:50".
        const double elapsed = static_cast<double>(RateStartTime.msecsTo(QDateTime::currentDateTimeUtc()));
        const double remaining =
            std::max(0.0, static_cast<double>(total - progress) / static_cast<double>(gained) * elapsed);
        return TimeOfDayText(static_cast<qint64>(std::llround(remaining)));
    }
    // percent is above 0 here since progress and total are. Example: 250 of 1000 after 30000 ms
    // gives 25%, then 75 / 25 * 30000 = 90000 ms, "00:01:30".
    const double percent = static_cast<double>(progress) / static_cast<double>(total) * 100.0;
    const double elapsed = static_cast<double>(StartTime.msecsTo(QDateTime::currentDateTimeUtc()));
    const double remaining = std::max(0.0, (100.0 - percent) / percent * elapsed);
    return TimeOfDayText(static_cast<qint64>(std::llround(remaining)));
}

QString tQentStatusBar::BytesText(qint64 Count, qint64 Total)
{
    return ThousandsText(Count) + QStringLiteral(" of ") + ThousandsText(Total) + QStringLiteral(" bytes");
}

void tQentStatusBar::SetBytesCaption(qint64 Count)
{
    // The total shown is the bar's Max as BeginTransfer set it.
    const QString text = BytesText(Count, ProgressBar->Max());
    // The pane fits its caption. A caption as wide as the one before (the
    // count changes digits, not its number of them) only repaints the pane:
    // held at its width, the pane does not lay the whole bar out again.
    const QFontMetrics metrics = StatusPaneBytes->fontMetrics();
    // The pane counts as held once setFixedWidth made minimum and maximum equal; BeginTransfer and
    // the else branch below undo that.
    const bool held = StatusPaneBytes->minimumWidth() == StatusPaneBytes->maximumWidth();
    if (held && metrics.horizontalAdvance(text) == metrics.horizontalAdvance(StatusPaneBytes->text())) {
        StatusPaneBytes->setText(text);
    } else {
        StatusPaneBytes->setMinimumWidth(BytesPaneMinimumWidth);
        StatusPaneBytes->setMaximumWidth(QWIDGETSIZE_MAX);
        StatusPaneBytes->setText(text);
        // The pane is fixed at its caption's hinted width, never under 25.
        StatusPaneBytes->setFixedWidth(std::max(BytesPaneMinimumWidth, StatusPaneBytes->sizeHint().width()));
    }
    qCDebug(lcTransferDisplay, "caption %lld bar %lld", static_cast<long long>(Count),
            static_cast<long long>(ProgressBar->Progress()));
}

void tQentStatusBar::RzToolbarButtonGlobalCancelClick()
{
    // With no action set, a click does nothing.
    if (!FCancelAction)
        return;
    // The cancel action only sets flags and switches the page; whatever it
    // might raise stays here rather than crossing the event loop.
    try {
        // Exceptions are caught here and logged, so none leaves the click handler.
        FCancelAction->trigger();
    } catch (const std::exception& error) {
        qWarning("Cancel action failed: %s", error.what());
    } catch (...) {
        qWarning("Cancel action failed");
    }
}

// ---------------------------------------------------------------------------
// Free functions on the process-wide status bar

void SetStatusText(const QString& Text)
{
    if (GlobalStatusBar)
        GlobalStatusBar->SetStatus(Text);
}

// With a Pane given, its text is set directly, skipping SetStatus's hide-on-empty and event
// processing, and still only while a global bar exists.
void ShowStatus(const QString& Text, tStatusPane* Pane)
{
    if (!GlobalStatusBar)
        return;
    if (Pane)
        Pane->setText(Text);
    else
        GlobalStatusBar->SetStatus(Text);
}

void StartBusyIndicator()
{
    if (GlobalStatusBar)
        GlobalStatusBar->StartBusy();
}

void StopBusyIndicator()
{
    if (GlobalStatusBar)
        GlobalStatusBar->StopBusy();
}

void EndProgressDisplay()
{
    // ProcessDone is set and the cursor restored even when no global bar exists.
    ProcessDone = true;
    SetNormalCursor();
    if (GlobalStatusBar)
        GlobalStatusBar->EndDisplay();
}

void BeginTransferDisplay(qint64 Total, bool ShowElapsed, bool ShowRemaining, bool ShowPercentDone, bool Done)
{
    // ProcessDone takes the caller's Done value before the display starts.
    ProcessDone = Done;
    if (GlobalStatusBar)
        GlobalStatusBar->BeginTransfer(Total, ShowElapsed, ShowRemaining, ShowPercentDone);
}

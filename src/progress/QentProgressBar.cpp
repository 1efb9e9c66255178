#include "QentProgressBar.h"

#include "DialogService.h"

#include <QCoreApplication>
#include <QFontMetrics>
#include <QPaintEvent>
#include <QPainter>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace {

constexpr int GradientWidth = 50;
constexpr int GradientHeight = 20;

// Nearest integer, a half going to the even neighbour.
int RoundHalfEven(double Value)
{
    return static_cast<int>(std::nearbyint(Value));
}

int FadeChannel(int From, int To, int Percent)
{
    return std::clamp(From + RoundHalfEven(static_cast<double>(To - From) * Percent / 100.0), 0, 255);
}

QColor FadeStep(const QColor& From, const QColor& To, int Percent)
{
    return QColor(FadeChannel(From.red(), To.red(), Percent), FadeChannel(From.green(), To.green(), Percent),
                  FadeChannel(From.blue(), To.blue(), Percent));
}

// A colour as the twelve hexadecimal digits of its 0x00BBGGRR value.
QString ColorHex(const QColor& Color)
{
    const quint32 value = static_cast<quint32>(Color.red()) | (static_cast<quint32>(Color.green()) << 8)
                          | (static_cast<quint32>(Color.blue()) << 16);
    return QStringLiteral("%1").arg(value, 12, 16, QLatin1Char('0')).toUpper();
}

} // namespace

// ---------------------------------------------------------------------------
// tQentThread

tQentThread::tQentThread(bool Synchronized, tEnded OnEnded, tWork Work, QObject* CallbackObject)
    : FSynchronized(Synchronized), FOnEnded(std::move(OnEnded)), FWork(std::move(Work)),
      FCallbackObject(CallbackObject)
{
    // The end handler and the clean-up run on the thread this object lives
    // on; the thread frees itself once both are done.
    connect(this, &QThread::finished, this, [this] {
        if (FCallbackObject && FOnEnded)
            FOnEnded(this);
        deleteLater();
    });
    start(QThread::NormalPriority);
}

void tQentThread::Stop()
{
    if (isInterruptionRequested())
        return;
    QCoreApplication::processEvents();
    requestInterruption();
    QCoreApplication::processEvents();
}

void tQentThread::run()
{
    if (!FWork)
        return;
    if (FSynchronized) {
        QObject* target = FCallbackObject.data();
        if (target)
            QMetaObject::invokeMethod(target, [this] { FWork(this); }, Qt::BlockingQueuedConnection);
        return;
    }
    FWork(this);
}

// ---------------------------------------------------------------------------
// TQentProgressBar

TQentProgressBar::TQentProgressBar(QWidget* Owner) : QWidget(Owner)
{
    setAttribute(Qt::WA_OpaquePaintEvent);
    FColor = palette().color(QPalette::Button);
    FFontColor = palette().color(QPalette::WindowText);
    FTimer.setInterval(25);
    connect(&FTimer, &QTimer::timeout, this, &TQentProgressBar::AnimationTick);
    resize(80, 16);
    BuildGradient();
}

TQentProgressBar::~TQentProgressBar()
{
    FTimer.stop();
    FActive = false;
    FActiveShared = false;
    // A worker still pacing reads this object: let every one of them end
    // before the object goes.
    for (const QPointer<tQentThread>& thread : std::as_const(FThreads)) {
        if (!thread)
            continue;
        thread->requestInterruption();
        thread->wait();
        delete thread.data();
    }
}

void TQentProgressBar::SetShowPercentDone(bool Value)
{
    FShowPercentDone = Value;
    PaintNow();
}

void TQentProgressBar::SetThreaded(bool Value)
{
    if (Value == FThreaded)
        return;
    if (!FActive) {
        FThreaded = Value;
        return;
    }
    // Switch the running animation over to the other pacer.
    if (FThreaded)
        StopThread();
    else
        FTimer.stop();
    FThreaded = Value;
    if (FThreaded) {
        StartThread();
    } else {
        FRising = true;
        FPhase = 0;
        FFirstSweep = true;
        FTimer.start();
    }
    PaintNow();
}

void TQentProgressBar::SetColor(const QColor& Value)
{
    FColor = Value;
    BuildGradient();
    PaintNow();
}

void TQentProgressBar::SetFadeColor(const QColor& Value)
{
    FFadeColor = Value;
    BuildGradient();
    PaintNow();
}

void TQentProgressBar::SetCaption(const QString& Value)
{
    FCaption = Value;
    PaintNow();
}

void TQentProgressBar::SetAlignment(Qt::Alignment Value)
{
    FAlignment = Value;
    PaintNow();
}

void TQentProgressBar::SetFontColor(const QColor& Value)
{
    FFontColor = Value;
    PaintNow();
}

void TQentProgressBar::SetProgress(qint64 Value)
{
    FProgress = Value;
    UpdatePercentDone();
    PaintNow();
}

void TQentProgressBar::SetMax(qint64 Value)
{
    FMax = Value;
    UpdatePercentDone();
    PaintNow();
}

void TQentProgressBar::SetMin(qint64 Value)
{
    FMin = Value;
    UpdatePercentDone();
    PaintNow();
}

void TQentProgressBar::UpdatePercentDone()
{
    // Equal bounds give no meaningful share (a transfer of unknown size sets
    // both to 0): no percentage then rather than a division by zero.
    if (FMax == FMin) {
        FPercentDone = -1;
        return;
    }
    const double share = (static_cast<double>(FProgress) - static_cast<double>(FMin))
                         / (static_cast<double>(FMax) - static_cast<double>(FMin));
    FPercentDone = std::clamp(RoundHalfEven(std::clamp(share, -1.0, 2.0) * 100.0), 0, 100);
}

void TQentProgressBar::SetActive(bool Value)
{
    if (Value == FActive)
        return;
    FActive = Value;
    FActiveShared = Value;
    setVisible(Value);
    if (FThreaded) {
        if (Value)
            StartThread();
        else
            StopThread();
    } else {
        FRising = true;
        FPhase = 0;
        FFirstSweep = true;
        if (Value)
            FTimer.start();
        else
            FTimer.stop();
        PaintNow();
    }
    PaintNow();
}

void TQentProgressBar::SetSpeed(int Value)
{
    FSpeed = Value;
    const int interval = TickInterval();
    FTimer.setInterval(interval);
    FIntervalShared = interval;
}

int TQentProgressBar::TickInterval() const
{
    return static_cast<int>(std::clamp<qint64>(100 - static_cast<qint64>(FSpeed), 1, 100));
}

QString TQentProgressBar::DisplayText() const
{
    QString text;
    if (FShowPercentDone && FPercentDone >= 0)
        text = QStringLiteral(" %1%").arg(FPercentDone);
    if (!FCaption.trimmed().isEmpty())
        text = FCaption + text;
    return text;
}

void TQentProgressBar::AnimationTick()
{
    if (FRising)
        ++FPhase;
    else
        --FPhase;
    if (FRising && FPhase > 100)
        FRising = false;
    if (!FRising && FPhase < 0)
        FRising = true;
    if (FFirstSweep && !FRising)
        FFirstSweep = false;
    if (FPhase % 3 == 0)
        PaintNow();
}

void TQentProgressBar::BuildGradient()
{
    FGradient = QImage(GradientWidth, GradientHeight, QImage::Format_RGB32);
    if (FGradient.isNull()) {
        DialogService::ShowMessage(this, ColorHex(FColor) + QStringLiteral("\r\n") + ColorHex(FFadeColor));
        return;
    }
    const QColor c1 = FColor;
    const QColor c2 = FFadeColor;
    FGradient.fill(c1);
    // Upper half fades from c1 on the left to c2 on the right; the lower
    // half from c2 back towards c1. The last row keeps c1.
    for (int i = 0; i < GradientWidth; ++i) {
        const QRgb upper = FadeStep(c1, c2, 2 * (i + 1)).rgb();
        for (int y = 0; y < 10; ++y)
            FGradient.setPixel(i, y, upper);
        const QRgb lower = FadeStep(c1, c2, 100 - 2 * i).rgb();
        for (int y = 10; y < 19; ++y)
            FGradient.setPixel(i, y, lower);
    }
}

const QImage& TQentProgressBar::RenderBackBuffer()
{
    const int W = width();
    const int H = height();
    if (FBackBuffer.size() != QSize(W, H))
        FBackBuffer = QImage(std::max(W, 1), std::max(H, 1), QImage::Format_RGB32);
    if (FBackBuffer.isNull())
        return FBackBuffer;

    QPainter painter(&FBackBuffer);
    painter.fillRect(FBackBuffer.rect(), FColor);

    if (FActive && FPhase >= 0 && FPhase <= 100) {
        const int p = FPhase;
        const auto scaled = [W](int n) { return RoundHalfEven(static_cast<double>(W) / 100.0 * n); };
        // Rectangles as (left, top, right, bottom), right and bottom outside.
        const auto copy = [&](int sl, int st, int sr, int sb, int dl, int dt, int dr, int db) {
            if (sr <= sl || sb <= st || dr <= dl || db <= dt)
                return;
            painter.drawImage(QRectF(dl, dt, dr - dl, db - dt), FGradient, QRectF(sl, st, sr - sl, sb - st));
        };
        if (FRising) {
            if (!FFirstSweep)
                copy(p / 2, 10, 49, 19, 0, 0, scaled(100 - p), H);
            copy((100 - p) / 2, 0, 49, 9, 0, 0, scaled(p), H);
        } else {
            copy(0, 0, p / 2, 9, scaled(100 - p), 0, W, H);
            copy(0, 10, (100 - p) / 2, 19, scaled(p), 0, W, H);
        }
    }

    if (FActive) {
        const QString text = DisplayText();
        if (!text.isEmpty()) {
            painter.setFont(font());
            painter.setPen(FFontColor);
            const QFontMetrics metrics(font());
            const int textWidth = metrics.horizontalAdvance(text);
            const int top = (H - metrics.height()) / 2;
            int left = 0;
            if (FAlignment & Qt::AlignRight)
                left = W - textWidth;
            else if (FAlignment & Qt::AlignHCenter)
                left = (W - textWidth) / 2;
            painter.drawText(left, top + metrics.ascent(), text);
        }
    }
    return FBackBuffer;
}

void TQentProgressBar::PaintNow()
{
    if (isVisible())
        repaint();
}

void TQentProgressBar::paintEvent(QPaintEvent* Event)
{
    Q_UNUSED(Event)
    const QImage& buffer = RenderBackBuffer();
    QPainter painter(this);
    painter.drawImage(0, 0, buffer);
}

void TQentProgressBar::resizeEvent(QResizeEvent* Event)
{
    QWidget::resizeEvent(Event);
    FBackBuffer = QImage(std::max(width(), 1), std::max(height(), 1), QImage::Format_RGB32);
}

void TQentProgressBar::StartThread()
{
    auto* thread = new tQentThread(
        false, [this](tQentThread* Thread) { AnimationEnded(Thread); },
        [this](tQentThread* Thread) { AnimationLoop(Thread); }, this);
    FThread = thread;
    FThreads.removeAll(nullptr);
    FThreads.append(thread);
}

void TQentProgressBar::StopThread()
{
    // A worker told to stop is no longer the bar's: its last queued steps
    // and its end are ignored (FThreads still holds it until it is freed).
    tQentThread* thread = FThread;
    FThread = nullptr;
    if (thread)
        thread->Stop();
}

// Runs on the worker: it only paces. Every step that touches the bar's state
// or paints is handed to the main thread, and is dropped there when this
// worker is no longer the bar's current one.
void TQentProgressBar::AnimationLoop(tQentThread* Thread)
{
    const auto post = [this, Thread](std::function<void()> Step) {
        QMetaObject::invokeMethod(
            this,
            [this, Thread, Step] {
                if (FThread == Thread && FActive)
                    Step();
            },
            Qt::QueuedConnection);
    };
    post([this] {
        FRising = true;
        FPhase = 0;
        FFirstSweep = true;
        PaintNow();
    });
    while (FActiveShared.load() && !Thread->isInterruptionRequested()) {
        post([this] { AnimationTick(); });
        QThread::msleep(static_cast<unsigned long>(FIntervalShared.load()));
        QCoreApplication::processEvents();
    }
}

void TQentProgressBar::AnimationEnded(tQentThread* Thread)
{
    // Only the current worker's end switches the bar off; one that was told
    // to stop (and perhaps replaced since) must not end a new animation.
    if (Thread != FThread)
        return;
    FThread = nullptr;
    if (FActive) {
        FActive = false;
        FActiveShared = false;
        setVisible(false);
    }
}

#pragma once
// TQentProgressBar: a busy indicator that sweeps a colour fade back and forth
// and writes a caption and the percentage done over it. It draws no filled
// bar; progress shows only as the percentage text. The bar is visible only
// while Active. The sweep is paced by a timer on the main thread, or, in
// threaded mode, by a tQentThread worker that hands every step to the main
// thread.

#include <QColor>
#include <QImage>
#include <QList>
#include <QPointer>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <atomic>
#include <functional>

class TQentProgressBar;

// A worker thread that runs one piece of work and frees itself when done.
// With Synchronized set the work runs on the thread of CallbackObject (the
// main thread) through a blocking hand-over; otherwise directly on the
// worker. The end handler runs on CallbackObject's thread after the work
// has returned, and not at all once CallbackObject is gone.
class tQentThread final : public QThread {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(tQentThread)
public:
    using tWork = std::function<void(tQentThread*)>;
    using tEnded = std::function<void(tQentThread*)>;

    tQentThread(bool Synchronized, tEnded OnEnded, tWork Work, QObject* CallbackObject);

    bool Synchronized() const { return FSynchronized; }
    // Asks the work to end at its next check; runs pending events before and
    // after the request. Does nothing when termination was already asked.
    void Stop();
    bool Terminated() const { return isInterruptionRequested(); }

protected:
    void run() override;

private:
    bool FSynchronized;
    tEnded FOnEnded;
    tWork FWork;
    QPointer<QObject> FCallbackObject;
};

class TQentProgressBar final : public QWidget {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TQentProgressBar)
public:
    explicit TQentProgressBar(QWidget* Owner = nullptr);
    ~TQentProgressBar() override;

    bool ShowPercentDone() const { return FShowPercentDone; }
    void SetShowPercentDone(bool Value);

    bool Threaded() const { return FThreaded; }
    void SetThreaded(bool Value);

    // Background and first fade colour.
    QColor Color() const { return FColor; }
    void SetColor(const QColor& Value);
    // Second fade colour.
    QColor FadeColor() const { return FFadeColor; }
    void SetFadeColor(const QColor& Value);

    QString Caption() const { return FCaption; }
    void SetCaption(const QString& Value);

    // Horizontal placement of the text: Qt::AlignLeft, AlignRight or AlignHCenter.
    Qt::Alignment Alignment() const { return FAlignment; }
    void SetAlignment(Qt::Alignment Value);

    // The text colour (the font is the widget's font).
    QColor FontColor() const { return FFontColor; }
    void SetFontColor(const QColor& Value);

    // Values are 64-bit so that a transfer of several gigabytes counts in bytes.
    qint64 Progress() const { return FProgress; }
    void SetProgress(qint64 Value);
    qint64 Max() const { return FMax; }
    void SetMax(qint64 Value);
    qint64 Min() const { return FMin; }
    void SetMin(qint64 Value);
    // 0 to 100; -1 while Max equals Min, when no percentage is shown.
    int PercentDone() const { return FPercentDone; }

    // Animation on; also the control's visibility.
    bool Active() const { return FActive; }
    void SetActive(bool Value);

    // The step interval is 100 - Speed milliseconds, kept within 1..100.
    int Speed() const { return FSpeed; }
    void SetSpeed(int Value);
    int TickInterval() const;

    // The text drawn over the sweep: caption (when not blank) and " n%".
    QString DisplayText() const;

    // One step of the sweep; the timer and the worker call it.
    void AnimationTick();
    int Phase() const { return FPhase; }
    bool Rising() const { return FRising; }
    bool FirstSweep() const { return FFirstSweep; }

    // Paints the back buffer for the current state and returns it.
    const QImage& RenderBackBuffer();
    const QImage& Gradient() const { return FGradient; }
    bool TimerRunning() const { return FTimer.isActive(); }
    int TimerInterval() const { return FTimer.interval(); }
    tQentThread* Thread() const { return FThread; }

    QSize sizeHint() const override { return {80, 16}; }

protected:
    void paintEvent(QPaintEvent* Event) override;
    void resizeEvent(QResizeEvent* Event) override;

private:
    void BuildGradient();
    void UpdatePercentDone();
    void PaintNow();
    void StartThread();
    void StopThread();
    // Worker side of threaded mode.
    void AnimationLoop(tQentThread* Thread);
    void AnimationEnded(tQentThread* Thread);

    bool FShowPercentDone = false;
    bool FThreaded = false;
    QColor FColor;
    QColor FFadeColor{128, 128, 128};
    QColor FFontColor;
    QString FCaption;
    Qt::Alignment FAlignment = Qt::AlignLeft;
    qint64 FProgress = 0;
    qint64 FMax = 100;
    qint64 FMin = 0;
    int FPercentDone = 0;
    bool FActive = false;
    int FSpeed = 75;

    int FPhase = 0;
    bool FRising = true;
    bool FFirstSweep = true;
    QImage FGradient;
    QImage FBackBuffer;
    QTimer FTimer;
    QPointer<tQentThread> FThread;
    // Every worker started and not yet freed, the current one included.
    QList<QPointer<tQentThread>> FThreads;
    // What the worker reads; the main thread writes them.
    std::atomic<bool> FActiveShared{false};
    std::atomic<int> FIntervalShared{25};
};

#pragma once
// tQentStatusBar: the status bar docked at the bottom of the wizard window.
// Besides two status texts it carries panes that the transfers switch on and
// off: the animated progress bar, a cancel button, elapsed time, estimated
// remaining time and bytes transferred. The free functions below act on one
// process-wide status bar so that code far from the window can report status.
//
// Several operations let pending events run so that their texts paint at
// once during long synchronous work; callers must be ready for their own
// button handlers to run at those points.

#include <QDateTime>
#include <QFrame>
#include <QPointer>
#include <QString>

class QAction;
class QLabel;
class QToolButton;
class TQentProgressBar;

// A status pane: a framed text.
using tStatusPane = QLabel;

class tQentStatusBar final : public QFrame {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(tQentStatusBar)
public:
    explicit tQentStatusBar(QWidget* Owner = nullptr);
    ~tQentStatusBar() override;

    // The action the cancel button runs (the main window's Cancel).
    QAction* CancelAction() const;
    void SetCancelAction(QAction* Action);

    // Pane visibility. Reading ShowCancel lets pending events run.
    bool ShowElapsed() const;
    void SetShowElapsed(bool Value);
    bool ShowRemaining() const;
    void SetShowRemaining(bool Value);
    bool ShowBytes() const;
    void SetShowBytes(bool Value);
    bool ShowProgress() const;
    void SetShowProgress(bool Value);
    bool ShowCancel() const;
    void SetShowCancel(bool Value);

    // The main status text: an empty text hides its pane. A change lets
    // pending events run.
    QString Status() const;
    void SetStatus(const QString& Text);
    // The second status text, the same without running events.
    QString Status2() const;
    void SetStatus2(const QString& Text);

    // Busy animation with the caption "Working", no percentage.
    void StartBusy();
    void StopBusy();
    // Adds Bytes to the progress and refreshes the time panes.
    void AdvanceProgress(qint64 Bytes);
    // A new try of the current transfer: moves the progress by Move and
    // estimates the time still to go from the bytes that come from now on.
    void BeginAttempt(qint64 Move);
    // Starts a transfer display for Total bytes (0 when unknown).
    void BeginTransfer(qint64 Total, bool ShowElapsed, bool ShowRemaining, bool ShowPercentDone);
    // Hides every transfer pane and stops the animation.
    void EndDisplay();

    // "hh:mm:ss" since StartTime (hours modulo 24).
    QString ElapsedText() const;
    // "hh:mm:ss" still to go at the present rate; empty before the first
    // bytes and while the total is unknown.
    QString RemainingText() const;

    // The bytes pane's caption: Count and the progress bar's maximum,
    // "1,024 of 20,480 bytes".
    void SetBytesCaption(qint64 Count);
    static QString BytesText(qint64 Count, qint64 Total);

    // When the current transfer display began.
    QDateTime StartTime;
    // Since when, and from what progress, the rate of the time still to go
    // is measured (StartTime and 0 unless a try was resumed).
    QDateTime RateStartTime;
    qint64 RateBase = 0;

    // The designed children, named as in the window's design.
    QFrame* const StatusBarMain;
    QFrame* const StatusPaneProgress;
    TQentProgressBar* const ProgressBar;
    QFrame* const StatusPaneCancel;
    QToolButton* const RzToolbarButtonGlobalCancel;
    tStatusPane* const StatusPaneElapsed;
    tStatusPane* const StatusPaneRemaining;
    tStatusPane* const StatusPaneBytes;
    tStatusPane* const StatusPane2;
    tStatusPane* const StatusPane;

public slots:
    void RzToolbarButtonGlobalCancelClick();

private:
    QPointer<QAction> FCancelAction;
};

// The status bar the free functions act on; the main window sets it while
// it is created. It reads as null once that status bar is gone.
extern QPointer<tQentStatusBar> GlobalStatusBar;

void SetStatusText(const QString& Text);
// Pane given: that pane's caption := Text; otherwise the status text.
void ShowStatus(const QString& Text, tStatusPane* Pane = nullptr);
void StartBusyIndicator();
void StopBusyIndicator();
// ProcessDone := true; normal cursor; every transfer pane hidden.
void EndProgressDisplay();
// ProcessDone := Done; then a transfer display for Total bytes.
void BeginTransferDisplay(qint64 Total, bool ShowElapsed = true, bool ShowRemaining = true,
                          bool ShowPercentDone = true, bool Done = false);

#pragma once
// TFormMain (unit uFormMain): the three-step update wizard. Welcome waits for
// Update Software; Connect runs the edition's whole update or download
// sequence inside its page-change handler; Finish tells how the run ended.
// The run itself (its state, the scanner and the sequences) is a TUpdateRun;
// the window shows it through the RunView it implements.
// Everything runs on the user-interface thread: the sequences let pending
// window messages run at their steps, so Cancel and Exit arrive nested
// inside them. Cancel only sets flags and switches to Finish; Exit closes
// the window and makes the next message processing of a sequence raise
// SilentAbort, which unwinds the sequence back to the handler that started
// it. No exception ever leaves a Qt event handler.

#include "UpdateRun.h"

#include <QMainWindow>
#include <QStyle>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QAction;
class QFrame;
class QLabel;
class QMenu;
class QPushButton;
class QShortcut;
class QStackedWidget;
class QTextEdit;
class ReleaseNotesAssembly;
class tQentStatusBar;
class TransferDisplay;

namespace sys {
class ExclusiveAccess;
}

// Exit statuses of an unattended run (Unattended=TRUE).
enum class RunExitStatus : int {
    Completed = 0,          // Finish page with Success or NoUpdate
    Failed = 1,             // the run failed
    Cancelled = 2,          // the run was cancelled
    StartupFailed = 3,      // a fatal start-up condition
    HandedOver = 4,         // a newer copy of the program was started in its place
    AnotherCopyRunning = 5, // another copy held the single-instance guard; nothing was done
};

class TFormMain : public QMainWindow, public RunView {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFormMain)

public:
    // Makes the run a window shows; a test may give a run of its own.
    using RunFactory = std::function<std::unique_ptr<TUpdateRun>(RunView& View)>;

    // Builds the window and runs FormCreate. When a fatal start-up condition
    // stopped it, StartupFailed() is true and the window must not be shown.
    explicit TFormMain(QWidget* Parent = nullptr, const RunFactory& MakeRun = {});
    ~TFormMain() override;

    bool StartupFailed() const { return FStartupFailed; }
    bool Unattended() const { return FUnattended; }
    // The status an unattended run ends with; meaningful once it has ended.
    int ExitStatus() const { return static_cast<int>(FExitStatus); }
    // The update run this window shows.
    TUpdateRun& Run() const { return *FRun; }

    // Page selection by name; a name the control does not have changes
    // nothing. Selecting another main page runs NotebookMainPageChanged.
    void SelectMainPage(const QString& Name) override;
    void SelectFinishPage(const QString& Name) override;
    QString MainPageName() const;
    QString FinishPageName() const;

    // Lets pending window messages run. Sequences call this at their steps;
    // after Exit it raises SilentAbort.
    void ProcessMessages() override;

    // The rest of RunView.
    void SetUpdateEnabled(bool Enabled) override;
    void SetCancelVisible(bool Visible) override;
    void SetInstallerRunning(bool Running) override { FInstallerRunning = Running; }
    void ShowReleaseNotesAction() override;
    void FocusFinish() override;
    void SetConnectHeading(const QString& Text) override;
    ReleaseNotesAssembly& Notes() override { return *FNotes; }
    TransferDisplay* ScannerDisplay() override { return FScannerDisplay.get(); }
    tQentStatusBar* StatusBar() override { return QentStatusBarFtp; }
    [[noreturn]] void HandOver() override;

    // Handlers.
    void AdjustCaptionsForEdition();
    void ActionUpdateExecute();
    void ActionCancelExecute();
    void ActionExitExecute();
    void ActionViewActivityLogExecute();
    void ActionPreferencesExecute();
    void ActionUpdateLocalExecute();
    void ActionViewUpdateHistoryExecute();
    void ActionPrintExecute();
    void ActionViewReleaseNotesExecute();
    void NotebookMainPageChanged();
    void MenuItemViewClick();

    bool ObtainExclusiveAccess();
    void ReleaseExclusiveAccess();

    // The ownership notice of the Welcome page for a screen of Dpi logical
    // pixels per inch, and whether the label wraps.
    static QString OwnershipNotice(double Dpi, const QString& CopyRight, const QString& Comment,
                                   bool* WordWrap = nullptr);
    // The suffix the failure texts end with for the given contact settings.
    static QString ContactSuffix(const QString& Name, const QString& Phone);

    // Actions.
    QAction* ActionUpdate = nullptr;
    QAction* ActionCancel = nullptr;
    QAction* ActionExit = nullptr;
    QAction* ActionPrint = nullptr;
    QAction* ActionViewUpdateHistory = nullptr;
    QAction* ActionUpdateLocal = nullptr;
    QAction* ActionViewReleaseNotes = nullptr;
    QAction* ActionViewActivityLog = nullptr;
    QAction* ActionPreferences = nullptr;

    // Menus.
    QMenu* MenuFile = nullptr;
    QMenu* MenuOptions = nullptr;
    QMenu* MenuView = nullptr;
    QAction* MenuItemViewUpdateHistory = nullptr; // its caption follows the edition

    // Pages.
    QStackedWidget* NotebookMain = nullptr;
    QStackedWidget* NotebookFinish = nullptr;
    QLabel* RzLabelWelcomeTop = nullptr;
    QLabel* RzLabelWelcome = nullptr;
    QLabel* RzLabelWelcomeBottom = nullptr;
    QLabel* RzLabelInternetRequired = nullptr;
    QLabel* RzLabelCopyRight = nullptr;
    QLabel* RzLabelConnect = nullptr;
    QTextEdit* ReleaseNotes = nullptr;
    QTextEdit* TempRtf = nullptr;
    QLabel* RzLabelSucceeded = nullptr;
    QLabel* RzLabelSuccessful = nullptr;
    QLabel* RzLabelConnectFailed = nullptr;
    QLabel* RzLabelUpdateFailed = nullptr;

    // Footer and status bar.
    QFrame* RzPanelUpdate = nullptr;
    QLabel* RzLabelStep = nullptr;
    QLabel* RzLabelStatus = nullptr;
    QPushButton* RzBitBtnUpdate = nullptr;
    QPushButton* RzToolBarButtonFinish = nullptr;
    QPushButton* RzBitBtnCancel = nullptr;
    tQentStatusBar* QentStatusBarFtp = nullptr;

    // Window state.
    bool FirstActivation = false;
    int PageIndex = 0;

protected:
    bool event(QEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;

private:
    void CreateActions();
    void IconWhenFirstShown(QAction* Action, QStyle::StandardPixmap Pixmap);
    void CreateMenus();
    void CreatePages();
    void CreateFooter();
    void CreateShortcutTwins();

    void FormCreate();
    void FormActivate();
    bool FormCloseQuery();
    void FormDestroy();

    // A fatal start-up condition: its message (shown, or logged when
    // unattended), then start-up stops.
    void StopStartup(const QString& Message);
    bool CheckDosStartup();
    bool CheckWindowsStartup();
    bool CheckInstallationAccess();

    void EndUnattendedRun();
    // Ends the process at once after a self-update has started its restart
    // script (an unattended run with RunExitStatus::HandedOver).
    [[noreturn]] void EndForRestart();

    // Runs one handler so that nothing it raises leaves the Qt event
    // handler that called it.
    template <typename Handler> void Guarded(Handler&& Body);

    bool FStartupFailed = false;
    bool FUnattended = false;
    bool FUnattendedStarted = false;
    bool FAbortRequested = false;
    // An installer is running: Exit does nothing and the window stays open.
    bool FInstallerRunning = false;
    bool FDestroyed = false;
    RunExitStatus FExitStatus = RunExitStatus::Completed;
    std::unique_ptr<sys::ExclusiveAccess> FExclusiveAccess;
    std::unique_ptr<TransferDisplay> FScannerDisplay;
    // The release notes of the run, shown on the Connect page.
    ReleaseNotesAssembly* FNotes = nullptr;
    std::unique_ptr<TUpdateRun> FRun;
};

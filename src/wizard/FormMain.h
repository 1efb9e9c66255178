#pragma once
// TFormMain (unit uFormMain): the three-step update wizard. Welcome waits for
// Update Software; Connect runs the edition's whole update or download
// sequence inside its page-change handler; Finish tells how the run ended.
// Everything runs on the user-interface thread: the sequences let pending
// window messages run at their steps, so Cancel and Exit arrive nested
// inside them. Cancel only sets flags and switches to Finish; Exit closes
// the window and makes the next message processing of a sequence raise
// SilentAbort, which unwinds the sequence back to the handler that started
// it. No exception ever leaves a Qt event handler.

#include <QDateTime>
#include <QSet>
#include <QMainWindow>
#include <QString>
#include <QStringList>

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
class tQentFolderScanner;
class tQentStatusBar;
class TransferDisplay;

namespace sys {
class ExclusiveAccess;
}

// Raised by TFormMain::ProcessMessages once Exit has closed the window, so
// that a sequence still on the call stack unwinds instead of going on. It is
// deliberately not a std::exception: the guards around sequence steps catch
// errors, not this, and must let it pass.
struct SilentAbort final {};

// Exit statuses of an unattended run (Unattended=TRUE).
enum class RunExitStatus : int {
    Completed = 0,     // Finish page with Success or NoUpdate
    Failed = 1,        // the run failed
    Cancelled = 2,     // the run was cancelled
    StartupFailed = 3, // a fatal start-up condition
    HandedOver = 4,    // a newer copy of the program was started in its place
};

// The DOS host's program version, NNN_NN, checked at start-up (DOS edition).
extern int ProgramVersionMajor;
extern int ProgramVersionMinor;

class TFormMain : public QMainWindow {
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(TFormMain)

public:
    // Builds the window and runs FormCreate. When a fatal start-up condition
    // stopped it, StartupFailed() is true and the window must not be shown.
    explicit TFormMain(QWidget* Parent = nullptr);
    ~TFormMain() override;

    bool StartupFailed() const { return FStartupFailed; }
    bool Unattended() const { return FUnattended; }
    // The status an unattended run ends with; meaningful once it has ended.
    int ExitStatus() const { return static_cast<int>(FExitStatus); }

    // Page selection by name; a name the control does not have changes
    // nothing. Selecting another main page runs NotebookMainPageChanged.
    void SelectMainPage(const QString& Name);
    void SelectFinishPage(const QString& Name);
    QString MainPageName() const;
    QString FinishPageName() const;

    // Lets pending window messages run. Sequences call this at their steps;
    // after Exit it raises SilentAbort.
    void ProcessMessages();

    // The edition's folder for the DOS upgrade files and its error file.
    static QString UpgradeFolder();
    static QString ErrorFileName();
    // Whether a listed name is a DOS update archive ("NNN_PP.ZIP", any case
    // of the extension) newer than ProgramVersionMajor/ProgramVersionMinor.
    static bool IsNewerUpdateArchive(const QString& Name);

    // Handlers.
    void AdjustCaptionsForEdition();
    // The run failed to reach its folder: status line and the given Finish page.
    void ShowConnectFailed(const QString& FinishPage = QStringLiteral("ConnectFailed"));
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
    // Scanner events while it lists or transfers: only let the window live.
    void FtpStatus();
    void FtpTransfer();

    bool ObtainExclusiveAccess();
    void ReleaseExclusiveAccess();

    // Copies the command line's server, user and password into the scanner
    // and sets its folder type and port; false (with the missing items
    // logged) when something needed is missing.
    bool ApplyConnectionSettings();
    // Opens the SFTP session where the source needs one and sets
    // RemoteFolder to this installation's update folder of the source.
    void ConnectToUpdateFolder();
    // Records the update just processed in the local history and the remote
    // operations log.
    void LogUpdateResult();
    // With "update.pub" beside the program: fetches RemoteSignature beside
    // Local and verifies Local with it; false (the file deleted, the reason
    // logged) when it does not verify. Without the key file: true.
    bool CheckUpdateSignature(const QString& Name, const QString& Local, const QString& RemoteSignature);

    // Writes the restart script of a self-update beside the program; false,
    // with its log line, when it cannot.
    bool WriteRestartScript();

    // The display name of an installer result; empty for a code without one.
    QString UpdateResultName(int Code) const;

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

    // The folder scanner the sequences list and fetch with.
    tQentFolderScanner* Ftp = nullptr;
    // The release notes of the run, shown on the Connect page.
    ReleaseNotesAssembly* Notes = nullptr;

    // Run state.
    bool FirstActivation = false;
    QString HostEdition;
    QString SequenceWord;
    QString SequenceTitle;
    QStringList UpdateResultNames; // "code=name"
    int ReleaseNotesCount = 0;
    int InstalledCount = 0;
    QString PathSeparator;
    bool VersionChecked = false;
    bool RestartHandled = false;
    bool LocalMode = false;
    QString LocalSourceDir;
    bool Failed = false;
    int PageIndex = 0;
    QString IgnoreBeforeDate;
    QString IgnoreBeforeSequence;
    QString RemoteFolder;
    QString InstallerPath;
    QString ResultCodeText;
    QDateTime StartTime;
    QDateTime FinishTime;
    // Update files installed in this run: never installed twice in one run.
    QSet<QString> InstalledThisRun;

protected:
    // The sequences of the Connect page and the self-update check.
    virtual bool RunWindowsUpdateSequence();
    virtual void RunDosDownloadSequence();
    // Steps of the DOS download sequence; failures raise errors that the
    // sequence's guard turns into the error file's line.
    void FetchUpgradeControlFiles();
    void DownloadUpdateFile(const QString& Name, qint64 Size);
    void MoveToUpgradeFolder(const QString& Name);
    // The name the scanner fetches a listed file of RemoteFolder by.
    QString DosRemoteName(const QString& Name) const;
    virtual bool CheckForNewerVersion();

    bool event(QEvent* Event) override;
    void closeEvent(QCloseEvent* Event) override;
    void keyPressEvent(QKeyEvent* Event) override;

private:
    void CreateActions();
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
};

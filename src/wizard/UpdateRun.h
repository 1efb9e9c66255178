#pragma once
// TUpdateRun: one update run of the wizard, without the window. It owns the
// run's flags, counters and current names and the folder scanner, and holds
// the sequences the Connect page runs (RunWindowsUpdateSequence,
// RunDosDownloadSequence) and the self-update check (CheckForNewerVersion).
// It reaches the window only through RunView, so a test can drive a run with
// a small view of its own.
//
// Error style: every sequence step reports failure by returning false after
// writing its own log line; the one exception that passes through is
// SilentAbort from RunView::ProcessMessages, which unwinds a sequence after
// Exit closed the window.

#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>

#include "ReleaseNotesAssembly.h"

#include <memory>

class TransferDisplay;
class tQentFolderScanner;
class tQentStatusBar;

// Raised by RunView::ProcessMessages once Exit has closed the window, so
// that a sequence still on the call stack unwinds instead of going on. It is
// deliberately not a std::exception: the guards around sequence steps catch
// errors, not this, and must let it pass.
struct SilentAbort final {};

// The DOS host's program version, NNN_NN, checked at start-up (DOS edition).
extern int ProgramVersionMajor;
extern int ProgramVersionMinor;

// What a run needs from the window that shows it.
class RunView {
public:
    virtual ~RunView() = default;
    // Page selection by name; selecting another main page runs the window's
    // page handler (which may start a sequence or end the run).
    virtual void SelectMainPage(const QString& Name) = 0;
    virtual void SelectFinishPage(const QString& Name) = 0;
    // Lets pending window messages run; raises SilentAbort after Exit.
    virtual void ProcessMessages() = 0;
    // Update Software may (not) be pressed.
    virtual void SetUpdateEnabled(bool Enabled) = 0;
    // Cancel is offered; hidden while an installer runs.
    virtual void SetCancelVisible(bool Visible) = 0;
    // While true Exit does nothing and the window stays open.
    virtual void SetInstallerRunning(bool Running) = 0;
    // View Release Notes becomes available (a run installed something).
    virtual void ShowReleaseNotesAction() = 0;
    // Focus goes to the Exit button of the Finish page.
    virtual void FocusFinish() = 0;
    // The heading of the Connect page.
    virtual void SetConnectHeading(const QString& Text) = 0;
    // The release notes display of the Connect page.
    virtual ReleaseNotesAssembly& Notes() = 0;
    // The progress display the scanner reports to; may be null.
    virtual TransferDisplay* ScannerDisplay() = 0;
    // The window's status bar, where the run's status texts and transfer
    // display go; may be null.
    virtual tQentStatusBar* StatusBar() = 0;
    // A newer copy of the program has been started: give up exclusive access
    // and end the process at once.
    [[noreturn]] virtual void HandOver() = 0;
};

class TUpdateRun {
public:
    explicit TUpdateRun(RunView& View);
    virtual ~TUpdateRun();
    TUpdateRun(const TUpdateRun&) = delete;
    TUpdateRun& operator=(const TUpdateRun&) = delete;

    // The host edition ("kelta32", "keltados") and the words it is told by.
    void SetHostEdition(const QString& Edition);
    QString HostEdition() const { return FHostEdition; }
    bool IsDosEdition() const;
    QString SequenceWord() const { return FSequenceWord; }
    QString SequenceTitle() const { return FSequenceTitle; }
    // The start of a run: result names, counters, separator, no check yet.
    void Reset();
    void SetIgnoreBefore(const QString& Date, const QString& Sequence);
    QString IgnoreBeforeDate() const { return FIgnoreBeforeDate; }
    QString IgnoreBeforeSequence() const { return FIgnoreBeforeSequence; }

    // Flags of the run.
    bool CancelRequested() const { return FCancelRequested; }
    void SetCancelRequested(bool Value) { FCancelRequested = Value; }
    bool Failed() const { return FFailed; }
    void SetFailed(bool Value) { FFailed = Value; }
    bool VersionChecked() const { return FVersionChecked; }
    void SetVersionChecked(bool Value) { FVersionChecked = Value; }
    bool RestartHandled() const { return FRestartHandled; }
    void SetRestartHandled(bool Value) { FRestartHandled = Value; }
    int InstalledCount() const { return FInstalledCount; }
    // An update of this run could not be recorded in the local history: the
    // run goes on but ends as failed.
    bool HistoryLost() const { return FHistoryLost; }
    // The update file the run failed on; empty when none (or not yet known).
    QString FailedFile() const { return FFailedFile; }

    // The update source: the server (the default) or a local folder whose
    // root holds the edition's folder.
    bool LocalMode() const { return FLocalMode; }
    QString LocalSourceDir() const { return FLocalSourceDir; }
    void UseLocalSource(const QString& Root);
    void UseServerSource();
    QString RemoteFolder() const { return FRemoteFolder; }
    QString PathSeparator() const { return FPathSeparator; }

    tQentFolderScanner* Ftp() const { return FFtp.get(); }
    // Fetches a file listed in the open folder to LocalPath.
    void DownloadListedFile(const QString& ListedName, const QString& LocalPath);
    // What the release notes display needs from the run: the catalogue, the
    // status line and the scanner.
    ReleaseNotesAssembly::Services NotesServices();

    // Update Software: the edition and folder checks, the Internet probe and
    // the self-update check. True when the wizard goes on to Connect; false
    // with the run failed and the reason shown.
    bool StartRun();
    // What the Connect page runs for the edition.
    void RunConnectSequence();
    // Stops the scanner's running transfer (Cancel).
    void StopTransfer();
    // Exit: the run is over. The running transfer or listing stops, no later
    // one starts, and the run counts as cancelled.
    void RequestExit();
    bool ExitRequested() const { return FExitRequested; }
    // The Finish page is shown: the session to the server closes.
    void EndRun();

    // The sequences; virtual so that a test of the window can give its own.
    virtual bool RunWindowsUpdateSequence();
    virtual void RunDosDownloadSequence();
    virtual bool CheckForNewerVersion();

    // The evaluation of an installer's result code: a code outside 0 to 8,
    // or a cancel while it ran, fails the run (Finish, UpdateFailed) and
    // gives true.
    bool InstallerResultStopsRun(int Code);

    // The run failed to reach its folder: status line and the given Finish page.
    void ShowConnectFailed(const QString& FinishPage = QStringLiteral("ConnectFailed"));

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
    // An installer that an interrupted run started: waits while it still
    // runs (at start-up, before the settings file lent to it is taken back,
    // and again before a run), and, once the source is open, records the
    // result it left for its own update and weighs it as the result of an
    // installer of this run: false when that result ends the run.
    void WaitForInterruptedInstaller();
    bool RecordInterruptedInstaller();
    // With "update.pub" beside the program: fetches RemoteSignature beside
    // Local and verifies Local with it; false (the file deleted, the reason
    // logged) when it does not verify. Without the key file: true.
    bool CheckUpdateSignature(const QString& Name, const QString& Local, const QString& RemoteSignature);
    // Writes the restart script of a self-update beside the program; false,
    // with its log line, when it cannot.
    bool WriteRestartScript();

    // The display name of an installer result; empty for a code without one.
    QString UpdateResultName(int Code) const;
    QStringList UpdateResultNames() const { return FUpdateResultNames; }
    void ClearUpdateResultNames() { FUpdateResultNames.clear(); }

    // The edition's folder for the DOS upgrade files and its error file.
    static QString UpgradeFolder();
    static QString ErrorFileName();
    // Whether a listed name is a DOS update archive ("NNN_PP.ZIP", any case
    // of the extension) newer than ProgramVersionMajor/ProgramVersionMinor.
    static bool IsNewerUpdateArchive(const QString& Name);

protected:
    RunView& View() { return FView; }

private:
    // The one end of a failed or finished sequence: Failed set when Fail,
    // the Finish page (with FinishPage when given) shown, busy display off.
    void EndSequence(bool Fail, const QString& FinishPage = QString());
    // The listed size of Name in the catalogue (ignoring case); 0 when none.
    static qint64 ListedSize(const QString& Name);
    // Whether the catalogue lists Name (ignoring case).
    static bool IsListed(const QString& Name);
    // Inside a catch: the message of the exception being handled, or empty.
    static QString CurrentExceptionText();
    // A failure of the run before Connect: the status, the Finish page, and
    // Message in the log, or in the error file for the DOS edition.
    void FailStart(const QString& Message, bool LogAlways = false);
    bool ProbeInternet();

    // Steps of the DOS download sequence: false when the run ends, with
    // Cancelled set when Cancel stopped a transfer.
    bool FetchUpgradeControlFiles(bool& Cancelled);
    bool DownloadUpdateFile(const QString& Name, qint64 Size, bool& Cancelled);
    bool MoveToUpgradeFolder(const QString& Name);
    // Logs why the scanner's last download of Name brought no file, when it
    // knows (the server closed the connection, the disk is full...).
    void LogDownloadFailure(const QString& Name);
    // The name the scanner fetches a listed file of RemoteFolder by.
    QString RemoteName(const QString& Name) const;

    // The run's status, on the view's status bar.
    void SetStatusText(const QString& Text);
    void ShowStatus(const QString& Text) { SetStatusText(Text); }
    void StartBusyIndicator();
    void StopBusyIndicator();
    // The transfer display ends: every transfer pane hidden.
    void EndProgressDisplay();
    // A transfer display for Total bytes (0 when unknown).
    void BeginTransferDisplay(qint64 Total);

    RunView& FView;
    std::unique_ptr<tQentFolderScanner> FFtp;

    QString FHostEdition;
    QString FSequenceWord;
    QString FSequenceTitle;
    QStringList FUpdateResultNames; // "code=name"
    int FReleaseNotesCount = 0;
    int FInstalledCount = 0;
    QString FPathSeparator = QStringLiteral("/");
    bool FCancelRequested = false;
    bool FFailed = false;
    bool FVersionChecked = false;
    bool FRestartHandled = false;
    bool FHistoryLost = false;
    bool FExitRequested = false;
    // The update file being processed, and the one the run failed on.
    QString FCurrentFile;
    QString FFailedFile;
    bool FLocalMode = false;
    QString FLocalSourceDir;
    QString FIgnoreBeforeDate;
    QString FIgnoreBeforeSequence;
    QString FRemoteFolder;
    QString FInstallerPath;
    QString FResultCodeText;
    QDateTime FStartTime;
    QDateTime FFinishTime;
    // Update files installed in this run: never installed twice in one run.
    QSet<QString> FInstalledThisRun;
    QSet<QString> FWarnedNames; // listed names passed over with a warning
};

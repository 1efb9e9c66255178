/*
 * Drives one update run around a single folder scanner that reads from SFTP, HTTPS or a local
 * folder. SetHostEdition and Reset prepare the run. UseLocalSource or UseServerSource picks the
 * source. StartRun checks the command line, probes the network when not local and runs the version
 * check once. RunConnectSequence then hands off to the edition's sequence, whose steps call
 * ApplyConnectionSettings and then ConnectToUpdateFolder, which sets the remote folder that every
 * RemoteName and download resolves against. Progress, status and finish pages all go through the
 * RunView; status calls do nothing when it has no status bar.
 */
#include "UpdateRun.h"

#include "ActivityLog.h"
#include "CatalogueWriter.h"
#include "Connectivity.h"
#include "Dm.h"
#include "HttpsClient.h"
#include "ProcessStart.h"
#include "QentFolderScanner.h"
#include "QentStatusBar.h"
#include "QentTable.h"
#include "ReleaseNotesAssembly.h"
#include "Settings.h"
#include "UpdateResultLog.h"
#include "Utilities.h"
#include "os/Timing.h"

#include <QCoreApplication>
#include <QDir>

int ProgramVersionMajor = 0;
int ProgramVersionMinor = 0;

namespace {

// Compared exactly, case included, with FHostEdition; StartRun accepts no other edition.
const QString Kelta32 = QStringLiteral("kelta32");
const QString KeltaDos = QStringLiteral("keltados");

// Blanks around the text are trimmed, and anything toInt rejects falls back: " 2222 " gives 2222,
// while "" or "abc" give Default.
int portOr(const QString& Text, int Default)
{
    bool ok = false;
    const int port = Text.trimmed().toInt(&ok);
    return ok ? port : Default;
}

} // namespace

// The scanner starts as active SFTP with port 0; ApplyConnectionSettings sets the real type, port
// and passive mode later. Without dm the scanner gets no file or path tables.
TUpdateRun::TUpdateRun(RunView& View) : FView(View), FFtp(std::make_unique<tQentFolderScanner>())
{
    FFtp->setObjectName(QStringLiteral("Ftp"));
    // Local copies move 256 KiB per read: near the speed of a kernel copy, and
    // a read still takes a small part of a second on a slow network share.
    FFtp->BufferSize = 256 * 1024;
    FFtp->FtpPassive = false;
    FFtp->FtpPort = 0;
    FFtp->Mask = QStringLiteral("*.*");
    FFtp->SetFolderType(ftFtp);
    FFtp->ShowSubFolders = false;
    FFtp->ScanSubFolders = false;
    FFtp->FolderScannerStatusBar = FView.ScannerDisplay();
    if (dm) {
        FFtp->DataSetFiles = dm->TableFiles;
        FFtp->DataSetPath = dm->TablePath;
    }
    // While the scanner lists or transfers, the window only has to live.
    FFtp->OnStatus = [](QObject*, quint32, const QString&, void*, quint32) { QCoreApplication::processEvents(); };
    FFtp->OnTransfer = [](QObject*, qint32, qint64) { QCoreApplication::processEvents(); };
}

TUpdateRun::~TUpdateRun()
{
    // The HTTPS library's load, if this run began it, ends before the run.
    HttpsClient::FinishPreparation();
}

// StartRun logs FSequenceWord, so the edition must be set before the run starts: "keltados" gives
// "download", anything else gives "update".
void TUpdateRun::SetHostEdition(const QString& Edition)
{
    FHostEdition = Edition;
    const bool dos = IsDosEdition();
    FSequenceWord = dos ? QStringLiteral("download") : QStringLiteral("update");
    FSequenceTitle = dos ? QStringLiteral("Download") : QStringLiteral("Update");
}

bool TUpdateRun::IsDosEdition() const
{
    return FHostEdition == KeltaDos;
}

// Each result name is a "code=text" row that UpdateResultName searches. The separator goes back to
// "/", so Reset belongs before UseLocalSource, which sets the platform separator.
void TUpdateRun::Reset()
{
    FUpdateResultNames = {QStringLiteral("0=Successful"), QStringLiteral("1=Update Not Applicable"),
                          QStringLiteral("6=Non-Fatal Error"), QStringLiteral("9=Fatal Error"),
                          QStringLiteral("-1=Failed To Install")};
    FReleaseNotesCount = 0;
    FInstalledCount = 0;
    FPathSeparator = QStringLiteral("/");
    FVersionChecked = false;
    FRestartHandled = false;
    FHistoryLost = false;
    FCurrentFile.clear();
    FFailedFile.clear();
}

void TUpdateRun::SetIgnoreBefore(const QString& Date, const QString& Sequence)
{
    FIgnoreBeforeDate = Date;
    FIgnoreBeforeSequence = Sequence;
}

void TUpdateRun::UseLocalSource(const QString& Root)
{
    FLocalMode = true;
    FFtp->SetFolderType(ftLocal);
    // The root and the edition's folder name must not run together.
    FLocalSourceDir = AddTrailingBackslash(Root);
    FPathSeparator = QString(QDir::separator());
}

void TUpdateRun::UseServerSource()
{
    FLocalMode = false;
    FPathSeparator = QStringLiteral("/");
}

// The name is resolved against FRemoteFolder, so ConnectToUpdateFolder must have run first.
void TUpdateRun::DownloadListedFile(const QString& ListedName, const QString& LocalPath)
{
    FFtp->DownloadFile(RemoteName(ListedName), LocalPath);
}

// The lambdas capture this, so the returned services must not be used after the run is destroyed.
ReleaseNotesAssembly::Services TUpdateRun::NotesServices()
{
    ReleaseNotesAssembly::Services calls;
    calls.FindListedFile = [](const QString& Name) -> std::optional<ListedFile> {
        const auto listed = catalogue::FindListed(dm ? dm->TableFiles : nullptr, Name);
        if (!listed)
            return std::nullopt;
        return ListedFile{listed->Name, listed->Size};
    };
    calls.SetStatusText = [this](const QString& Text) { SetStatusText(Text); };
    calls.BeginTransferDisplay = [this](qint64 Total) { BeginTransferDisplay(Total); };
    calls.DownloadFile = [this](const QString& ListedName, const QString& LocalPath) {
        DownloadListedFile(ListedName, LocalPath);
    };
    return calls;
}

QString TUpdateRun::RemoteName(const QString& Name) const
{
    return FFtp->RemoteName(FRemoteFolder, Name);
}

void TUpdateRun::SetStatusText(const QString& Text)
{
    if (tQentStatusBar* bar = FView.StatusBar())
        bar->SetStatus(Text);
}

void TUpdateRun::StartBusyIndicator()
{
    if (tQentStatusBar* bar = FView.StatusBar())
        bar->StartBusy();
}

void TUpdateRun::StopBusyIndicator()
{
    if (tQentStatusBar* bar = FView.StatusBar())
        bar->StopBusy();
}

void TUpdateRun::EndProgressDisplay()
{
    // ProcessDone is true between transfers; BeginTransferDisplay sets it back to false.
    ProcessDone = true;
    if (tQentStatusBar* bar = FView.StatusBar())
        bar->EndDisplay();
}

void TUpdateRun::BeginTransferDisplay(qint64 Total)
{
    ProcessDone = false;
    if (tQentStatusBar* bar = FView.StatusBar())
        bar->BeginTransfer(Total, true, true, true);
}

void TUpdateRun::LogDownloadFailure(const QString& Name)
{
    // Only a failure that the scanner explains is logged; an empty reason leaves the log
    // untouched.
    const QString reason = FFtp->LastTransferError();
    if (!reason.isEmpty())
        LogActivity(QStringLiteral("ERROR: The download of [") + Name + QStringLiteral("] failed: ") + reason);
}

qint64 TUpdateRun::ListedSize(const QString& Name)
{
    return catalogue::ListedSize(dm ? dm->TableFiles : nullptr, Name);
}

bool TUpdateRun::IsListed(const QString& Name)
{
    return catalogue::FindListed(dm ? dm->TableFiles : nullptr, Name).has_value();
}

// Must be called inside a catch handler, because the bare throw rethrows the exception being
// handled. A std::exception gives its what() text, read as local 8-bit; any other exception gives
// an empty string.
QString TUpdateRun::CurrentExceptionText()
{
    try {
        throw;
    } catch (const std::exception& e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return {};
    }
}

// -- start and end ------------------------------------------------------------

void TUpdateRun::ShowConnectFailed(const QString& FinishPage)
{
    FFailed = true;
    ShowStatus(QStringLiteral("Connect Failed."));
    FView.SelectFinishPage(FinishPage);
    FView.SelectMainPage(QStringLiteral("Finish"));
}

void TUpdateRun::FailStart(const QString& Message, bool LogAlways)
{
    // On the DOS edition the message goes to the error file in the upgrade folder unless LogAlways
    // is set; every other case goes to the activity log.
    if (IsDosEdition() && !LogAlways)
        WriteErrorFile(ErrorFileName(), Message, true);
    else
        LogActivity(QStringLiteral("ERROR: ") + Message);
}

bool TUpdateRun::ProbeInternet()
{
    // Up to three probes. The pause comes before the second and third tries only, so a reachable
    // network costs no wait.
    static const char* const attempts[] = {"", " (2nd attempt)", " (3rd attempt)"};
    const ProbeServers servers{Settings.ProbeHttpServer, Settings.ProbeFtpServer};
    for (int i = 0; i < 3; ++i) {
        if (i > 0)
            sys::sleepMs(sys::waits().probePauseMs);
        LogActivity(QStringLiteral("Attempting to connect to the Internet") + QLatin1String(attempts[i]));
        if (IsInternetReachable(Settings.UseHTTP, servers))
            return true;
    }
    return false;
}

bool TUpdateRun::StartRun()
{
    LogActivity(QStringLiteral("Initiating ") + FSequenceWord + QStringLiteral(" sequence"));

    const bool validEdition = FHostEdition == Kelta32 || IsDosEdition();
    const bool noDir = ParamValue(QStringLiteral("Dir")).isEmpty();
    // Both faults are reported when both apply. The edition fault is always logged, because with a
    // bad edition IsDosEdition may be false anyway.
    if (!validEdition || noDir) {
        ShowConnectFailed();
        if (!validEdition)
            FailStart(QStringLiteral("Application not specified on command line or invalid [") + FHostEdition +
                          QLatin1Char(']'),
                      true);
        if (noDir)
            FailStart(QStringLiteral("FTP directory not specified on command line"));
        return false;
    }

    // A local source needs no network, so it skips both the probe and the HTTPS preparation.
    if (!FLocalMode) {
        LogActivity(Settings.UseHTTP ? QStringLiteral("Connection Protocol: HTTPS")
                                     : QStringLiteral("Connection Protocol: SFTP"));
        // libcurl and OpenSSL load while the probe waits for the network
        // (unless the start began it, or HTTPS was chosen since).
        if (Settings.UseHTTP)
            HttpsClient::PrepareInBackground();
        if (!ProbeInternet()) {
            ShowConnectFailed();
            FailStart(QStringLiteral("Unable to connect to the Internet"));
            return false;
        }
    }

    FView.SetUpdateEnabled(false);

    if (!FVersionChecked) {
        const bool checked = CheckForNewerVersion();
        // Checked before the result, so a cancel wins over both success and failure of the check.
        if (FCancelRequested) {
            // Cancel was pressed while the check ran: whatever the check
            // found, the run ends as cancelled where Cancel left the window.
            EndProgressDisplay();
            StopBusyIndicator();
            return false;
        }
        if (!checked) {
            ShowConnectFailed();
            FailStart(QStringLiteral("Unable to check for newer versions of this program"));
            return false;
        }
    }
    return true;
}

void TUpdateRun::RunConnectSequence()
{
    if (IsDosEdition())
        RunDosDownloadSequence();
    else
        RunWindowsUpdateSequence();
}

// Only the transfer in progress is aborted; RequestExit also marks the run as cancelled and stops
// the scanner's whole run.
void TUpdateRun::StopTransfer()
{
    FFtp->SetAbort(true);
}

void TUpdateRun::RequestExit()
{
    FExitRequested = true;
    FCancelRequested = true;
    FFtp->AbortRun();
}

void TUpdateRun::EndRun()
{
    // A source that keeps a session closes it.
    FFtp->Disconnect();
}

void TUpdateRun::EndSequence(bool Fail, const QString& FinishPage)
{
    EndProgressDisplay();
    if (Fail) {
        FFailed = true;
        // Keeps the first failing file: a later failure does not overwrite FFailedFile.
        if (FFailedFile.isEmpty())
            FFailedFile = FCurrentFile;
    }
    if (!FinishPage.isEmpty())
        FView.SelectFinishPage(FinishPage);
    FView.SelectMainPage(QStringLiteral("Finish"));
    StopBusyIndicator();
}

// -- the steps both sequences share -------------------------------------------

bool TUpdateRun::ApplyConnectionSettings()
{
    // The scanner's own options, read from the settings at the time of use.
    FolderScannerOptions options;
    options.StallSeconds = Settings.TransferStallSeconds;
    options.KnownHostsFile = ProgramFolder + QStringLiteral("known_hosts");
    options.ExtraAuthoritiesFile = ProgramFolder + QStringLiteral("https-ca.pem");
    // A local source is the desktop user's to pick: root reads it with that
    // user's rights only.
    options.ReadAsDesktopUser = IsVistaOrHigher() && !Settings.DisableVistaOrHigherCheck;
    FFtp->SetOptions(options);
    FFtp->FtpServer = ParamValue(QStringLiteral("Ftp"));
    FFtp->FtpUser = ParamValue(QStringLiteral("User"));
    FFtp->ftpPass = ParamValue(QStringLiteral("Pass"));
    // Server, user and password are read even for a local source, but only the server sources
    // require all three.
    if (FLocalMode)
        return true;
    // The source is chosen here: SFTP or HTTPS by the settings, a local
    // folder by UseLocalSource.
    if (Settings.UseHTTP) {
        FFtp->SetFolderType(ftHttp);
        FFtp->FtpPort = portOr(ParamValue(QStringLiteral("PortHttp")), 443);
    } else {
        FFtp->SetFolderType(ftFtp);
        // Port 21 is the plain FTP port, so it becomes SFTP's 22: "21" or "" give 22, "2200" stays
        // 2200.
        int port = portOr(ParamValue(QStringLiteral("Port")), 22);
        if (port == 21)
            port = 22;
        FFtp->FtpPort = port;
        FFtp->FtpPassive = Settings.UsePassiveFTP;
    }
    if (!FFtp->FtpServer.isEmpty() && !FFtp->FtpUser.isEmpty() && !FFtp->ftpPass.isEmpty())
        return true;
    const QString kind = Settings.UseHTTP ? QStringLiteral("HTTPS") : QStringLiteral("SFTP");
    if (FFtp->FtpServer.isEmpty())
        LogActivity(QStringLiteral("ERROR: ") + kind + QStringLiteral(" domain server not specified"));
    if (FFtp->FtpUser.isEmpty())
        LogActivity(QStringLiteral("ERROR: ") + kind + QStringLiteral(" user not specified"));
    if (FFtp->ftpPass.isEmpty())
        LogActivity(QStringLiteral("ERROR: ") + kind + QStringLiteral(" password not specified"));
    // The DOS edition also gets its error file, after every missing value has been logged.
    if (IsDosEdition())
        WriteErrorFile(ErrorFileName(), QStringLiteral("Missing FTP control parameters"), false);
    return false;
}

void TUpdateRun::ConnectToUpdateFolder()
{
    if (FLocalMode) {
        // A local source mirrors the server's tree below its root.
        FRemoteFolder = FLocalSourceDir + FHostEdition + FPathSeparator + ParamValue(QStringLiteral("Dir"));
        return;
    }
    // A source that keeps a session opens it here; it logs its own
    // failures, and OpenFolder then fails.
    FFtp->Connect();
    ShowStatus(QStringLiteral("Connected"));
    // For example "/keltados/" followed by the Dir value; on the server the separator is always
    // "/".
    FRemoteFolder = FPathSeparator + FHostEdition + FPathSeparator + ParamValue(QStringLiteral("Dir"));
}

void TUpdateRun::LogUpdateResult()
{
    UpdateResultRecord record;
    record.InstallerPath = FInstallerPath;
    record.ResultCodeText = FResultCodeText;
    record.UpdateResultNames = FUpdateResultNames;
    record.StartTime = FStartTime;
    record.FinishTime = FFinishTime;
    record.RemoteFolder = FRemoteFolder;
    record.ReleaseNotesFile = FView.Notes().ReleaseNotesFile;
    record.LocalMode = FLocalMode;
    record.SequenceWord = FSequenceWord;
    record.FolderName = ParamValue(QStringLiteral("Dir"));
    // When the history record cannot be written, the installer's file name stands as the failed
    // file unless an earlier failure already named one.
    if (!::LogUpdateResult(record, [this](const QString& Text) { ShowStatus(Text); })) {
        FHistoryLost = true;
        if (FFailedFile.isEmpty())
            FFailedFile = FileNamePart(FInstallerPath);
    }
}

QString TUpdateRun::UpdateResultName(int Code) const
{
    // The "=" keeps codes apart: the key "1=" matches "1=Update Not Applicable" and not "-1=Failed
    // To Install", which starts with "-". A code with no row gives an empty name.
    const QString key = QString::number(Code) + QLatin1Char('=');
    for (const QString& row : FUpdateResultNames)
        if (row.startsWith(key))
            return row.mid(key.size());
    return {};
}

QString TUpdateRun::UpgradeFolder()
{
    return QStringLiteral("..") + QDir::separator() + QStringLiteral("upgrade");
}

QString TUpdateRun::ErrorFileName()
{
    return UpgradeFolder() + QDir::separator() + QStringLiteral("TARNWELD.ERR");
}

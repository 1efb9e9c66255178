// The check for a newer version of this program and the restart into it.
//
// The update source keeps, in a folder of its own ("tarnweld" unless
// AutoUpdateExeCheckPath names another), "version.txt" with the newest
// build number and the file that holds it. When that build is newer than the
// running one, the file is downloaded into "updates", checked (its name, its
// size, the build number it carries, and its signature when the program is
// shipped with a public key), and a restart script is started that puts it in
// place of this program and starts it with "Restart=TRUE" and this
// instance's arguments. This process then gives up exclusive access and
// ends at once.

#include "SelfUpdate.h"

#include "ActivityLog.h"
#include "Dm.h"
#include "ProcessStart.h"
#include "QentFolderScanner.h"
#include "Settings.h"
#include "UpdateFiles.h"
#include "UpdateSignature.h"
#include "UpdateRun.h"
#include "Utilities.h"
#include "os/Detached.h"
#include "os/ProcessLauncher.h"

#include <QCoreApplication>
#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QFileInfo>

#include <exception>

namespace {

const QString ConnectingHeading = QStringLiteral("Connecting to the Update Server");
const QString RestartFailedLine = QStringLiteral("ERROR: Failed to create UPDATE.BAT file for restart");

bool isSeparator(QChar C, const QString& Separator)
{
    return C == QLatin1Char('/') || C == QLatin1Char('\\') || Separator.contains(C);
}

// Sets the connect page's heading back however the check ends.
class HeadingRestorer {
public:
    explicit HeadingRestorer(RunView& View) : FView(View) {}
    ~HeadingRestorer() { FView.SetConnectHeading(ConnectingHeading); }
    HeadingRestorer(const HeadingRestorer&) = delete;
    HeadingRestorer& operator=(const HeadingRestorer&) = delete;

private:
    RunView& FView;
};

} // namespace

// -- the parts without the window ---------------------------------------------

QString NormalizeFolderPath(const QString& Base, const QString& Name, const QString& Separator)
{
    QString part = Settings.AutoUpdateExeCheckPath.isEmpty() ? Name : Settings.AutoUpdateExeCheckPath;
    const QChar sep = Separator.isEmpty() ? QLatin1Char('/') : Separator.at(0);
    const QChar other = sep == QLatin1Char('/') ? QLatin1Char('\\') : QLatin1Char('/');
    part.replace(other, sep);
    qsizetype start = 0;
    while (start < part.size() && part.at(start) == sep)
        ++start;
    qsizetype end = part.size();
    while (end > start && part.at(end - 1) == sep)
        --end;
    part = part.mid(start, end - start);
    // Base is the caller's folder and is kept whole: stripping its leading
    // separator would turn "/srv/updates/" or "\\server\share\" into a
    // relative path.
    if (Base.isEmpty())
        return part;
    if (part.isEmpty() || isSeparator(Base.back(), Separator))
        return Base + part;
    return Base + sep + part;
}

qint64 WholeNumberOr(const QString& Text, qint64 Default)
{
    bool ok = false;
    const qint64 value = Text.trimmed().toLongLong(&ok, 10);
    return ok ? value : Default;
}

VersionFileInfo ReadVersionFile(const QString& FileName)
{
    VersionFileInfo info;
    QFile file(FileName);
    if (!file.open(QIODevice::ReadOnly))
        return info;
    bool haveVersion = false;
    bool haveName = false;
    // A version file is a few lines; a runaway one is not read whole.
    const QString text = QString::fromUtf8(file.read(64 * 1024));
    for (QString line : text.split(QLatin1Char('\n'))) {
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            continue;
        const QString name = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        if (!haveVersion && name.compare(QLatin1String("Version"), Qt::CaseInsensitive) == 0) {
            haveVersion = true;
            info.Version = WholeNumberOr(value);
        } else if (!haveName && name.compare(QLatin1String("UpdateFileName"), Qt::CaseInsensitive) == 0) {
            haveName = true;
            info.UpdateFileName = value;
        }
    }
    return info;
}

bool IsOwnProgramName(const QString& Name, const QString& Own)
{
    if (Name.isEmpty() || Name == QLatin1String(".") || Name == QLatin1String(".."))
        return false;
    for (const QChar c : Name)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') || c.unicode() < 0x20)
            return false;
#ifdef Q_OS_WIN
    return Name.compare(Own, Qt::CaseInsensitive) == 0;
#else
    return Name == Own;
#endif
}

QStringList RestartArguments(bool LocalMode, const QString& LocalSourceDir, const QStringList& Params)
{
    QStringList arguments{QStringLiteral("Restart=TRUE")};
    if (LocalMode)
        arguments << QStringLiteral("Local=") + LocalSourceDir;
    arguments << Params;
    return arguments;
}

QString QuoteBatchArgument(const QString& Argument)
{
    QString text = Argument;
    text.replace(QLatin1Char('%'), QStringLiteral("%%"));
    bool quote = text.isEmpty();
    for (const QChar c : text)
        if (c.unicode() <= 0x20 || QStringLiteral(",\"&|<>^").contains(c))
            quote = true;
    if (!quote)
        return text;
    // Inside the quotes cmd.exe takes everything as it is. The new copy's
    // start-up (sys::splitCommandLine) takes every backslash as it is;
    // CommandLineToArgvW and the C runtime read 2n backslashes before a
    // double quote as n. Backslashes that end the argument therefore go
    // after the closing quote, where no quote follows them and both read
    // them as they are.
    QString quoted = QStringLiteral("\"");
    qsizetype backslashes = 0;
    for (const QChar c : text) {
        if (c == QLatin1Char('\\')) {
            ++backslashes;
            continue;
        }
        if (c == QLatin1Char('"')) {
            quoted += QString(backslashes * 2, QLatin1Char('\\'));
            quoted += QStringLiteral("\"\"");
        } else {
            quoted += QString(backslashes, QLatin1Char('\\'));
            quoted += c;
        }
        backslashes = 0;
    }
    quoted += QLatin1Char('"');
    quoted += QString(backslashes, QLatin1Char('\\'));
    return quoted;
}

QString QuoteShellArgument(const QString& Argument)
{
    QString text = Argument;
    text.replace(QLatin1Char('\''), QStringLiteral("'\\''"));
    return QLatin1Char('\'') + text + QLatin1Char('\'');
}

QString RestartBatchScript(const QStringList& Arguments)
{
    QString runLine = QStringLiteral("\"%~1%~2\"");
    for (const QString& argument : Arguments) {
        if (argument.contains(QLatin1Char('\r')) || argument.contains(QLatin1Char('\n')))
            return {};
        runLine += QLatin1Char(' ') + QuoteBatchArgument(argument);
    }
    const QStringList lines{
        QStringLiteral("@echo off"),
        QStringLiteral("setlocal DisableDelayedExpansion"),
        QStringLiteral("cd /d \"%~1\""),
        QStringLiteral("set /a tries=0"),
        QStringLiteral(":tryagain"),
        QStringLiteral("if exist \"%~1%~2\" del /f /q \"%~1%~2\" >nul 2>&1"),
        QStringLiteral("if not exist \"%~1%~2\" goto replace"),
        QStringLiteral("set /a tries+=1"),
        QStringLiteral("if %tries% geq 60 exit"),
        // About one second; the window is hidden, so "timeout" has no console.
        QStringLiteral("ping -n 2 127.0.0.1 >nul"),
        QStringLiteral("goto tryagain"),
        QStringLiteral(":replace"),
        QStringLiteral("copy \"%~3%~2\" \"%~1%~2\" /y >nul"),
        runLine,
        QStringLiteral("exit"),
    };
    return lines.join(QStringLiteral("\r\n")) + QStringLiteral("\r\n");
}

QString RestartBatchCommand(const QString& Folder, const QString& ProgramName)
{
    return QStringLiteral("\"\"") + Folder + QStringLiteral("UPDATE.BAT\" \"") + Folder + QStringLiteral("\" \"") +
           ProgramName + QStringLiteral("\" \".\\updates\\\"\"");
}

QString RestartShellScript(const QStringList& Arguments)
{
    QString runLine = QStringLiteral("exec \"./$2\"");
    for (const QString& argument : Arguments)
        runLine += QLatin1Char(' ') + QuoteShellArgument(argument);
    const QStringList lines{
        QStringLiteral("#!/bin/sh"),
        QStringLiteral("# Written by Marlowen to start its new version; removed at its next start."),
        QStringLiteral("# $1 program folder, $2 program file name, $3 folder of the new file,"),
        QStringLiteral("# $4 id of the process being replaced."),
        QStringLiteral("cd \"$1\" || exit 1"),
        QStringLiteral("tries=0"),
        QStringLiteral("while kill -0 \"$4\" 2>/dev/null; do"),
        // An ended process that its parent has not yet collected counts as ended.
        QStringLiteral("    state=$(sed -n 's/^[0-9]* (.*) \\(.\\) .*/\\1/p' \"/proc/$4/stat\" 2>/dev/null)"),
        QStringLiteral("    [ \"$state\" = Z ] && break"),
        QStringLiteral("    tries=$((tries + 1))"),
        QStringLiteral("    [ \"$tries\" -ge 300 ] && exit 1"),
        QStringLiteral("    sleep 0.2"),
        QStringLiteral("done"),
        QStringLiteral("tmp=\".$2.new\""),
        QStringLiteral("rm -f -- \"$tmp\""),
        QStringLiteral("cp -- \"$3$2\" \"$tmp\" || { rm -f -- \"$tmp\"; exit 1; }"),
        QStringLiteral("chmod 0755 -- \"$tmp\" || { rm -f -- \"$tmp\"; exit 1; }"),
        // On the disk before it takes the program's name, and the name after.
        QStringLiteral("sync -- \"$tmp\" || { rm -f -- \"$tmp\"; exit 1; }"),
        QStringLiteral("mv -f -- \"$tmp\" \"$2\" || { rm -f -- \"$tmp\"; exit 1; }"),
        QStringLiteral("sync -- ."),
        runLine,
    };
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString RestartScriptName()
{
#ifdef Q_OS_WIN
    return QStringLiteral("UPDATE.BAT");
#else
    return QStringLiteral("update.sh");
#endif
}

// -- the check ------------------------------------------------------------------

bool TUpdateRun::WriteRestartScript()
{
    const QString script = AddTrailingBackslash(ProgramFolder) + RestartScriptName();
    bool written = false;
    try {
        QFile::remove(script);
        const QStringList arguments = RestartArguments(FLocalMode, FLocalSourceDir, CommandLineParams);
#ifdef Q_OS_WIN
        const QString text = RestartBatchScript(arguments);
#else
        const QString text = RestartShellScript(arguments);
#endif
        if (!text.isEmpty()) {
            const std::string bytes = toNative(text);
            // The script carries the whole command line, password included.
            QFile file(script);
            if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
                written =
                    file.write(bytes.data(), static_cast<qint64>(bytes.size())) == static_cast<qint64>(bytes.size()) &&
                    file.flush();
                file.close();
                if (!written)
                    QFile::remove(script);
            }
        }
        FView.ProcessMessages();
    } catch (const SilentAbort&) {
        // The script carries the password: it never outlives the check.
        QFile::remove(script);
        throw;
    } catch (...) {
        written = false;
    }
    if (!written)
        LogActivity(RestartFailedLine);
    return written;
}

bool TUpdateRun::CheckForNewerVersion()
{
    // The check runs once a run; a program without a build number skips it.
    FVersionChecked = true;
    bool result = false;
    FCancelRequested = FExitRequested;
    const QString ownFile = QCoreApplication::applicationFilePath();
    const qint64 current = WholeNumberOr(GetBuildNumber(ownFile));
    if (current == -1)
        return false;

    // The connect page, while the check runs.
    ShowStatus(QStringLiteral("Connecting"));
    StartBusyIndicator();
    const HeadingRestorer heading(FView);
    LogActivity(QStringLiteral("Checking for a newer version of this program"));
    // A listing or a version file that cannot be read fails the check with
    // its reason, rather than leaving the window where it stood.
    bool downloaded = false;
    try {
        if (!ApplyConnectionSettings()) {
            StopBusyIndicator();
            return false;
        }

        // The program's own folder ("tarnweld") on the source, and its version.txt.
        EnsureUpdatesFolder();
        FFtp->Connect();
        const QString S = FPathSeparator;
        // A local source holds the folder below its root.
        const QString folder = FLocalMode ? NormalizeFolderPath(FLocalSourceDir, QStringLiteral("tarnweld"), S)
                                          : S + NormalizeFolderPath(QString(), QStringLiteral("tarnweld"), S);
        FRemoteFolder = folder;
        const QString remoteVersion = RemoteName(QStringLiteral("version.txt"));
        const QString localVersion = LocalUpdatePath(QStringLiteral("version.txt"));

        // The listing of that folder.
        ShowStatus(QStringLiteral("Connected. Checking for new files..."));
        FFtp->OpenFolder(folder);
        FFtp->ScanFolder(folder);
        FFtp->RemoveStalePartials(UpdatesFolder());

        // version.txt, fetched afresh.
        auto fetch = [this](const QString& Remote, const QString& Local) {
            try {
                FFtp->DownloadFile(Remote, Local);
            } catch (const SilentAbort&) {
                throw;
            } catch (...) {
                EndProgressDisplay();
                return false;
            }
            return QFile::exists(Local);
        };
        QFile::remove(localVersion);
        if (FCancelRequested || !fetch(remoteVersion, localVersion))
            return false;
        // Cancel or Exit while it arrived: nothing more is fetched.
        if (FCancelRequested)
            return false;

        // Newer on the server? Only a file of the program's own name is taken.
        const VersionFileInfo server = ReadVersionFile(localVersion);
        if (server.Version == -1)
            return false;
        QString newLocal;
        if (current >= server.Version) {
            result = true;
        } else {
            // The script copies a file of the program's own name into the
            // program's folder: any other name would restart a stale copy, and
            // a path would reach outside "updates".
            const QString ownName = QFileInfo(ownFile).fileName();
            const QString newFile = server.UpdateFileName;
            if (!IsOwnProgramName(newFile, ownName)) {
                LogActivity(QStringLiteral("ERROR: The newer program version names the file [") + newFile +
                            QStringLiteral("] instead of [") + ownName + QLatin1Char(']'));
                return false;
            }

            // Elevated for a desktop user, every source is one that user can
            // name (a local folder, or Ftp=, Port=, PortHttp= on the command
            // line the user writes): root's program is replaced only by a
            // build that update.pub verifies. Without the key the run goes on
            // with the current program. DisableVistaOrHigherCheck does not
            // change who names the source.
            const bool elevated = IsVistaOrHigher() && !Settings.DisableVistaOrHigherCheck;
            const bool signing = UpdateSigningRequired(ProgramFolder);
            if (IsVistaOrHigher() && !signing && sys::desktopUserKnown()) {
                LogActivity(QStringLiteral("Warning: The newer program version is not installed: this program runs "
                                           "elevated for a desktop user and takes a new build only when update.pub "
                                           "beside it verifies its signature (see docs/administrators.md); the "
                                           "current version goes on"));
                return true;
            }
            if (elevated && !signing)
                LogActivity(QStringLiteral("Warning: The newer program version is not signature-checked (no "
                                           "update.pub beside this program), yet it will run elevated"));

            // Over SFTP and HTTPS only a file the listing names, with a size,
            // is fetched: a line that was passed over bounds nothing.
            const bool bounded = FFtp->ListingBoundsFetches();
            if (bounded && !IsListed(newFile)) {
                LogActivity(QStringLiteral("ERROR: The newer program version [") + newFile +
                            QStringLiteral("] is not listed in [") + FFtp->ListingName(folder) +
                            QStringLiteral("]; it is not downloaded"));
                return false;
            }

            // The newer program, downloaded into "updates".
            const QString newRemote = RemoteName(newFile);
            newLocal = LocalUpdatePath(newFile);
            LogActivity(QStringLiteral("Downloading a newer version of this program"));
            SetStatusText(QStringLiteral("Downloading a new version of Marlowen ..."));
            const qint64 expected = ListedSize(newFile);
            BeginTransferDisplay(expected);
            QFile::remove(newLocal);
            FView.SetConnectHeading(QStringLiteral("Processing New Marlowen"));
            if (!fetch(newRemote, newLocal))
                return false;

            // Its size against the listing: a download is complete when it
            // returns, so the size is compared once.
            if (bounded && GetFileSizeByName(newLocal) != expected) {
                EndProgressDisplay();
                LogActivity(QStringLiteral("ERROR: The newer program version [") + newLocal + QStringLiteral("] has ") +
                            QString::number(GetFileSizeByName(newLocal)) + QStringLiteral(" bytes instead of ") +
                            QString::number(expected));
                return false;
            }
            EndProgressDisplay();

            // With update.pub beside the program, only a build signed by that key,
            // checked before anything of the file is read.
            const QString remoteSignature = UpdateSignatureFileName(newRemote);
            bool signatureGood = false;
            try {
                signatureGood = CheckUpdateSignature(newFile, newLocal, remoteSignature);
            } catch (const SilentAbort&) {
                throw;
            } catch (...) {
                QFile::remove(newLocal);
                LogActivity(QStringLiteral("ERROR: The update file [") + newFile +
                            QStringLiteral("] is not used: its signature could not be fetched"));
            }
            if (!signatureGood)
                return false;

            // The file must be what version.txt says it is, and still newer than
            // this program (an old signed build offered again is not).
            const QString newBuild = GetBuildNumber(newLocal);
            if (WholeNumberOr(newBuild) <= current) {
                LogActivity(QStringLiteral("ERROR: The downloaded program file carries build [") + newBuild +
                            QStringLiteral("], not one newer than build ") + QString::number(current));
                return false;
            }

            // Cancelled while it arrived: this program stays.
            if (FCancelRequested || FFailed)
                return false;
            downloaded = true;
            result = true;
        }

        // The connect page's heading back; without a newer build the check ends here.
        FView.SetConnectHeading(ConnectingHeading);
        if (!downloaded)
            return result;
    } catch (const SilentAbort&) {
        throw;
    } catch (const std::exception& e) {
        LogActivity(QStringLiteral("ERROR: ") + QString::fromLocal8Bit(e.what()));
        return false;
    } catch (...) {
        LogActivity(QStringLiteral("ERROR: Unexpected error while checking for a newer version of this program"));
        return false;
    }

    // The hand-over: a program that cannot hand over keeps running, so the user is
    // not left with neither program nor update.
    if (!WriteRestartScript())
        return false;
    // The script carries the password: every way out but the hand-over removes it.
    auto removeScript = qScopeGuard([] { QFile::remove(AddTrailingBackslash(ProgramFolder) + RestartScriptName()); });
    QDir::setCurrent(ProgramFolder);
    const QString programName = QFileInfo(ownFile).fileName();
    std::vector<std::string> words;
#ifdef Q_OS_WIN
    words = {sys::commandInterpreter(), "/d", "/c", toNative(RestartBatchCommand(ProgramFolder, programName))};
#else
    words = {sys::commandInterpreter(),
             toNative(ProgramFolder + RestartScriptName()),
             toNative(ProgramFolder),
             toNative(programName),
             "./updates/",
             std::to_string(sys::currentProcessId())};
#endif
    LogActivity(QStringLiteral("Preparing to launch the new version of this program"));
    sys::LaunchFailure failure;
    if (!sys::startDetached(words, toNative(ProgramFolder), failure)) {
        LogActivity(QStringLiteral("ERROR: Unable to launch the new version of this program (") +
                    QString::fromStdString(failure.call) + QStringLiteral(", error ") + QString::number(failure.error) +
                    QLatin1Char(')'));
        return false;
    }
    removeScript.dismiss();
    FCancelRequested = true;
    FFailed = true;
    FView.HandOver();
    return false; // not reached: the hand-over ends the process
}

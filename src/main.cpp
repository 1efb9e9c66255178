// Marlowen: the host application's update utility. The program entry: the
// process-wide values, the single-instance guard, the data module, the main
// window and its message loop, and the orderly shutdown.

#include "ActivityLog.h"
#include "ApplicationStyle.h"
#include "DialogService.h"
#include "Dm.h"
#include "FormMain.h"
#include "ProcessStart.h"
#include "RunSummary.h"
#include "Utilities.h"
#include "os/FontConfiguration.h"
#include "os/Network.h"
#include "os/ProcessEnvironment.h"
#include "os/StartHygiene.h"
#include "os/Timing.h"

#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace {

// A run that cannot open its window says so in the log and in one line on
// standard error. The environment's values are shown with their control
// characters replaced, as the log does.
void ReportNoWindow(const QString& Line)
{
    LogActivity(Line);
    QString shown = Line;
    for (QChar& c : shown)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7f && c.unicode() <= 0x9f))
            c = QLatin1Char(' ');
    const QByteArray text = shown.toLocal8Bit() + '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
}

QString DisplayNames()
{
    return QStringLiteral("DISPLAY=[") + QString::fromLocal8Bit(sys::environmentValue("DISPLAY").c_str()) +
           QStringLiteral("], WAYLAND_DISPLAY=[") +
           QString::fromLocal8Bit(sys::environmentValue("WAYLAND_DISPLAY").c_str()) + QLatin1Char(']');
}

// A run started by a scheduler never needs a display, whatever the
// environment names: it works on a platform that shows nothing and reads no
// fonts. A run that needs a user and has no display named cannot start, and
// says why.
bool PrepareWindowSystem(bool Unattended)
{
    if (Unattended)
        return sys::setEnvironmentValue("QT_QPA_PLATFORM", sys::headlessWindowSystem());
    if (sys::displayAvailable() || !sys::environmentValue("QT_QPA_PLATFORM").empty())
        return true;
    ReportNoWindow(QStringLiteral("ERROR: No display is available (DISPLAY and WAYLAND_DISPLAY are not set); "
                                  "run with Unattended=TRUE to update without a window"));
    return false;
}

// While the application object is made, Qt ends the process (abort) when the
// display it was given cannot be opened: a display server that is gone or
// refuses us. That end becomes the program's own line and exit status 3, and
// Qt's own warnings about the window system stay off standard error.
QtMessageHandler PreviousMessageHandler = nullptr;

void WindowSystemStartMessages(QtMsgType Type, const QMessageLogContext& Context, const QString& Message)
{
    if (Type == QtFatalMsg) {
        ReportNoWindow(QStringLiteral("ERROR: The display cannot be opened (") + DisplayNames() +
                       QStringLiteral("); run with Unattended=TRUE to update without a window"));
        std::fflush(stderr);
        std::_Exit(static_cast<int>(RunExitStatus::StartupFailed));
    }
    if (Context.category && std::strncmp(Context.category, "qt.qpa.", 7) == 0)
        return;
    if (PreviousMessageHandler)
        PreviousMessageHandler(Type, Context, Message);
}

// Tests of the whole program shorten the pauses before a download is tried
// again with MARLOWEN_DOWNLOAD_RETRY_MS, the first pause in milliseconds (the
// later ones grow from it as from the default 2000 ms: 2000, 4000, 8000, 8000).
// It can only shorten them; the number of tries and every other wait stay.
void ApplyDownloadRetryPauseForTests()
{
    const std::string text = sys::environmentValue("MARLOWEN_DOWNLOAD_RETRY_MS");
    if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos)
        return;
    sys::Waits& waits = sys::waits();
    const int first = std::stoi(text);
    if (first < 1 || first >= waits.downloadRetryMs)
        return;
    waits.downloadRetryMaxMs =
        static_cast<int>(static_cast<long long>(waits.downloadRetryMaxMs) * first / waits.downloadRetryMs);
    waits.downloadRetryMs = first;
}

} // namespace

int main(int argc, char** argv)
{
    // Before any library is loaded by name and before Qt reads its variables.
    sys::secureProcessStart();
    InitializeProcessValues(argc, argv);
    ApplyDownloadRetryPauseForTests();

    // Another copy runs: end at once, before anything else is made or logged.
    // A scheduler learns why from the status and one line; a user sees the
    // other copy's window.
    const bool unattended = ParamValue(QStringLiteral("Unattended")) == QStringLiteral("TRUE");
    if (!CreateSingleInstanceMutex(QStringLiteral("Tarnweld"), ProgramFolder)) {
        if (!unattended)
            return 0;
        const int status = static_cast<int>(RunExitStatus::AnotherCopyRunning);
        PrintUnattendedRunSummary(status, nullptr);
        return status;
    }

    // Read while Qt, the local tables and the window are made, for a window
    // someone sees (an unattended run's platform reads no fonts); waited for
    // at every return below.
    std::optional<sys::FontConfigurationLoad> fonts;
    if (!unattended)
        fonts.emplace();

    if (!sys::startNetworking()) {
        std::fputs("Winsock Initialization Error.\n", stderr);
        ReleaseSingleInstanceMutex();
        return 1;
    }

    if (!PrepareWindowSystem(unattended)) {
        sys::stopNetworking();
        ReleaseSingleInstanceMutex();
        return static_cast<int>(RunExitStatus::StartupFailed);
    }
    int status = 0;
    {
        PreviousMessageHandler = qInstallMessageHandler(WindowSystemStartMessages);
        QApplication app(argc, argv);
        qInstallMessageHandler(PreviousMessageHandler);
        QCoreApplication::setApplicationName(QStringLiteral("Marlowen"));
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Marlowen"));
        InstallApplicationStyle(app);

        dm = new Tdm();
        if (!dm->CreationError().isEmpty()) {
            // Without its tables the program cannot record anything: the
            // error is reported and the program ends. It is this run's: the
            // start block comes first.
            LogActivity(QString());
            LogActivity(QStringLiteral("Auto-Update utility starting"));
            LogActivity(QStringLiteral("ERROR: ") + dm->CreationError());
            if (!unattended)
                DialogService::ShowMessage(nullptr, dm->CreationError(), DialogService::Icon::Error);
            status = unattended ? static_cast<int>(RunExitStatus::StartupFailed) : 0;
            if (unattended)
                PrintUnattendedRunSummary(status, nullptr);
        } else {
            auto form = std::make_unique<TFormMain>();
            if (form->StartupFailed()) {
                status = unattended ? form->ExitStatus() : 0;
            } else {
                form->show();
                form->activateWindow();
                const int loop = app.exec();
                status = unattended ? form->ExitStatus() : loop;
            }
            if (unattended)
                PrintUnattendedRunSummary(status, &form->Run());
            form.reset(); // FormDestroy
        }
        delete dm;
        dm = nullptr;
    }

    sys::stopNetworking();
    ReleaseSingleInstanceMutex();
    return status;
}

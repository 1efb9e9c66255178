// Marlowen: the host application's update utility. The program entry: the
// process-wide values, the single-instance guard, the data module, the main
// window and its message loop, and the orderly shutdown.

#include "ActivityLog.h"
#include "DialogService.h"
#include "Dm.h"
#include "FormMain.h"
#include "ProcessStart.h"
#include "RunSummary.h"
#include "Utilities.h"
#include "os/Network.h"
#include "os/ProcessEnvironment.h"

#include <QApplication>

#include <cstdio>
#include <memory>

namespace {

// Without a display a run started by a scheduler works offscreen; a run that
// needs a user cannot start, and says why instead of failing in Qt's start.
bool PrepareWindowSystem(bool Unattended)
{
    if (sys::displayAvailable() || !sys::environmentValue("QT_QPA_PLATFORM").empty())
        return true;
    if (Unattended)
        return sys::setEnvironmentDefault("QT_QPA_PLATFORM", "offscreen");
    const QString line = QStringLiteral("ERROR: No display is available (DISPLAY and WAYLAND_DISPLAY are not set); "
                                        "run with Unattended=TRUE to update without a window");
    LogActivity(line);
    const QByteArray text = line.toLocal8Bit() + '\n';
    std::fwrite(text.constData(), 1, static_cast<size_t>(text.size()), stderr);
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    InitializeProcessValues(argc, argv);

    // Another copy runs: end at once, before anything else is made or logged.
    if (!CreateSingleInstanceMutex(QStringLiteral("Tarnweld")))
        return 0;

    if (!sys::startNetworking()) {
        std::fputs("Winsock Initialization Error.\n", stderr);
        ReleaseSingleInstanceMutex();
        return 1;
    }

    const bool unattended = ParamValue(QStringLiteral("Unattended")) == QStringLiteral("TRUE");
    if (!PrepareWindowSystem(unattended)) {
        sys::stopNetworking();
        ReleaseSingleInstanceMutex();
        return static_cast<int>(RunExitStatus::StartupFailed);
    }
    int status = 0;
    {
        QApplication app(argc, argv);
        QCoreApplication::setApplicationName(QStringLiteral("Marlowen"));
        QGuiApplication::setApplicationDisplayName(QStringLiteral("Marlowen"));

        dm = new Tdm();
        if (!dm->CreationError().isEmpty()) {
            // Without its tables the program cannot record anything: the
            // error is reported and the program ends.
            if (unattended)
                LogActivity(dm->CreationError());
            else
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

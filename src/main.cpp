// Marlowen: the host application's update utility. The program entry: the
// process-wide values, the single-instance guard, the data module, the main
// window and its message loop, and the orderly shutdown.

#include "ActivityLog.h"
#include "DialogService.h"
#include "Dm.h"
#include "FormMain.h"
#include "ProcessStart.h"
#include "Utilities.h"
#include "os/Network.h"

#include <QApplication>

#include <cstdio>
#include <memory>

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
            form.reset(); // FormDestroy
        }
        delete dm;
        dm = nullptr;
    }

    sys::stopNetworking();
    ReleaseSingleInstanceMutex();
    return status;
}

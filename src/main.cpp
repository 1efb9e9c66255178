// Marlowen: the host application's update utility. The program entry: the
// process-wide values, the single-instance guard and the activity log.

#include "ActivityLog.h"
#include "ProcessStart.h"
#include "Settings.h"
#include "Utilities.h"
#include "os/Network.h"

#include <QCoreApplication>

#include <cstdio>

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

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("Marlowen"));

    LoadSettings();
    LogActivity(QString());
    LogActivity(QStringLiteral("Auto-Update utility starting"));
    LogActivity(QStringLiteral("Auto-Update utility exiting"));

    sys::stopNetworking();
    ReleaseSingleInstanceMutex();
    return 0;
}

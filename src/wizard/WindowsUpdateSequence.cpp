// The Windows host's update sequence of the Connect page. This build does
// not carry it yet: a run reports that and ends as failed.

#include "ActivityLog.h"
#include "FormMain.h"

bool TFormMain::RunWindowsUpdateSequence()
{
    if (Failed)
        return false;
    LogActivity(QStringLiteral("ERROR: The update sequence is not available in this build"));
    Failed = true;
    SelectFinishPage(QStringLiteral("UpdateFailed"));
    SelectMainPage(QStringLiteral("Finish"));
    return false;
}

// The DOS host's download sequence of the Connect page. This build does not
// carry it yet: a run reports that and ends as failed.

#include "ActivityLog.h"
#include "FormMain.h"

void TFormMain::RunDosDownloadSequence()
{
    if (Failed)
        return;
    LogActivity(QStringLiteral("ERROR: The download sequence is not available in this build"));
    Failed = true;
    SelectFinishPage(QStringLiteral("UpdateFailed"));
    SelectMainPage(QStringLiteral("Finish"));
}

// The check for a newer version of this program. This build does not carry
// it yet: the check reports that and fails, so a run that needs it ends on
// the failure page.

#include "ActivityLog.h"
#include "FormMain.h"

bool TFormMain::CheckForNewerVersion()
{
    VersionChecked = true;
    LogActivity(QStringLiteral("ERROR: The check for a newer program version is not available in this build"));
    return false;
}

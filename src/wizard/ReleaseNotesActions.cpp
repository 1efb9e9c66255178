// Printing and viewing the release notes. This build does not carry the
// release-notes view yet: both actions report that.

#include "ActivityLog.h"
#include "FormMain.h"

void TFormMain::ActionPrintExecute()
{
    LogActivity(QStringLiteral("ERROR: Printing release notes is not available in this build"));
}

void TFormMain::ActionViewReleaseNotesExecute()
{
    LogActivity(QStringLiteral("ERROR: Viewing release notes is not available in this build"));
}

// View Update History. This build does not carry the history viewer yet:
// the action reports that.

#include "ActivityLog.h"
#include "FormMain.h"

void TFormMain::ActionViewUpdateHistoryExecute()
{
    LogActivity(QStringLiteral("ERROR: The update history viewer is not available in this build"));
}

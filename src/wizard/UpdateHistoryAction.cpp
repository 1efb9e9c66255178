// View Update History: the history viewer, made on first use and kept by
// the main window, shown modally.

#include "FormMain.h"
#include "FormUpdateHistory.h"

void TFormMain::ActionViewUpdateHistoryExecute()
{
    ProcessMessages();
    if (!FormUpdateHistory)
        FormUpdateHistory = new TFormUpdateHistory(this);
    FormUpdateHistory->exec();
}

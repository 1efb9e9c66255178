// Printing and viewing the release notes of the run.

#include "FormMain.h"
#include "ReleaseNotesAssembly.h"

void TFormMain::ActionPrintExecute()
{
    FNotes->ActionPrintExecute(ActionPrint);
}

void TFormMain::ActionViewReleaseNotesExecute()
{
    FNotes->ActionViewReleaseNotesExecute(ActionViewReleaseNotes);
}

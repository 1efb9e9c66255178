// Printing and viewing the release notes of the run.

#include "FormMain.h"
#include "ReleaseNotesAssembly.h"

void TFormMain::ActionPrintExecute()
{
    Notes->ActionPrintExecute(ActionPrint);
}

void TFormMain::ActionViewReleaseNotesExecute()
{
    Notes->ActionViewReleaseNotesExecute(ActionViewReleaseNotes);
}

#pragma once
// The one line an unattended run leaves on standard error when it ends, so
// that a scheduler's mail or journal shows the outcome without the log.

#include <QString>

class TUpdateRun;

// The line for exit status Status; Run (may be null) gives the count of
// processed updates and the file that failed.
QString UnattendedRunSummary(int Status, const TUpdateRun* Run);
// Writes the line to standard error.
void PrintUnattendedRunSummary(int Status, const TUpdateRun* Run);

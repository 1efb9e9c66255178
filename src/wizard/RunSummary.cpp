/*
 * Writes the one line that reports how an unattended run ended. statusMeaning turns exit statuses
 * 0 to 5 into text, and any other value gives "unknown". UnattendedRunSummary puts the processed
 * count and the failed file in front of the status when a run is given. PrintUnattendedRunSummary
 * writes the line to stderr in the local 8-bit encoding and flushes it.
 */
#include "RunSummary.h"

#include "UpdateRun.h"

#include <cstdio>

namespace {

QString statusMeaning(int Status)
{
    // The cases follow the RunExitStatus values in order.
    switch (Status) {
    case 0: return QStringLiteral("completed");
    case 1: return QStringLiteral("the run failed, see TARNWELD.LOG");
    case 2: return QStringLiteral("the run was cancelled");
    case 3: return QStringLiteral("the program could not start, see TARNWELD.LOG");
    case 4: return QStringLiteral("a new version of Marlowen took over; its own outcome appears only in TARNWELD.LOG");
    case 5: return QStringLiteral("another copy of Marlowen is running; this one did nothing");
    default: return QStringLiteral("unknown");
    }
}

} // namespace

QString UnattendedRunSummary(int Status, const TUpdateRun* Run)
{
    QString line = QStringLiteral("Marlowen: ");
    if (Run) {
        const bool dos = Run->IsDosEdition();
        const int count = Run->InstalledCount();
        // A DOS-edition run with a count of 1 gives "1 update file downloaded; ", and a count of 0
        // gives the plural form.
        line += QString::number(count) +
                (count == 1 ? QStringLiteral(" update file ") : QStringLiteral(" update files ")) +
                (dos ? QStringLiteral("downloaded") : QStringLiteral("installed")) + QStringLiteral("; ");
        if (!Run->FailedFile().isEmpty())
            line += QStringLiteral("failed file: ") + Run->FailedFile() + QStringLiteral("; ");
    }
    return line + QStringLiteral("exit status ") + QString::number(Status) + QStringLiteral(": ") +
           statusMeaning(Status);
}

void PrintUnattendedRunSummary(int Status, const TUpdateRun* Run)
{
    // The line is flushed right after the write, so it does not stay in stderr's buffer.
    const QByteArray line = UnattendedRunSummary(Status, Run).toLocal8Bit() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
    std::fflush(stderr);
}

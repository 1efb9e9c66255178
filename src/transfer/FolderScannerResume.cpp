#include "QentFolderScanner.h"

#include "CatalogueWriter.h"
#include "FolderScannerParts.h"
#include "FolderSource.h"
#include "PartialDownload.h"
#include "TransferDisplay.h"

#include "ActivityLog.h"
#include "Utilities.h"
#include "os/Timing.h"

#include <QElapsedTimer>

// Transfers that survive a bad line. A try that ends for a reason of the
// connection (lost, reset, silent for the stall time) is followed by another
// after a pause, and a file brought in pieces (PartialDownload) continues
// from what the earlier tries held; a file fetched whole starts again.

using namespace scannerparts;

namespace {

// A try that brings the held part of the file at least LowTryBytes beyond
// the most any earlier try held is progress and is not counted; the others
// are low tries. A file fails after MaxLowTries low tries in one run, or at
// once after MaxLowTriesInRow of them in a row. Progress is bounded by the
// file's size, so the tries end.
constexpr int MaxLowTries = 5;
constexpr int MaxLowTriesInRow = 3;
constexpr qint64 LowTryBytes = 1024 * 1024;

} // namespace

void tQentFolderScanner::RemoveStalePartials(const QString& LocalFolder)
{
    QStringList listed;
    if (DataSetFiles && !FListedFolderKey.isEmpty()) {
        // Names come from FILES through the catalogue writer's lookup.
        const QStringList partials = PartialDownload::PartialNames(LocalFolder);
        for (const QString& name : partials) {
            if (catalogue::FindListed(DataSetFiles, name))
                listed << name;
        }
    }
    PartialDownload::RemoveStale(LocalFolder, FListedFolderKey, listed);
}

void tQentFolderScanner::ShowHeldBytes(qint64 Held)
{
    if (!FolderScannerStatusBar || (Held == 0 && FProgressShown == 0))
        return;
    FolderScannerStatusBar->ShowBytesPane();
    FolderScannerStatusBar->BeginAttempt(Held - FProgressShown);
    FolderScannerStatusBar->ShowBytesCount(Held);
    FProgressShown = Held;
}

bool tQentFolderScanner::WaitBeforeRetry(int Milliseconds)
{
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < Milliseconds) {
        ProcessPendingEvents(true);
        if (FAbort || FRunAborted)
            return false;
        sys::sleepMs(static_cast<int>(std::min<qint64>(EventSliceMs, Milliseconds - waited.elapsed())));
    }
    ProcessPendingEvents(true);
    return !FAbort && !FRunAborted;
}

bool tQentFolderScanner::TransferWithRetries(const QString& Remote, const QString& Local, const QString& ListedName)
{
    FolderSource& source = Source();
    int lowTries = 0;
    int lowInRow = 0;
    qint64 mostHeld = 0; // the most an earlier try of this run held
    for (int tryNumber = 1;; ++tryNumber) {
        if (FRunAborted)
            return false;
        FetchAttempt attempt = source.Fetch(Remote, Local, ListedName);
        source.RetryAtOnce(Remote, Local, ListedName, attempt);
        if (attempt.End == FetchEnd::Done)
            return true;
        if (attempt.End != FetchEnd::Network || FAbort || FRunAborted) {
            if (attempt.End == FetchEnd::DiskFull)
                LogActivity(QStringLiteral("Warning: The download of [%1] stopped: the disk is full.")
                                .arg(printable(ListedName)));
            return false;
        }
        FLastTransferError = attempt.Reason;
        // A try that restarted from zero, or kept no more than was held
        // before it, brought the file no nearer, whatever it received.
        const bool low = attempt.Held - std::max(mostHeld, attempt.Began) < LowTryBytes;
        mostHeld = std::max(mostHeld, attempt.Held);
        lowTries += low ? 1 : 0;
        lowInRow = low ? lowInRow + 1 : 0;
        if (lowTries >= MaxLowTries || lowInRow >= MaxLowTriesInRow) {
            source.GiveUp(Remote, attempt.Reason);
            return false;
        }
        const int pause =
            std::min(sys::waits().downloadRetryMs << std::min(tryNumber - 1, 16), sys::waits().downloadRetryMaxMs);
        LogActivity(QStringLiteral("Warning: The download of [%1] broke off with %2 bytes held (%3); it is tried "
                                   "again in %4 s.")
                        .arg(printable(ListedName))
                        .arg(attempt.Held)
                        .arg(attempt.Reason)
                        .arg((pause + 999) / 1000));
        if (!WaitBeforeRetry(pause) || FRunAborted)
            return false;
        if (!source.PrepareRetry())
            return false;
    }
}

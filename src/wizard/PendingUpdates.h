#pragma once
// Which update of the listed folder comes next: the first file, in
// file-name order (date, then sequence), that is an update (".EXE", first
// blank at position 9 or later), is not below the IgnoreBefore bounds, and
// has no history row with a result from 0 to 8 under its local path.

#include <QSet>
#include <QString>

#include <functional>

struct PendingUpdateFilter {
    QString IgnoreBeforeDate;
    QString IgnoreBeforeSequence;
    // True when the run is over (Failed or CancelRequested): nothing is selected.
    std::function<bool()> Stopped;
    // Names already installed in this run: never offered twice, whatever
    // the history says (a history row that failed to post must not start
    // the same installer again and again).
    QSet<QString> InstalledThisRun;
    // Listed updates whose names are no plain file names are passed over
    // with a warning, once per name while this set lives (the run's).
    QSet<QString>* WarnedNames = nullptr;
};

// Walks the catalogue FILES; true and N when an update is pending.
bool SelectPendingUpdates(const PendingUpdateFilter& Filter, QString& N);

// The warning for a listed name that is no plain file name, once per name
// in Warned.
void WarnUnusableName(const QString& Name, QSet<QString>* Warned);

// The text rules alone, for one listed name that has no history row.
bool QualifiesAsUpdate(const QString& N, const QString& IgnoreBeforeDate, const QString& IgnoreBeforeSequence);

/*
 * Picks the next update to download from the catalogue table FILES. SelectPendingUpdates walks it
 * in FILE_NAME index order and skips names already installed this run. It logs unusable .EXE names
 * once each through WarnUnusableName. For every other update name it asks the local GET_UPDATES
 * query for history rows under that name's local path. The first name with no such row that passes
 * QualifiesAsUpdate is returned.
 */
#include "PendingUpdates.h"

#include "Dm.h"
#include "ProcessStart.h"
#include "ActivityLog.h"
#include "FileNameRule.h"
#include "QentFolderScanner.h"
#include "QentQuery.h"
#include "UpdateFiles.h"

bool QualifiesAsUpdate(const QString& N, const QString& IgnoreBeforeDate, const QString& IgnoreBeforeSequence)
{
    // An empty name, a name without the update prefix, or an extension other than .EXE is never an
    // update.
    if (N.isEmpty() || !HasUpdateFilePrefix(N) ||
        FileExtension(N).compare(QLatin1String(".EXE"), Qt::CaseInsensitive) != 0)
        return false;
    // A name that could not be a local file name is never downloaded.
    if (!tQentFolderScanner::IsSafeLocalName(N))
        return false;
    // With no date bound, every well-formed name qualifies.
    if (IgnoreBeforeDate.isEmpty())
        return true;
    // Plain text comparisons, byte by byte.
    const QByteArray date = UpdateFileDate(N).toLocal8Bit();
    const QByteArray bound = IgnoreBeforeDate.toLocal8Bit();
    // These are byte comparisons, not numeric ones. If the dates are equal, a sequence of "7"
    // still passes a bound of "05", because '7' is greater than '0'.
    if (date > bound)
        return true;
    return date == bound && UpdateFileSequence(N).toLocal8Bit() >= IgnoreBeforeSequence.toLocal8Bit();
}

void WarnUnusableName(const QString& Name, QSet<QString>* Warned)
{
    // Duplicates are suppressed only when a set is given; with a null Warned every call logs.
    if (Warned && Warned->contains(Name))
        return;
    if (Warned)
        Warned->insert(Name);
    QString shown = Name;
    // Control characters are masked only in the logged copy; PlainNameFault is given the raw name.
    for (QChar& c : shown) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            c = QLatin1Char('?');
    }
    LogActivity(QStringLiteral("Warning: The file [%1] is not downloaded: its name cannot be used as a local file "
                               "name (%2).")
                    .arg(shown, filenames::PlainNameFault(Name)));
}

bool SelectPendingUpdates(const PendingUpdateFilter& Filter, QString& N)
{
    // A stopped run returns before the table is positioned or any query is opened.
    if (Filter.Stopped && Filter.Stopped())
        return false;
    // The destructor closes GET_UPDATES on every way out, including an exception from the walk.
    struct Close {
        ~Close() { CloseNamedQuery(QStringLiteral("GET_UPDATES")); }
    } close;

    tQentTable* files = dm->TableFiles;
    files->SetIndexName(QStringLiteral("FILE_NAME"));
    files->First();
    bool found = false;
    QString name;
    while (!files->Eof() && !found && !(Filter.Stopped && Filter.Stopped())) {
        name = files->FieldByName(QStringLiteral("FILE_NAME"))->AsString();
        // An unusable .EXE update name is only warned about; no query is run for it, so it can
        // never be found.
        if (HasUpdateFilePrefix(name) && !Filter.InstalledThisRun.contains(name) &&
            FileExtension(name).compare(QLatin1String(".EXE"), Qt::CaseInsensitive) == 0 &&
            !tQentFolderScanner::IsSafeLocalName(name)) {
            WarnUnusableName(name, Filter.WarnedNames);
        } else if (HasUpdateFilePrefix(name) && !Filter.InstalledThisRun.contains(name)) {
            tQentQuery* installed =
                OpenNamedQuery(QStringLiteral("GET_UPDATES"), {LocalUpdatePath(name)}, QStringLiteral("dbLocal"));
            installed->Open();
            // A name is found only when the query returns no rows for its local path and the name
            // passes the text rules.
            found =
                installed->IsEmpty() && QualifiesAsUpdate(name, Filter.IgnoreBeforeDate, Filter.IgnoreBeforeSequence);
        }
        files->Next();
    }
    // When nothing is found, N is left unchanged.
    if (found)
        N = name;
    return found;
}

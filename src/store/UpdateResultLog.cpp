/*
 * Records the outcome of one processed update file in two independent places. The first is a row
 * of the local update-history table, written through the dataset's Append, field setters and Post.
 * The second, unless the record is in local mode, is a row of the remote log table on the dbLog
 * connection, which is opened for this one insert and closed again. Each path catches its own
 * exceptions and writes an error line to the activity log. Only the local outcome is returned to
 * the caller. FirstCharacters caps the texts by characters, never splitting a surrogate pair.
 */
#include "UpdateResultLog.h"

#include "ActivityLog.h"
#include "Dm.h"
#include "QentQuery.h"
#include "Settings.h"

#include <QFile>
#include <QRegularExpression>

#include <algorithm>

namespace {

// Looks up the display name of a result code in "code=name" lines. The key is the text before the
// first '=' and must match exactly, case included; lines without '=' are skipped. For example,
// names {"0=Success", "1=Failed"} with code "1" give "Failed". When no line matches, the result is
// an empty string.
QString resultName(const QStringList& names, const QString& code)
{
    for (const QString& line : names) {
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq >= 0 && line.left(eq) == code)
            return line.mid(eq + 1);
    }
    return {};
}

// A half-filled row is dropped, never left waiting in insert mode.
void cancelHalfFilledRow(tQentTable* table)
{
    // Runs only on an error path, so anything Cancel raises is swallowed; the caller can then
    // still write its own error line.
    try {
        if (table->State() == tDataSetState::Insert || table->State() == tDataSetState::Edit)
            table->Cancel();
    } catch (...) {
    }
}

// Returns true only when Post returned. Any exception cancels the row that Append started, so the
// shared history table is not left in insert or edit mode for the next user.
bool recordLocally(const UpdateResultRecord& r)
{
    tQentTable* table = dm->TableUpdateHistory;
    try {
        LogActivity(QStringLiteral("Updating local ") + r.SequenceWord + QStringLiteral(" history log"));
        // Append switches the table to insert mode, and every SetAs call below depends on that
        // mode until Post.
        table->Append();
        table->FieldByName(QStringLiteral("UPDATE_FILE_NAME"))->SetAsString(r.InstallerPath);
        table->FieldByName(QStringLiteral("UPDATE_RESULT"))
            ->SetAsString(resultName(r.UpdateResultNames, r.ResultCodeText));
        table->FieldByName(QStringLiteral("INSTALL_DATE"))->SetAsDateTime(r.FinishTime);
        table->FieldByName(QStringLiteral("UPDATE_RESULT_ID"))->SetAsString(r.ResultCodeText);
        // The status text is cut to 128 characters here, while the remote row below cuts the same
        // text to 80.
        table->FieldByName(QStringLiteral("UPDATE_STATUS"))
            ->SetAsString(FirstCharacters(UpdateStatusText(r.SequenceWord), 128));
        // Release notes are optional. An empty path or a file that no longer exists leaves
        // RELEASE_NOTES unset instead of raising from LoadFromFile.
        if (!r.ReleaseNotesFile.isEmpty() && QFile::exists(r.ReleaseNotesFile))
            table->FieldByName(QStringLiteral("RELEASE_NOTES"))->LoadFromFile(r.ReleaseNotesFile);
        table->Post();
        return true;
    } catch (const std::exception& e) {
        qWarning("local history: %s", e.what());
        cancelHalfFilledRow(table);
        LogActivity(QStringLiteral("ERROR: Exception updating local ") + r.SequenceWord +
                    QStringLiteral(" history log"));
    } catch (...) {
        cancelHalfFilledRow(table);
        LogActivity(QStringLiteral("ERROR: Exception updating local ") + r.SequenceWord +
                    QStringLiteral(" history log"));
    }
    return false;
}

// The server's text for a refused statement goes into the log under the
// error, line by line, each stamped (LogActivity replaces control
// characters). It is the server's to write: no secret of the settings is
// shown in it, and a text without end does not fill the log.
void logServerReason(const QString& Reason)
{
    // Caps the output at 20 non-empty lines of at most 400 characters each, so a very long server
    // text adds at most 21 log lines.
    constexpr int MaxLines = 20;
    constexpr int MaxLineCharacters = 400;
    QString text = Reason;
    QStringList secrets{Settings.DatabasePassword, Settings.DatabaseRootKey, Settings.DatabaseSecurity};
    try {
        // The effective remote settings may fail to build. In that case only the three configured
        // values are masked.
        const RemoteDatabaseSettings effective = EffectiveRemoteSettings(Ace32BelowVersion6());
        secrets << effective.RootKey << effective.Security;
    } catch (...) {
    }
    // The longest first, so that a secret holding another is hidden whole.
    std::sort(secrets.begin(), secrets.end(), [](const QString& a, const QString& b) { return a.size() > b.size(); });
    // Empty entries are skipped, because replacing an empty string would insert the mask between
    // every pair of characters.
    for (const QString& secret : secrets)
        if (!secret.isEmpty())
            text.replace(secret, QStringLiteral("********"));
    // Splits on CR, LF and the two Unicode line and paragraph separators, so each server line
    // becomes its own stamped log line.
    static const QRegularExpression lineEnds(QStringLiteral("[\\r\\n\\x{2028}\\x{2029}]+"));
    int shown = 0;
    for (const QString& raw : text.split(lineEnds, Qt::SkipEmptyParts)) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        // The 21st non-empty line is not shown. Only "  ..." is written in its place, then the
        // loop stops; 25 lines therefore give 20 lines plus the marker.
        if (++shown > MaxLines) {
            LogActivity(QStringLiteral("  ..."));
            break;
        }
        LogActivity(QStringLiteral("  ") + FirstCharacters(line, MaxLineCharacters));
    }
}

void recordRemotely(const UpdateResultRecord& r)
{
    try {
        LogActivity(QStringLiteral("Updating remote operations log"));
        // A failed connection is only a warning and does not raise. The remote row is simply
        // skipped.
        if (!dm->ConnectRemoteDatabase(Settings.WaitForDatabaseSeconds)) {
            LogActivity(QStringLiteral("Warning: Unable to update remote operations log."));
            return;
        }
        // The destructor disconnects on every exit after a successful connect, including
        // exceptions from GetFtpFolderId or InsertRow. The connection is therefore closed before
        // the catch handlers below run.
        struct Disconnect {
            ~Disconnect() { dm->DisconnectRemoteDatabase(); }
        } disconnect;
        QString folderId;
        // An unknown folder leaves folderId empty, and the row is still inserted.
        GetFtpFolderId(r.FolderName, folderId);
        const ProgramSettings& s = Settings;
        // fields and values are parallel lists of 17 entries each. Adding or reordering a column
        // means changing both at the same position.
        const QStringList fields{QStringLiteral("START_TIME"),          QStringLiteral("FINISH_TIME"),
                                 QStringLiteral("FTP_FOLDER_ID"),       QStringLiteral("FTP_FOLDER_NAME"),
                                 QStringLiteral("RESULT_ID"),           QStringLiteral("FILE_NAME"),
                                 QStringLiteral("INTERMEDIARY_UB92"),   QStringLiteral("SUBMITTER_ID_UB92"),
                                 QStringLiteral("SUBMITTER_EIN_UB92"),  QStringLiteral("INTERMEDIARY_1500"),
                                 QStringLiteral("SUBMITTER_ID_1500"),   QStringLiteral("SUBMITTER_EIN_1500"),
                                 QStringLiteral("SUBMITTER_NAME_UB92"), QStringLiteral("SUBMITTER_NAME_1500"),
                                 QStringLiteral("IS_ALLOWED_UB92"),     QStringLiteral("IS_ALLOWED_1500"),
                                 QStringLiteral("RESULT_TEXT")};
        const QVariantList values{r.StartTime,
                                  r.FinishTime,
                                  folderId,
                                  r.RemoteFolder,
                                  r.ResultCodeText,
                                  r.InstallerPath,
                                  s.IntermediaryUB92,
                                  s.SubmitterIdUB92,
                                  s.SubmitterEinUB92,
                                  s.Intermediary1500,
                                  s.SubmitterId1500,
                                  s.SubmitterEin1500,
                                  s.SubmitterNameUB92,
                                  s.SubmitterName1500,
                                  s.IsAllowedUB92,
                                  s.IsAllowed1500,
                                  FirstCharacters(UpdateStatusText(r.SequenceWord), 80)};
        InsertRow(QStringLiteral("UpdateLog"), QStringLiteral("LOG"), fields, values, QStringLiteral("dbLog"));
    } catch (const EDatabaseError& e) {
        LogActivity(QStringLiteral("ERROR: Exception updating remote operations log"));
        logServerReason(e.Message());
    } catch (const std::exception& e) {
        LogActivity(QStringLiteral("ERROR: Exception updating remote operations log"));
        logServerReason(QString::fromLocal8Bit(e.what()));
    } catch (...) {
        LogActivity(QStringLiteral("ERROR: Exception updating remote operations log"));
    }
}

} // namespace

QString FirstCharacters(const QString& Text, int Count)
{
    // Counts code points through UCS-4 instead of UTF-16 units. For example, "a😀b" with Count 2
    // gives "a😀", which is three UTF-16 units, and the emoji's surrogate pair stays whole.
    const QList<uint> chars = Text.toUcs4();
    if (chars.size() <= Count)
        return Text;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(chars.constData()), Count);
}

QString UpdateStatusText(const QString& SequenceWord)
{
    // Only the exact word "download" selects the fixed text. Every other word reads the
    // UpdateError setting.
    if (SequenceWord == QLatin1String("download"))
        return QStringLiteral("Update file successfully downloaded");
    return ReadSetting(QStringLiteral("Update Status"), QStringLiteral("UpdateError"));
}

void GetFtpFolderId(const QString& FolderName, QString& FolderId)
{
    // The folder name is upper-cased before it is passed as the query parameter.
    tQentQuery* query =
        OpenNamedQuery(QStringLiteral("GET_FTP_FOLDER_ID"), {FolderName.toUpper()}, QStringLiteral("dbLog"));
    query->Open();
    // An empty result gives an empty id, not an error. Open and field errors propagate to the
    // caller.
    FolderId = query->IsEmpty() ? QString() : query->FieldByName(QStringLiteral("FTP_FOLDER_ID"))->AsString();
    CloseNamedQuery(QStringLiteral("GET_FTP_FOLDER_ID"));
}

bool LogUpdateResult(const UpdateResultRecord& Record, const std::function<void(const QString&)>& ShowStatus)
{
    // The status text is shown before either write and cleared afterwards with an empty string.
    // ShowStatus may be empty and is then not called.
    if (ShowStatus)
        ShowStatus(QStringLiteral("Updating log."));
    const bool recorded = recordLocally(Record);
    // The remote row is attempted even when the local one failed, and its outcome is not returned.
    if (!Record.LocalMode)
        recordRemotely(Record);
    if (ShowStatus)
        ShowStatus(QString());
    return recorded;
}

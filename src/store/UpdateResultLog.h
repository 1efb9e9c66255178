#pragma once
// Recording the outcome of one processed update file: a row of the local
// history (with the update's release notes) and, unless the update came from
// a local folder, a row of the remote operations log. The two records are
// independent and neither failure stops the sequence.

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <functional>

struct UpdateResultRecord {
    QString InstallerPath;         // local path of the update file
    QString ResultCodeText;        // the result code in decimal
    QStringList UpdateResultNames; // "code=name"
    QDateTime StartTime;
    QDateTime FinishTime;
    QString RemoteFolder;
    QString ReleaseNotesFile; // empty when the update has none
    bool LocalMode = false;
    QString SequenceWord; // "update" (Windows host) or "download" (DOS host)
    QString FolderName;   // the Dir parameter, for the remote row's folder identity
};

// Records both rows. ShowStatus puts a text on the status bar (may be empty).
// False when the local history row could not be written (the update would be
// offered again); the remote row's outcome does not count.
bool LogUpdateResult(const UpdateResultRecord& Record, const std::function<void(const QString&)>& ShowStatus);

// The FTP_FOLDER_ID of the FTP_FOLDER_LIST row for FolderName (upper case),
// as text; empty when no row matches. Needs dbLog connected; errors propagate.
void GetFtpFolderId(const QString& FolderName, QString& FolderId);

// The status text of a Windows-host update (UpdateError of TARNWELD.INI) or
// the DOS host's fixed text.
QString UpdateStatusText(const QString& SequenceWord);
// The first Count characters of Text, never splitting one.
QString FirstCharacters(const QString& Text, int Count);

// Signed updates: with "update.pub" beside the program, every downloaded file
// that will run or be handed on to run must come with "<name>.minisig" from
// the same folder, and must verify against that key before it is used. A
// file that does not is deleted from "updates" and never used.

#include "ActivityLog.h"
#include "UpdateRun.h"
#include "ProcessStart.h"
#include "QentFolderScanner.h"
#include "UpdateSignature.h"

#include <QFile>

bool TUpdateRun::CheckUpdateSignature(const QString& Name, const QString& Local, const QString& RemoteSignature)
{
    if (!UpdateSigningRequired(ProgramFolder))
        return true;
    const QString signature = UpdateSignatureFileName(Local);
    QFile::remove(signature); // only a signature fetched now may vouch for the file
    FFtp->DownloadFile(RemoteSignature, signature);
    QString reason;
    const bool good = VerifyUpdateSignature(Local, signature, UpdatePublicKeyPath(ProgramFolder), &reason);
    if (!good) {
        QFile::remove(Local);
        QFile::remove(signature);
        LogActivity(QStringLiteral("ERROR: The update file [") + Name +
                    QStringLiteral("] is not used: its signature check failed: ") + reason);
    }
    return good;
}

/*
 * Writes the catalogue datasets and reads them back. RegisterPath and RecordLocation place the
 * folder's PATH and location rows. AppendFile adds one FILES row per listed file under a given
 * PATH_ID, and RegisterPath clears FILES for a new listing. CurrentPathId, FindListed and
 * ListedSize read back the path ID and a listed file's name and size. Steps that move a dataset's
 * current row run under ControlsDisabled, which re-enables controls on any exit, including an
 * exception.
 */
#include "CatalogueWriter.h"

#include "QentTable.h"
#include "Utilities.h"

#include <QVariantList>

namespace {

QString extensionOf(const QString& Name)
{
    const qsizetype dot = Name.lastIndexOf(QLatin1Char('.'));
    // The extension keeps its dot and only the last one counts: "a.tar.gz" gives ".gz", ".profile"
    // gives ".profile", and a name with no dot gives empty.
    return dot < 0 ? QString() : Name.mid(dot);
}

// Enables the dataset's views again however the step ends.
class ControlsDisabled final {
public:
    // DisableControls runs in the constructor, so DataSet must not be null.
    explicit ControlsDisabled(tQentTable* DataSet) : d(DataSet) { d->DisableControls(); }
    ~ControlsDisabled() { d->EnableControls(); }
    ControlsDisabled(const ControlsDisabled&) = delete;
    ControlsDisabled& operator=(const ControlsDisabled&) = delete;

private:
    tQentTable* d;
};

} // namespace

namespace catalogue {

void AppendFile(tQentTable* Files, int PathId, const std::function<CatalogueFile()>& Read)
{
    // The row is appended before Read runs, so an exception from Read leaves it appended but
    // unposted.
    Files->Append();
    const CatalogueFile file = Read();
    Files->FieldByName(QStringLiteral("FILE_NAME"))->SetAsString(file.Name);
    Files->FieldByName(QStringLiteral("EXT"))->SetAsString(extensionOf(file.Name));
    Files->FieldByName(QStringLiteral("SIZE"))->SetAsLargeInt(file.Size);
    Files->FieldByName(QStringLiteral("PATH_ID"))->SetAsInteger(PathId);
    // Each unset optional leaves its column as the new row has it.
    if (file.Date)
        Files->FieldByName(QStringLiteral("DATE"))->SetAsDateTime(*file.Date);
    if (file.Created)
        Files->FieldByName(QStringLiteral("CREATED"))->SetAsDateTime(*file.Created);
    if (file.LastModified)
        Files->FieldByName(QStringLiteral("LAST_MODIFIED"))->SetAsDateTime(*file.LastModified);
    // TYPE_ID is written only for folders, with the value 1.
    if (file.IsFolder)
        Files->FieldByName(QStringLiteral("TYPE_ID"))->SetAsInteger(1);
    if (file.ReadOnly)
        Files->FieldByName(QStringLiteral("READ_ONLY"))->SetAsBoolean(*file.ReadOnly);
    if (file.Archive)
        Files->FieldByName(QStringLiteral("ARCHIVE"))->SetAsBoolean(*file.Archive);
    Files->Post();
}

int RegisterPath(tQentTable* Path, tQentTable* Files, const QString& Folder, int FolderType)
{
    ControlsDisabled still(Path);
    // On a match, Locate makes that row current; otherwise the posted new row is current. Either
    // way, the ID read below belongs to Folder.
    if (!Path->Locate(QStringLiteral("PATH_NAME"), Folder, loCaseInsensitive)) {
        Path->Append();
        Path->FieldByName(QStringLiteral("PATH_NAME"))->SetAsString(Folder);
        Path->FieldByName(QStringLiteral("FOLDER_TYPE_ID"))->SetAsInteger(FolderType);
        Path->Post();
    }
    const int id = Path->FieldByName(QStringLiteral("ID"))->AsInteger();
    // The catalogue tables carry no filter to switch off.
    DeleteAllRecords(Files);
    return id;
}

int CurrentPathId(tQentTable* Path, int Fallback)
{
    // The checks run left to right, so a null Path is never dereferenced.
    if (Path && Path->Active() && !Path->IsEmpty())
        return Path->FieldByName(QStringLiteral("ID"))->AsInteger();
    return Fallback;
}

void RecordLocation(tQentTable* Location, const QString& Folder, int FolderType, bool LocalFolder)
{
    ControlsDisabled still(Location);
    // A server only updates the current row of Location, which must have one.
    if (!LocalFolder) {
        Location->Edit();
        Location->FieldByName(QStringLiteral("FOLDER_TYPE_ID"))->SetAsInteger(FolderType);
        Location->Post();
        return;
    }

    QString letter;
    QString volumeName;
    QString fileSystem;
    QString volumeId;
    QString root;
    // For "d:\Data", root becomes "d:" and letter becomes "D".
    if (Folder.contains(QLatin1Char(':'))) {
        root = TextBeforeChar(Folder, QLatin1Char(':')) + QLatin1Char(':');
        letter = root.left(1).toUpper();
        quint32 serial = 0;
        // On failure the volume fields are emptied and serial becomes 0, so VOLUME_ID is "0".
        if (!GetVolumeInfo(letter, volumeName, fileSystem, serial)) {
            volumeName.clear();
            fileSystem.clear();
            serial = 0;
        }
        volumeId = QString::number(serial);
    } else {
        // A folder with no colon is taken as a network path. TextAfterChar is applied three times
        // with a backslash, and the result is prefixed with a double backslash. Letter, volume
        // name, file system and volume ID stay empty.
        QString rest = Folder;
        for (int i = 0; i < 3; ++i)
            rest = TextAfterChar(rest, QLatin1Char('\\'));
        root = QStringLiteral("\\\\") + rest;
    }
    // The record of the drive in use becomes current, a new one when none fits.
    const QString keys = QStringLiteral("DRIVE_LETTER;VOLUME_NAME;FILE_SYSTEM;VOLUME_ID;ROOT_PATH;FOLDER_TYPE_ID");
    const QVariantList values{letter, volumeName, fileSystem, volumeId, root, FolderType};
    // All six values must match, in the order of keys; a found row becomes current and is not
    // rewritten.
    if (!Location->Locate(keys, values, 0)) {
        Location->Append();
        Location->FieldByName(QStringLiteral("DRIVE_LETTER"))->SetAsString(letter);
        Location->FieldByName(QStringLiteral("VOLUME_NAME"))->SetAsString(volumeName);
        Location->FieldByName(QStringLiteral("FILE_SYSTEM"))->SetAsString(fileSystem);
        Location->FieldByName(QStringLiteral("VOLUME_ID"))->SetAsString(volumeId);
        Location->FieldByName(QStringLiteral("ROOT_PATH"))->SetAsString(root);
        Location->FieldByName(QStringLiteral("FOLDER_TYPE_ID"))->SetAsInteger(FolderType);
        Location->Post();
    }
}

std::optional<ListedName> FindListed(tQentTable* Files, const QString& Name)
{
    // Both Active and Locate are checked only when Files is non-null.
    if (!Files || !Files->Active() || !Files->Locate(QStringLiteral("FILE_NAME"), Name, loCaseInsensitive))
        return std::nullopt;
    // The name is returned as stored, so a search for "README.TXT" can return "ReadMe.txt".
    return ListedName{Files->FieldByName(QStringLiteral("FILE_NAME"))->AsString(),
                      Files->FieldByName(QStringLiteral("SIZE"))->AsLargeInt()};
}

qint64 ListedSize(tQentTable* Files, const QString& Name)
{
    const std::optional<ListedName> listed = FindListed(Files, Name);
    // A missing file and a listed empty file both give 0.
    return listed ? listed->Size : 0;
}

} // namespace catalogue

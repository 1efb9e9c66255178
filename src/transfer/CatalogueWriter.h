#pragma once
// The one place where the transfer layer writes the catalogue tables: a row
// of FILES per listed file, a row of PATH per listed folder, the location
// (local drive or server) a listing came from, and the size a listing gave
// for a file.

#include <QDateTime>
#include <QString>

#include <functional>
#include <optional>

class tQentTable;

// One file as a listing reports it; what the transport does not know stays
// unset and its field is left empty.
struct CatalogueFile {
    QString Name;
    qint64 Size = 0;
    std::optional<QDateTime> Date;
    std::optional<QDateTime> Created;
    std::optional<QDateTime> LastModified;
    std::optional<bool> Archive;
    std::optional<bool> ReadOnly;
    bool IsFolder = false; // TYPE_ID 1
};

namespace catalogue {

// Appends a row to Files, then asks Read for the file and fills the row
// (EXT from the name, PATH_ID from PathId) and posts it. When Read throws,
// the error passes on and the new row stays unposted.
void AppendFile(tQentTable* Files, int PathId, const std::function<CatalogueFile()>& Read);

// Makes Folder the current row of Path (a new row with FolderType when none
// holds its name, ignoring case), empties Files and returns the row's ID.
int RegisterPath(tQentTable* Path, tQentTable* Files, const QString& Folder, int FolderType);

// The ID of Path's current row; Fallback when Path is missing, closed or empty.
int CurrentPathId(tQentTable* Path, int Fallback);

// Where a listing came from, in Location (LOCAL_DRIVE or FTP_SITE). A server
// only gets the folder type; a local folder makes the row of its drive (or
// network share) current, a new row when none fits.
void RecordLocation(tQentTable* Location, const QString& Folder, int FolderType, bool LocalFolder);

// A file as Files lists it: the name in the listing's spelling and its size.
struct ListedName {
    QString Name;
    qint64 Size = 0;
};
// The row of Name in Files (ignoring case); nullopt when Files is missing or
// closed or lists no such file.
std::optional<ListedName> FindListed(tQentTable* Files, const QString& Name);
// The size the listing gave for Name; 0 where FindListed finds nothing.
qint64 ListedSize(tQentTable* Files, const QString& Name);

} // namespace catalogue

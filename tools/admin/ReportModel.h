#pragma once
// The facts of the fleet report, gathered in one pass over the rows of the
// remote operations log (LOG) of one or more edition schemas.
//
// A site is an update folder (FTP_FOLDER_NAME) of one schema. An update is the
// file-name part of FILE_NAME: Windows-host installers "YYYYMMDD SEQ ....EXE"
// in date and sequence order, DOS archives "NNN_PP.ZIP" in version and patch
// order; the two kinds are kept apart, since their orders do not compare.
// Control files and any other names are not updates: they only show among the
// failures. A site's result for an update is its row with the latest
// FINISH_TIME; a RESULT_ID of 0 to 8 means installed.

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fleet {

// Microseconds since 2000-01-01 00:00 UTC (PostgreSQL's own count); NoTime
// for a row without a FINISH_TIME, which sorts before every other.
constexpr int64_t NoTime = INT64_MIN;

enum class FileKind { WindowsUpdate, DosArchive, ControlFile, Other };

struct FileName {
    FileKind kind = FileKind::Other;
    std::string_view name; // the part after the last "/" or "\", as written
    std::string order;     // updates of one kind sort oldest first by this
    std::string identity;  // the name in upper case
};
FileName ClassifyFileName(std::string_view path);

// RESULT_ID as an integer, when it is one (blanks around it allowed).
bool ParseResultId(std::string_view text, int* value);
bool IsInstalled(std::string_view resultId);
// "Successful", "Fatal Error", ... ; "Result <text>" for codes without a name.
std::string ResultWords(std::string_view resultId);
// The cell's colour class: ok, na, warn (installed) or fail.
const char* ResultClass(std::string_view resultId);

// "YYYY-MM-DD" and "YYYY-MM-DD HH:MM" in UTC; empty for NoTime.
std::string FormatDay(int64_t dayNumber);
std::string FormatTime(int64_t time);
std::string FormatSeconds(int64_t time); // "YYYY-MM-DD HH:MM:SS"
int64_t DayOf(int64_t time);             // days since 2000-01-01

// One row as read: views into the reader's buffer, empty for NULL.
struct LogRow {
    int64_t logId = 0;
    int64_t finishTime = NoTime;
    std::string_view site;
    std::string_view folderId;
    std::string_view resultId;
    std::string_view fileName;
    std::string_view resultText;
};

struct Site {
    int schema = 0;
    std::string name;
    std::string description;
    int64_t describedAt = NoTime; // the row the description came from
    int64_t describedLogId = 0;
};

struct Update {
    int group = 0;
    std::string name; // as written in the first row seen
    std::string order;
};

struct Cell {
    int64_t time = NoTime;
    int64_t logId = 0;
    int rows = 0;
    std::string resultId;
    std::string resultText;
};

struct Group {
    int schema = 0;
    FileKind kind = FileKind::WindowsUpdate;
    std::vector<int> updates;        // newest first, after Finish
    std::vector<int> sites;          // by name, after Finish
    std::vector<int> installedOrder; // updates that some site installed, oldest first
};

struct Behind {
    int group = 0;
    int site = 0;
    int newestInstalled = -1; // update, or -1 for none
    int newestAvailable = -1;
    int updatesBehind = 0;
};

struct Failure {
    int64_t time = NoTime;
    int64_t logId = 0;
    int site = 0;
    std::string fileName; // FILE_NAME as written (a workstation's path)
    std::string name;     // its file-name part
    std::string resultId;
    std::string resultText;
};

struct DayOutcome {
    int64_t installed = 0;
    int64_t failed = 0;
};

class Facts {
public:
    // Starts the rows of a schema; Descriptions maps FTP_FOLDER_ID to DESCRIPTION.
    void BeginSchema(const std::string& Schema, std::unordered_map<std::string, std::string> Descriptions);
    void Add(const LogRow& Row);
    // Sorts what was gathered and works out the sites that are behind.
    void Finish();

    std::vector<std::string> schemas;
    std::vector<Site> sites;
    std::vector<Update> updates;
    std::vector<Group> groups;
    std::vector<Behind> behind;    // by schema, kind, most updates behind first
    std::vector<Failure> failures; // newest first
    std::map<int64_t, DayOutcome> days;
    int64_t rowsRead = 0;
    int64_t rowsWithoutTime = 0;

    static uint64_t CellKey(int Site, int Update) { return (uint64_t(uint32_t(Site)) << 32) | uint32_t(Update); }
    const Cell* FindCell(int Site, int Update) const;
    // Cells in the order of the matrix file: by group, site, update.
    std::vector<std::pair<int, int>> AllCells() const;

private:
    struct SchemaState {
        std::unordered_map<std::string, std::string> descriptions;
        std::unordered_map<std::string_view, int> sites;
        std::unordered_map<std::string_view, int> updates; // by kind letter + identity
        int groups[2] = {-1, -1};
    };
    std::vector<SchemaState> m_schemas;
    std::deque<std::string> m_keys; // the storage of the views above
    std::unordered_map<uint64_t, Cell> m_cells;
    std::string m_scratch;

    int siteFor(std::string_view Name);
    int updateFor(const FileName& File);
};

} // namespace fleet

/*
 * Turns log rows into the report's facts and supplies the text helpers the output uses.
 * Facts::BeginSchema opens a schema. Each Facts::Add call then finds the row's site, and for
 * update file names its update, through per-schema maps; it keeps the newest row per (site,
 * update) cell and counts outcomes per day. Rows that are not installs also go to the failures
 * list. Facts::Finish sorts groups, sites and updates, works out which sites are behind, and
 * renumbers groups by schema and kind.
 */
#include "ReportModel.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace fleet {

namespace {

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

// True only for a non-empty run of ASCII digits, so an empty field never passes as a number.
bool allDigits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), isDigit);
}

// ASCII-only upper-casing that does not depend on locale; every byte outside a to z, UTF-8 bytes
// included, passes unchanged.
char upper(char c)
{
    return c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civilFromDays(int64_t z, int64_t* y, unsigned* m, unsigned* d)
{
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = unsigned(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = int64_t(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

constexpr int64_t microsPerDay = int64_t(86400) * 1000000;
constexpr int64_t days1970To2000 = 10957;

// Rounds toward minus infinity: floorDiv(-1, microsPerDay) is -1, not 0, so a time just before
// midnight falls on the previous day even before 2000.
int64_t floorDiv(int64_t a, int64_t b)
{
    return a / b - ((a % b != 0) && ((a < 0) != (b < 0)) ? 1 : 0);
}

// Newer first: later time, then the later row.
bool newer(int64_t timeA, int64_t idA, int64_t timeB, int64_t idB)
{
    // Equal times are broken by the larger log id, so two rows of the same instant order the same
    // way on every run.
    return timeA != timeB ? timeA > timeB : idA > idB;
}

} // namespace

// f.name is a view into path and is valid only while the caller's text lives; identity and order
// are owned copies.
FileName ClassifyFileName(std::string_view path)
{
    FileName f;
    const size_t cut = path.find_last_of("/\\");
    f.name = cut == std::string_view::npos ? path : path.substr(cut + 1);
    f.identity.reserve(f.name.size());
    for (char c : f.name)
        f.identity.push_back(upper(c));
    const std::string_view id = f.identity;
    if (id == "UPIT.BAT" || id == "UPIT2.BAT" || id == "UPGRADE.CTL") {
        f.kind = FileKind::ControlFile;
        return f;
    }
    // DOS: "NNN_PP.ZIP", characters 1-3 the version and 5-6 the patch.
    if (id.size() == 10 && id.substr(6) == ".ZIP" && allDigits(id.substr(0, 3)) && allDigits(id.substr(4, 2))) {
        f.kind = FileKind::DosArchive;
        // The order is the five digits, e.g. "012_03.ZIP" gives "01203", so version and patch
        // compare as fixed-width text.
        f.order.assign(id.substr(0, 3));
        f.order.append(id.substr(4, 2));
        return f;
    }
    // Windows: "YYYYMMDD SEQ Description.EXE", first blank at position 9 or later.
    const size_t blank = id.find(' ');
    // Requires at least eight characters before the first blank; a name with no blank or a shorter
    // first word falls through to Other.
    if (id.size() > 4 && id.substr(id.size() - 4) == ".EXE" && blank != std::string_view::npos && blank >= 8) {
        f.kind = FileKind::WindowsUpdate;
        const std::string_view rest = id.substr(blank + 1);
        const size_t blank2 = rest.find(' ');
        const std::string_view sequence = blank2 == std::string_view::npos ? rest : rest.substr(0, blank2);
        // Date, then sequence, both as text, then the rest of the name.
        f.order.assign(id.substr(0, blank));
        // The \x01 separators sort below any printable byte, so a date that is a prefix of another
        // sorts first; the full identity at the end keeps distinct names from tying.
        f.order.push_back('\x01');
        f.order.append(sequence);
        f.order.push_back('\x01');
        f.order.append(id);
        return f;
    }
    f.kind = FileKind::Other;
    return f;
}

// On failure *value is left untouched. Leading zeros are dropped before the length check, so "
// -007 " parses as -7.
bool ParseResultId(std::string_view text, int* value)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (!allDigits(text))
        return false;
    while (text.size() > 1 && text.front() == '0')
        text.remove_prefix(1);
    // At most nine significant digits (999999999) are accepted, which keeps v within int.
    if (text.size() > 9)
        return false;
    int v = 0;
    for (char c : text)
        v = v * 10 + (c - '0');
    *value = negative ? -v : v;
    return true;
}

bool IsInstalled(std::string_view resultId)
{
    int v = 0;
    // Text that is not an integer counts as not installed, as does a negative code or one above 8.
    return ParseResultId(resultId, &v) && v >= 0 && v <= 8;
}

// Named codes come from the parsed integer, so " 06 " reads Non-Fatal Error. A parsed code without
// a name prints its normalised number ("007" gives "Result 7"), while text that does not parse is
// echoed as written.
std::string ResultWords(std::string_view resultId)
{
    int v = 0;
    if (ParseResultId(resultId, &v)) {
        switch (v) {
        case 0: return "Successful";
        case 1: return "Update Not Applicable";
        case 6: return "Non-Fatal Error";
        case 9: return "Fatal Error";
        case -1: return "Failed To Install";
        default: return "Result " + std::to_string(v);
        }
    }
    if (resultId.empty())
        return "No result";
    return "Result " + std::string(resultId);
}

const char* ResultClass(std::string_view resultId)
{
    int v = 0;
    // Mirrors IsInstalled's range: 0 is ok, 1 na, 2 to 8 warn, and everything else, text that does
    // not parse included, fail.
    if (!ParseResultId(resultId, &v) || v < 0 || v > 8)
        return "fail";
    return v == 0 ? "ok" : v == 1 ? "na" : "warn";
}

int64_t DayOf(int64_t time)
{
    return floorDiv(time, microsPerDay);
}

std::string FormatDay(int64_t dayNumber)
{
    int64_t y = 0;
    unsigned m = 0;
    unsigned d = 0;
    // DayOf counts days from 2000 and civilFromDays from 1970, hence the offset.
    civilFromDays(dayNumber + days1970To2000, &y, &m, &d);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u", static_cast<long long>(y), m, d);
    return buf;
}

std::string FormatSeconds(int64_t time)
{
    if (time == NoTime)
        return {};
    const int64_t day = DayOf(time);
    // Subtracts the floored start of the day, so the second of day stays in 0 to 86399 even for
    // times before 2000.
    const int64_t seconds = (time - day * microsPerDay) / 1000000;
    char buf[16];
    std::snprintf(buf, sizeof buf, " %02d:%02d:%02d", int(seconds / 3600), int(seconds / 60 % 60), int(seconds % 60));
    return FormatDay(day) + buf;
}

std::string FormatTime(int64_t time)
{
    const std::string s = FormatSeconds(time);
    // Keeps "YYYY-MM-DD HH:MM" and drops the seconds; NoTime stays empty.
    return s.empty() ? s : s.substr(0, 16);
}

// Must precede the schema's Add calls. siteFor and updateFor always use m_schemas.back(), so rows
// belong to the schema begun last, and the schema index on sites and groups is its position in
// schemas.
void Facts::BeginSchema(const std::string& Schema, std::unordered_map<std::string, std::string> Descriptions)
{
    schemas.push_back(Schema);
    SchemaState s;
    s.descriptions = std::move(Descriptions);
    m_schemas.push_back(std::move(s));
}

// Looks up the name within the current schema only, so one folder name in two schemas gives two
// sites. The map key views into m_keys, a deque whose push_back keeps earlier elements in place,
// so views already in the maps stay valid.
int Facts::siteFor(std::string_view Name)
{
    SchemaState& s = m_schemas.back();
    const auto it = s.sites.find(Name);
    if (it != s.sites.end())
        return it->second;
    m_keys.emplace_back(Name);
    const int id = int(sites.size());
    Site site;
    site.schema = int(m_schemas.size()) - 1;
    site.name.assign(Name);
    sites.push_back(std::move(site));
    s.sites.emplace(m_keys.back(), id);
    return id;
}

// The key starts with '0' for Windows updates and '1' otherwise (only DOS archives reach here),
// then the upper-cased name. Case variants therefore share an update and the two kinds never
// collide. The kind's group is made on first use, and the name and order kept are those of the
// first row seen.
int Facts::updateFor(const FileName& File)
{
    SchemaState& s = m_schemas.back();
    const int kindIndex = File.kind == FileKind::WindowsUpdate ? 0 : 1;
    m_scratch.assign(1, char('0' + kindIndex));
    m_scratch.append(File.identity);
    const auto it = s.updates.find(m_scratch);
    if (it != s.updates.end())
        return it->second;
    if (s.groups[kindIndex] < 0) {
        Group g;
        g.schema = int(m_schemas.size()) - 1;
        g.kind = File.kind;
        s.groups[kindIndex] = int(groups.size());
        groups.push_back(std::move(g));
    }
    m_keys.emplace_back(m_scratch);
    const int id = int(updates.size());
    Update u;
    u.group = s.groups[kindIndex];
    u.name.assign(File.name);
    u.order = File.order;
    updates.push_back(std::move(u));
    groups[size_t(s.groups[kindIndex])].updates.push_back(id);
    s.updates.emplace(m_keys.back(), id);
    return id;
}

void Facts::Add(const LogRow& Row)
{
    ++rowsRead;
    const int site = siteFor(Row.site);
    Site& s = sites[size_t(site)];
    // The description follows the newest row whose folder id maps to a description; a folder id
    // without an entry keeps the old one.
    if (!Row.folderId.empty() && newer(Row.finishTime, Row.logId, s.describedAt, s.describedLogId)) {
        const SchemaState& schema = m_schemas.back();
        const auto d = schema.descriptions.find(std::string(Row.folderId));
        if (d != schema.descriptions.end()) {
            s.description = d->second;
            s.describedAt = Row.finishTime;
            s.describedLogId = Row.logId;
        }
    }
    const bool installed = IsInstalled(Row.resultId);
    const FileName file = ClassifyFileName(Row.fileName);
    // Every row that is not installed is a failure, control files and other names included, before
    // the kind check below drops them.
    if (!installed) {
        Failure f;
        f.time = Row.finishTime;
        f.logId = Row.logId;
        f.site = site;
        f.fileName.assign(Row.fileName);
        f.name.assign(file.name);
        f.resultId.assign(Row.resultId);
        f.resultText.assign(Row.resultText);
        failures.push_back(std::move(f));
    }
    // Only update rows feed the day counts and the matrix.
    if (file.kind != FileKind::WindowsUpdate && file.kind != FileKind::DosArchive)
        return;
    if (Row.finishTime == NoTime) {
        ++rowsWithoutTime;
    } else {
        DayOutcome& day = days[DayOf(Row.finishTime)];
        ++(installed ? day.installed : day.failed);
    }
    Cell& cell = m_cells[CellKey(site, updateFor(file))];
    ++cell.rows;
    // rows == 1 makes the first row set the cell even when it has NoTime and log id 0; later rows
    // replace it only when newer by time, then by log id.
    if (cell.rows == 1 || newer(Row.finishTime, Row.logId, cell.time, cell.logId)) {
        cell.time = Row.finishTime;
        cell.logId = Row.logId;
        cell.resultId.assign(Row.resultId);
        cell.resultText.assign(Row.resultText);
    }
}

const Cell* Facts::FindCell(int Site, int Update) const
{
    const auto it = m_cells.find(CellKey(Site, Update));
    return it == m_cells.end() ? nullptr : &it->second;
}

// Must run once, after the last Add: it sorts in place and renumbers groups, so group indices
// taken before it are stale.
void Facts::Finish()
{
    // Each group's sites, and per site its newest installed update.
    std::vector<std::set<int>> groupSites(groups.size());
    std::vector<std::set<int>> groupInstalled(groups.size());
    std::map<std::pair<int, int>, int> newestBySite; // (group, site) -> update
    // CellKey holds the site in the high 32 bits and the update in the low 32.
    for (const auto& [key, cell] : m_cells) {
        const int site = int(key >> 32);
        const int update = int(key & 0xffffffffu);
        const int group = updates[size_t(update)].group;
        groupSites[size_t(group)].insert(site);
        if (!IsInstalled(cell.resultId))
            continue;
        groupInstalled[size_t(group)].insert(update);
        // Keeps, per (group, site), the installed update with the largest order key.
        auto [it, inserted] = newestBySite.emplace(std::make_pair(group, site), update);
        if (!inserted && updates[size_t(update)].order > updates[size_t(it->second)].order)
            it->second = update;
    }
    auto byOrder = [this](int a, int b) { return updates[size_t(a)].order < updates[size_t(b)].order; };
    for (size_t g = 0; g < groups.size(); ++g) {
        Group& group = groups[g];
        std::sort(group.updates.begin(), group.updates.end(), [&](int a, int b) { return byOrder(b, a); });
        group.sites.assign(groupSites[g].begin(), groupSites[g].end());
        std::sort(group.sites.begin(), group.sites.end(),
                  [this](int a, int b) { return sites[size_t(a)].name < sites[size_t(b)].name; });
        group.installedOrder.assign(groupInstalled[g].begin(), groupInstalled[g].end());
        std::sort(group.installedOrder.begin(), group.installedOrder.end(), byOrder);
        if (group.installedOrder.empty())
            continue;
        // The newest update any site of the group installed; a group where no update was installed
        // yields no behind entries.
        const int newest = group.installedOrder.back();
        for (int site : group.sites) {
            const auto it = newestBySite.find({int(g), site});
            const int mine = it == newestBySite.end() ? -1 : it->second;
            if (mine == newest)
                continue;
            Behind b;
            b.group = int(g);
            b.site = site;
            b.newestInstalled = mine;
            b.newestAvailable = newest;
            // The updates some site installed that are newer than this site's newest.
            const auto first =
                mine < 0 ? group.installedOrder.begin()
                         : std::upper_bound(group.installedOrder.begin(), group.installedOrder.end(), mine, byOrder);
            // Example: with installedOrder A, B, C, D and this site's newest B, upper_bound lands
            // on C, so updatesBehind is 2; a site with none installed is 4 behind. An update
            // sharing the newest's order key gives 0 and is dropped below.
            b.updatesBehind = int(group.installedOrder.end() - first);
            if (b.updatesBehind > 0)
                behind.push_back(b);
        }
    }
    // Compares schema and kind, not the raw group index, so the order still holds after the
    // renumbering below; ties go to most updates behind, then to site name.
    std::stable_sort(behind.begin(), behind.end(), [this](const Behind& a, const Behind& b) {
        if (a.group != b.group)
            return groups[size_t(a.group)].schema != groups[size_t(b.group)].schema
                       ? groups[size_t(a.group)].schema < groups[size_t(b.group)].schema
                       : groups[size_t(a.group)].kind < groups[size_t(b.group)].kind;
        if (a.updatesBehind != b.updatesBehind)
            return a.updatesBehind > b.updatesBehind;
        return sites[size_t(a.site)].name < sites[size_t(b.site)].name;
    });
    // std::sort is not stable, so rows equal in both time and log id may come out in either order.
    std::sort(failures.begin(), failures.end(),
              [](const Failure& a, const Failure& b) { return newer(a.time, a.logId, b.time, b.logId); });
    // Groups by schema, Windows updates before DOS archives.
    std::vector<int> order(groups.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = int(i);
    // Same schema-then-kind key as the behind sort; kind compares by enum order, which puts
    // WindowsUpdate before DosArchive.
    std::sort(order.begin(), order.end(), [this](int a, int b) {
        return groups[size_t(a)].schema != groups[size_t(b)].schema
                   ? groups[size_t(a)].schema < groups[size_t(b)].schema
                   : groups[size_t(a)].kind < groups[size_t(b)].kind;
    });
    std::vector<Group> sorted;
    // newIndex maps an old group index to its new position, so updates and behind can be rewritten
    // to match.
    std::vector<int> newIndex(groups.size());
    for (size_t i = 0; i < order.size(); ++i) {
        newIndex[size_t(order[i])] = int(i);
        sorted.push_back(std::move(groups[size_t(order[i])]));
    }
    groups = std::move(sorted);
    for (Update& u : updates)
        u.group = newIndex[size_t(u.group)];
    for (Behind& b : behind)
        b.group = newIndex[size_t(b.group)];
}

// Lists only existing cells, so FindCell on any returned pair is non-null. g.updates is newest
// first after Finish, so it is walked in reverse to list oldest first.
std::vector<std::pair<int, int>> Facts::AllCells() const
{
    std::vector<std::pair<int, int>> cells;
    cells.reserve(m_cells.size());
    for (const Group& g : groups) {
        std::vector<int> oldestFirst(g.updates.rbegin(), g.updates.rend());
        for (int site : g.sites) {
            for (int update : oldestFirst) {
                if (FindCell(site, update))
                    cells.emplace_back(site, update);
            }
        }
    }
    return cells;
}

} // namespace fleet

/*
 * Reads and edits INI text by scanning its lines in place rather than building a tree. splitLines
 * cuts the bytes into lines that remember their own line ends, and locate finds the first matching
 * section header and key without regard to ASCII case. withValue splices a value into the original
 * bytes, so all the rest survives unchanged. The file calls wrap these with a whole-file read and,
 * for writes, replaceFileContent. IniDocument parses the same lines once into maps that keep the
 * first value of each key, so its answers agree with findValue.
 */
#include "IniFile.h"

#include "FileSync.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

namespace sys {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// Only ASCII A-Z fold to lower case; other bytes, UTF-8 included, must match exactly, so "Ä" and
// "ä" differ.
bool equalsNoCase(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto x = static_cast<unsigned char>(a[i]);
        auto y = static_cast<unsigned char>(b[i]);
        if (x >= 'A' && x <= 'Z')
            x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z')
            y = static_cast<unsigned char>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// Only spaces and tabs count as blanks; a vertical tab or form feed stays part of the text.
std::string_view trimmed(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// One physical line: [begin, contentEnd) is its text, [contentEnd, end) its line end.
struct Line {
    std::size_t begin;
    std::size_t contentEnd;
    std::size_t end;
};

// A lone \r, a lone \n and \r\n each end one line, so files of any convention split alike. Empty
// content gives no lines, and a last line without an end has contentEnd == end: "a\r\nb" gives
// {0,1,3} and {3,4,4}.
std::vector<Line> splitLines(const std::string& content)
{
    std::vector<Line> lines;
    std::size_t pos = 0;
    while (pos < content.size()) {
        std::size_t stop = content.find_first_of("\r\n", pos);
        if (stop == std::string::npos) {
            lines.push_back({pos, content.size(), content.size()});
            break;
        }
        std::size_t next = stop + 1;
        if (content[stop] == '\r' && next < content.size() && content[next] == '\n')
            ++next;
        lines.push_back({pos, stop, next});
        pos = next;
    }
    return lines;
}

// The section a line opens, or nullopt when it is no section header.
std::optional<std::string_view> sectionName(std::string_view text)
{
    text = trimmed(text);
    if (text.empty() || text.front() != '[')
        return std::nullopt;
    text.remove_prefix(1);
    // A header without ']' still counts ("[General" names General), and anything after ']' is
    // ignored, so "[General] ;x" names General too.
    const auto close = text.find(']');
    if (close != std::string_view::npos)
        text = text.substr(0, close);
    return trimmed(text);
}

// SIZE_MAX marks an index as not found. keyLine may lie in any section of the matching name, while
// headerLine and lastEntryLine describe only the first one, where withValue inserts a missing key.
struct Match {
    bool sectionFound = false;
    std::size_t keyLine = SIZE_MAX;       // index of the matching key line
    std::size_t lastEntryLine = SIZE_MAX; // last non-blank line of the first matching section
    std::size_t headerLine = SIZE_MAX;    // header of the first matching section
};

// Lines before the first header and lines in other sections are skipped. The scan stops at the
// first key match, so a key repeated in a later section of the same name is never reached, as in
// IniDocument.
Match locate(const std::string& content, const std::vector<Line>& lines, const std::string& section,
             const std::string& key)
{
    Match m;
    bool inSection = false;
    bool inFirstSection = false;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string_view text(content.data() + lines[i].begin, lines[i].contentEnd - lines[i].begin);
        if (auto name = sectionName(text)) {
            inSection = equalsNoCase(*name, section);
            inFirstSection = inSection && !m.sectionFound;
            if (inFirstSection) {
                m.sectionFound = true;
                m.headerLine = i;
                m.lastEntryLine = i;
            }
            continue;
        }
        if (!inSection)
            continue;
        // Comments and other lines without '=' count as entries here, so a new key goes after
        // them, while trailing blank lines stay below it.
        if (inFirstSection && !trimmed(text).empty())
            m.lastEntryLine = i;
        const auto eq = text.find('=');
        if (eq == std::string_view::npos)
            continue;
        // Only the text before the first '=' is the key, trimmed: "  Key =v" matches Key.
        if (equalsNoCase(trimmed(text.substr(0, eq)), key)) {
            m.keyLine = i;
            return m;
        }
    }
    return m;
}

// The file's first line end is reused for added lines, so the file keeps one convention; text
// without any line end (empty, or a single line) gets \r\n.
std::string lineEndOf(const std::string& content)
{
    const std::size_t stop = content.find_first_of("\r\n");
    if (stop == std::string::npos)
        return "\r\n";
    if (content[stop] == '\r')
        return (stop + 1 < content.size() && content[stop + 1] == '\n') ? "\r\n" : "\r";
    return "\n";
}

// Binary mode keeps \r bytes, so line ends reach splitLines unchanged; nullopt only when the file
// cannot be opened.
std::optional<std::string> readWholeFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

} // namespace

std::optional<std::string> IniFile::findValue(const std::string& content, const std::string& section,
                                              const std::string& key)
{
    const auto lines = splitLines(content);
    const Match m = locate(content, lines, section, key);
    if (m.keyLine == SIZE_MAX)
        return std::nullopt;
    const Line& line = lines[m.keyLine];
    const std::string_view text(content.data() + line.begin, line.contentEnd - line.begin);
    // Everything after the first '=' is the value: "a = b=c " gives "b=c".
    return std::string(trimmed(text.substr(text.find('=') + 1)));
}

std::string IniFile::withValue(const std::string& content, const std::string& section, const std::string& key,
                               const std::string& value)
{
    const auto lines = splitLines(content);
    const Match m = locate(content, lines, section, key);
    const std::string eol = lineEndOf(content);

    if (m.keyLine != SIZE_MAX) {
        const Line& line = lines[m.keyLine];
        // The old value runs from after '=' and the blanks that follow it up to the line's end.
        // "Key = old  " becomes "Key = new": the spacing before the value and the line end are
        // kept.
        std::size_t from = content.find('=', line.begin) + 1;
        while (from < line.contentEnd && isBlank(content[from]))
            ++from;
        return content.substr(0, from) + value + content.substr(line.contentEnd);
    }
    const std::string entry = key + "=" + value;
    if (m.sectionFound) {
        const Line& after = lines[m.lastEntryLine];
        std::string result = content.substr(0, after.end);
        // The entry line is the file's last and has no line end, so one is added before the new
        // entry: "[S]\nA=1" with key B becomes "[S]\nA=1\nB=v\n".
        if (after.end == after.contentEnd)
            result += eol;
        return result + entry + eol + content.substr(after.end);
    }
    std::string result = content;
    // Without the section, it is appended at the end, after a line end if the last line lacks one;
    // empty content becomes "[S]\r\nB=v\r\n".
    if (!result.empty() && result.back() != '\n' && result.back() != '\r')
        result += eol;
    return result + "[" + section + "]" + eol + entry + eol;
}

std::optional<std::string> IniFile::readValue(const std::string& path, const std::string& section,
                                              const std::string& key)
{
    const auto content = readWholeFile(path);
    if (!content)
        return std::nullopt;
    return findValue(*content, section, key);
}

bool IniFile::writeValue(const std::string& path, const std::string& section, const std::string& key,
                         const std::string& value)
{
    // A missing or unreadable file counts as empty, so the write creates it with just this section
    // and key.
    const std::string updated = withValue(readWholeFile(path).value_or(std::string()), section, key, value);
    return replaceFileContent(path, updated);
}

namespace {

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    }
    return out;
}

} // namespace

IniDocument::IniDocument(const std::string& content)
{
    std::unordered_map<std::string, std::string>* current = nullptr;
    for (const Line& line : splitLines(content)) {
        const std::string_view text(content.data() + line.begin, line.contentEnd - line.begin);
        if (auto name = sectionName(text)) {
            // Repeated headers of one name share one map, and lines before any header are ignored,
            // as locate ignores them.
            current = &values_[lowered(*name)];
            continue;
        }
        if (!current)
            continue;
        const auto eq = text.find('=');
        if (eq == std::string_view::npos)
            continue;
        // The first match wins, across every section of that name.
        current->try_emplace(lowered(trimmed(text.substr(0, eq))), std::string(trimmed(text.substr(eq + 1))));
    }
}

IniDocument IniDocument::read(const std::string& path)
{
    const auto content = readWholeFile(path);
    return content ? IniDocument(*content) : IniDocument();
}

std::optional<std::string> IniDocument::value(const std::string& section, const std::string& key) const
{
    // Section and key are lowered the same way as at parse time, so lookups ignore ASCII case.
    const auto s = values_.find(lowered(section));
    if (s == values_.end())
        return std::nullopt;
    const auto k = s->second.find(lowered(key));
    if (k == s->second.end())
        return std::nullopt;
    return k->second;
}

std::optional<int> IniFile::parseInteger(const std::string& text)
{
    const std::string_view s = trimmed(text);
    if (s.empty())
        return std::nullopt;
    // Hexadecimal needs at least one character after "0x"; "0x" alone falls to the decimal branch
    // and fails there at the 'x'.
    const bool hex = s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X');
    const std::string digits(hex ? s.substr(2) : s);
    // strtoll and strtoull would accept leading blanks and a '+', and strtoull a '-' that negates,
    // so these are refused first: "0x 1F", "+5" and "0x-1" all give nullopt.
    if (digits.empty() || isBlank(digits.front()) || digits.front() == '+' || (hex && digits.front() == '-'))
        return std::nullopt;
    // errno is cleared so that only an ERANGE from this conversion is seen.
    errno = 0;
    char* end = nullptr;
    if (hex) {
        const unsigned long long v = std::strtoull(digits.c_str(), &end, 16);
        // Values above 0xFFFFFFFF are refused; 0xFFFFFFFF itself comes back as -1.
        if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull)
            return std::nullopt;
        // Hexadecimal values name all 32 bits, as the profile functions read them.
        return static_cast<int>(static_cast<unsigned int>(v));
    }
    const long long v = std::strtoll(digits.c_str(), &end, 10);
    // Decimal accepts a leading '-' and must fit an int: "-2147483648" passes, "2147483648" gives
    // nullopt.
    if (errno != 0 || *end != '\0' || v < INT_MIN || v > INT_MAX)
        return std::nullopt;
    return static_cast<int>(v);
}

} // namespace sys

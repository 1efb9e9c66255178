#pragma once
// INI files as the Windows profile functions read them: sections and keys
// match without regard to case, the first match wins, a missing file,
// section or key reads as absent. A write changes one value and keeps every
// other byte of the file, its line ends included, and replaces the file as a
// whole (see replaceFileContent): a crash never leaves it partial, and a new
// file is its owner's alone.

#include <optional>
#include <string>
#include <unordered_map>

namespace sys {

class IniFile final {
public:
    // The value of section/key, blanks around it removed; nullopt when absent.
    static std::optional<std::string> readValue(const std::string& path, const std::string& section,
                                                const std::string& key);
    // Sets section/key to value, creating the file, section or key as needed.
    static bool writeValue(const std::string& path, const std::string& section, const std::string& key,
                           const std::string& value);

    // The same rules on text already in memory (the file's bytes).
    static std::optional<std::string> findValue(const std::string& content, const std::string& section,
                                                const std::string& key);
    static std::string withValue(const std::string& content, const std::string& section, const std::string& key,
                                 const std::string& value);

    // Decimal, or hexadecimal after "0x"; anything else is nullopt.
    static std::optional<int> parseInteger(const std::string& text);
};

// A file read and parsed once, for reading many of its values: the same
// answers as IniFile::readValue gives, key by key, at the cost of one read.
class IniDocument final {
public:
    IniDocument() = default;
    explicit IniDocument(const std::string& content);
    // A missing or unreadable file is an empty document.
    static IniDocument read(const std::string& path);

    std::optional<std::string> value(const std::string& section, const std::string& key) const;

private:
    // Lower-case section -> lower-case key -> the first value found.
    std::unordered_map<std::string, std::unordered_map<std::string, std::string>> values_;
};

} // namespace sys

#pragma once
// INI files as the Windows profile functions read them: sections and keys
// match without regard to case, the first match wins, a missing file,
// section or key reads as absent. A write changes one value and keeps every
// other byte of the file, its line ends included.

#include <optional>
#include <string>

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

} // namespace sys

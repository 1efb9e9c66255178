#pragma once
// The system locale's date and time separators, used in the activity log's
// time stamp. Windows: the user locale. POSIX: the first separator in the
// LC_TIME date and time formats.

#include <string>

namespace sys {

struct DateTimeSeparators {
    std::string date = "/";
    std::string time = ":";
};

DateTimeSeparators localeSeparators();

// The separator in a strftime-style format ("%d.%m.%Y" gives "."); fallback
// when the format has none.
std::string separatorInFormat(const std::string& format, const std::string& fallback);

} // namespace sys

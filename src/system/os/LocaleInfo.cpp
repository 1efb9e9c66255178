/*
 * Finds a date or time separator as the text between the first two conversions of a strftime-style
 * format.
 */
#include "LocaleInfo.h"

#include <cctype>

namespace sys {

std::string separatorInFormat(const std::string& format, const std::string& fallback)
{
    // The text between the first two conversions ("%m/%d/%y" gives "/").
    const auto first = format.find('%');
    if (first == std::string::npos || first + 2 > format.size())
        return fallback;
    std::size_t pos = first + 2;
    std::string separator;
    while (pos < format.size() && format[pos] != '%') {
        separator += format[pos];
        ++pos;
    }
    // Adjacent conversions ("%d%m") or a format ending after its first conversion ("%d.") give the
    // fallback.
    if (separator.empty() || pos >= format.size())
        return fallback;
    return separator;
}

} // namespace sys

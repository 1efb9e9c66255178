/*
 * Reads the user's date and time separators from the locale. Where a value is missing, the
 * defaults already held in DateTimeSeparators are kept.
 */
#include "os/LocaleInfo.h"

#include <windows.h>

namespace sys {

namespace {

std::string localeText(LCTYPE type, const std::string& fallback)
{
    char buffer[16] = {};
    const int n = ::GetLocaleInfoA(LOCALE_USER_DEFAULT, type, buffer, sizeof buffer);
    if (n <= 1) // the count includes the terminating NUL
        return fallback;
    // n counts the NUL, so n = 2 yields a one-character separator.
    return std::string(buffer, static_cast<std::size_t>(n - 1));
}

} // namespace

DateTimeSeparators localeSeparators()
{
    DateTimeSeparators result;
    result.date = localeText(LOCALE_SDATE, result.date);
    result.time = localeText(LOCALE_STIME, result.time);
    return result;
}

} // namespace sys

/*
 * Reads the date and time separators from the user's LC_TIME formats through a private locale
 * object; if that locale cannot be created, the defaults in DateTimeSeparators are returned.
 */
#include "os/LocaleInfo.h"

#include <clocale>
#include <langinfo.h>
#include <locale.h>

namespace sys {

DateTimeSeparators localeSeparators()
{
    DateTimeSeparators result;
    // The user's LC_TIME, without changing the process's own locale.
    locale_t locale = ::newlocale(LC_TIME_MASK, "", static_cast<locale_t>(nullptr));
    if (locale == static_cast<locale_t>(nullptr))
        return result;
    result.date = separatorInFormat(::nl_langinfo_l(D_FMT, locale), result.date);
    result.time = separatorInFormat(::nl_langinfo_l(T_FMT, locale), result.time);
    ::freelocale(locale);
    return result;
}

} // namespace sys

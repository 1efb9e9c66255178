#pragma once
// What the tests need to know about the system they run on.

namespace testsupport {

#ifdef _WIN32
// True when the Windows program runs under Wine (ntdll exports wine_get_version).
bool runningUnderWine();
#else
inline bool runningUnderWine()
{
    return false;
}
#endif

} // namespace testsupport

// Wine takes byte-range locks between processes but does not make a read fail
// over a range that another process has locked; tests that depend on such a
// read failing cannot show anything there.
#define SKIP_WHERE_READS_IGNORE_LOCKS()                                                                               \
    do {                                                                                                              \
        if (testsupport::runningUnderWine())                                                                          \
            GTEST_SKIP() << "Wine does not make a read fail over a range that another process has locked";            \
    } while (false)

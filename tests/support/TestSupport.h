#pragma once
// Shared helpers for the Qt tests.

#include <QByteArray>
#include <QTest>

namespace testsupport {

// Under CI=true a test that cannot run must fail, so a green CI means that
// everything ran; elsewhere it is skipped with the reason.
inline bool mustNotSkip()
{
    return qgetenv("CI") == "true";
}

} // namespace testsupport

#define MARLOWEN_SKIP_OR_FAIL(reason)                                                                  \
    do {                                                                                               \
        if (testsupport::mustNotSkip())                                                                \
            QFAIL(reason);                                                                             \
        QSKIP(reason);                                                                                 \
    } while (false)

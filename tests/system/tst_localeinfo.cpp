/*
 * Checks that separatorInFormat returns the character between format fields, or the given fallback
 * when there is none, and that the locale's separators are non-empty.
 */
#include "os/LocaleInfo.h"

#include <gtest/gtest.h>

TEST(LocaleInfo, SeparatorComesFromTheFormat)
{
    EXPECT_EQ(sys::separatorInFormat("%m/%d/%y", "?"), "/");
    EXPECT_EQ(sys::separatorInFormat("%d.%m.%Y", "?"), ".");
    EXPECT_EQ(sys::separatorInFormat("%H:%M:%S", "?"), ":");
    EXPECT_EQ(sys::separatorInFormat("%Y-%m-%d", "?"), "-");
    // A lone field has no separator, so the fallback comes back.
    EXPECT_EQ(sys::separatorInFormat("%x", "?"), "?");
    EXPECT_EQ(sys::separatorInFormat("", "?"), "?");
    const auto s = sys::localeSeparators();
    EXPECT_FALSE(s.date.empty());
    EXPECT_FALSE(s.time.empty());
}

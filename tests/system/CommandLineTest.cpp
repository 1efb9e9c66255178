/*
 * Checks that splitCommandLine breaks text at blanks and tabs, keeps blanks inside quotes, drops
 * the quote marks, lets an unclosed quote run to the end, and gives an empty list for empty or
 * blank input.
 */
#include "os/CommandLine.h"

#include <gtest/gtest.h>

TEST(CommandLine, SplitsAtBlanksKeepsQuotedBlanksAndDropsQuotes)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(sys::splitCommandLine(""), V{});
    EXPECT_EQ(sys::splitCommandLine("   "), V{});
    EXPECT_EQ(sys::splitCommandLine("App=kelta32  Dir=abc"), (V{"App=kelta32", "Dir=abc"}));
    EXPECT_EQ(sys::splitCommandLine("Pass=\"a b\" \"User=x y\""), (V{"Pass=a b", "User=x y"}));
    EXPECT_EQ(sys::splitCommandLine("setup.exe /s"), (V{"setup.exe", "/s"}));
    EXPECT_EQ(sys::splitCommandLine("a\"\"b \"unclosed rest"), (V{"ab", "unclosed rest"}));
    EXPECT_EQ(sys::splitCommandLine("\t=x noequals"), (V{"=x", "noequals"}));
}

/*
 * Checks that splitCommandLine turns a command line into words, and that joinCommandLine and
 * quoteArgument build one that Windows splits back into the same list.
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

// The reverse of CommandLineToArgvW: the program in quotes, an argument
// quoted only when it must be, backslashes doubled only before a quote.
TEST(CommandLine, JoinsSoThatWindowsSplitsBackTheSameList)
{
    EXPECT_EQ(sys::joinCommandLine("C:\\Up dates\\a b.EXE", {"/s"}), "\"C:\\Up dates\\a b.EXE\" /s");
    // The program is quoted even when it has no blanks.
    EXPECT_EQ(sys::joinCommandLine("x.exe", {}), "\"x.exe\"");
    EXPECT_EQ(sys::quoteArgument(""), "\"\"");
    EXPECT_EQ(sys::quoteArgument("a b"), "\"a b\"");
    // A backslash that is not before a quote stays single and needs no quotes.
    EXPECT_EQ(sys::quoteArgument("a\\b"), "a\\b");
    EXPECT_EQ(sys::quoteArgument("a\"b"), "\"a\\\"b\"");
    // One backslash before a quote becomes three backslashes and then the quote.
    EXPECT_EQ(sys::quoteArgument("a\\\"b"), "\"a\\\\\\\"b\"");
    EXPECT_EQ(sys::quoteArgument("end\\ "), "\"end\\ \"");
    // A trailing backslash is doubled so it does not escape the closing quote.
    EXPECT_EQ(sys::quoteArgument("dir\\ x\\"), "\"dir\\ x\\\\\"");
}

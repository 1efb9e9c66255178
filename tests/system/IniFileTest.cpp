/*
 * Tests the INI reader and writer, first on text in memory and then on a real file. Section and
 * key names match without regard to case, and the first matching section and key win. Blanks
 * around keys and values are ignored. A write changes only the one value, and every other byte,
 * line ends included, stays as it was.
 */
#include "os/IniFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using sys::IniFile;

namespace {

// Two sections differ only in case, and one key appears twice under different case, so the
// first-match and case rules can be told apart. Line ends are CR LF throughout.
const std::string kSample = "; comment\r\n"
                            "[Identification]\r\n"
                            "ProductName=KELTA Test\r\n"
                            "  usehttp = 1  \r\n"
                            "UseHTTP=0\r\n"
                            "\r\n"
                            "[identification]\r\n"
                            "CopyRight=second section\r\n"
                            "[Database]\r\n"
                            "Database=ops\r\n";

} // namespace

TEST(IniFile, MatchesSectionsAndKeysWithoutCaseAndFirstMatchWins)
{
    EXPECT_EQ(IniFile::findValue(kSample, "IDENTIFICATION", "productname"), "KELTA Test");
    EXPECT_EQ(IniFile::findValue(kSample, "Identification", "UseHTTP"), "1");
    EXPECT_EQ(IniFile::findValue(kSample, "Identification", "CopyRight"), "second section");
    EXPECT_EQ(IniFile::findValue(kSample, "database", "DATABASE"), "ops");
    EXPECT_FALSE(IniFile::findValue(kSample, "Identification", "Missing"));
    EXPECT_FALSE(IniFile::findValue(kSample, "Nowhere", "Database"));
    EXPECT_FALSE(IniFile::findValue("ProductName=x\r\n", "Identification", "ProductName"));
}

TEST(IniFile, BadInputGivesAbsentOrFirstMatch)
{
    // The explicit length takes in the embedded NUL and the bytes after it; the char* constructor
    // alone would stop at the NUL.
    std::string garbage("\x01\x02\xff\xfe[\x00]\n==\n=x\nnot a line\n[Identification\nKey=v", 46);
    garbage += std::string(1 << 20, 'z');
    garbage += "\n[Identification]\nKey=first\nKey=second";
    // The value runs on through the appended megabyte of 'z' up to the next line end, and as the
    // first match it wins over the later Key=first.
    EXPECT_EQ(IniFile::findValue(garbage, "Identification", "Key"), "v" + std::string(1 << 20, 'z'));
    EXPECT_EQ(IniFile::findValue("[A]\nKey=first\nKey=second", "A", "Key"), "first");
    EXPECT_EQ(IniFile::findValue("[A]\nKey=last line without end", "A", "Key"), "last line without end");
    EXPECT_EQ(IniFile::findValue("[A]\rKey=old mac", "A", "key"), "old mac");
}

TEST(IniFile, ParsesIntegersByTheProfileRules)
{
    EXPECT_EQ(IniFile::parseInteger("60"), 60);
    EXPECT_EQ(IniFile::parseInteger(" -5 "), -5);
    EXPECT_EQ(IniFile::parseInteger("0x1F"), 31);
    // A hex value past the signed 32-bit range wraps, so 0xFFFFFFFF reads as -1, while the decimal
    // 99999999999 below is refused.
    EXPECT_EQ(IniFile::parseInteger("0XFFFFFFFF"), -1);
    for (const char* bad : {"", "true", "1.5", "12abc", "0x", "0xG", "99999999999", "+", "-", "0x-1", "1 2"})
        EXPECT_FALSE(IniFile::parseInteger(bad)) << bad;
}

TEST(IniFile, WritingChangesOneValueAndKeepsEveryOtherByte)
{
    const std::string changed = IniFile::withValue(kSample, "IDENTIFICATION", "USEHTTP", "0");
    std::string expected = kSample;
    // 13 is the length of "usehttp = 1  ": the line keeps its leading blanks and key spelling, and
    // its trailing blanks go.
    expected.replace(expected.find("usehttp = 1  "), 13, "usehttp = 0");
    EXPECT_EQ(changed, expected);

    // A new key goes after the section's last entry, in the file's own line ends.
    const std::string lf = "[A]\nOne=1\n\n[B]\nTwo=2\n";
    EXPECT_EQ(IniFile::withValue(lf, "a", "New", "x"), "[A]\nOne=1\nNew=x\n\n[B]\nTwo=2\n");
    EXPECT_EQ(IniFile::withValue("[A]\r\nOne=1", "A", "New", "x"), "[A]\r\nOne=1\r\nNew=x\r\n");
    // A new section is appended; an empty file gets CR LF.
    EXPECT_EQ(IniFile::withValue("[A]\nOne=1", "Update Status", "UpdateResult", "-1"),
              "[A]\nOne=1\n[Update Status]\nUpdateResult=-1\n");
    EXPECT_EQ(IniFile::withValue("", "S", "K", "V"), "[S]\r\nK=V\r\n");
}

TEST(IniFile, ReadsAndWritesFiles)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("TARNWELD.INI");
    EXPECT_FALSE(IniFile::readValue(path, "Update Status", "UpdateResult"));
    ASSERT_TRUE(IniFile::writeValue(path, "Update Status", "UpdateResult", "-1"));
    EXPECT_EQ(dir.read("TARNWELD.INI"), "[Update Status]\r\nUpdateResult=-1\r\n");
    ASSERT_TRUE(IniFile::writeValue(path, "update status", "updateresult", "0"));
    EXPECT_EQ(IniFile::readValue(path, "Update Status", "UpdateResult"), "0");
    EXPECT_EQ(dir.read("TARNWELD.INI"), "[Update Status]\r\nUpdateResult=0\r\n");
}

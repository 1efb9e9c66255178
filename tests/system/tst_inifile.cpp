/*
 * Tests a settings-file reader and writer. IniFile looks up one value in text or in a file, parses
 * integers, and returns text with one value changed or added. IniDocument parses once and must
 * answer every lookup as findValue does. The cases fix the rules: sections and keys match without
 * case, the first match wins, keys and values are trimmed, and LF, CR LF and bare CR all end
 * lines. Writes keep every other byte and the file's own line ends, and on POSIX they replace the
 * file whole.
 */
#include "os/IniFile.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using sys::IniFile;

namespace {

// Holds a comment line, and a key given twice in one section with different case and padding. It
// also has a blank line and a second section whose name differs only in case, so lookups must
// carry on into every section that matches.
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
    // A key above any header belongs to no section, so it is not found under Identification.
    EXPECT_FALSE(IniFile::findValue("ProductName=x\r\n", "Identification", "ProductName"));
}

TEST(IniFile, BadInputGivesAbsentOrFirstMatch)
{
    // The explicit length of 46 keeps the embedded NUL and everything after it. Without it the
    // string would end after five bytes.
    std::string garbage("\x01\x02\xff\xfe[\x00]\n==\n=x\nnot a line\n[Identification\nKey=v", 46);
    garbage += std::string(1 << 20, 'z');
    garbage += "\n[Identification]\nKey=first\nKey=second";
    // The answer is the value after the unclosed "[Identification" header, running on through the
    // megabyte of z's. It is not "first" from the well-formed section later, so the first match
    // wins even here and long values are not cut short.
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
    // Hex is read as 32 bits, so 0xFFFFFFFF wraps to -1. A decimal like 99999999999 that does not
    // fit is rejected rather than wrapped.
    EXPECT_EQ(IniFile::parseInteger("0XFFFFFFFF"), -1);
    for (const char* bad : {"", "true", "1.5", "12abc", "0x", "0xG", "99999999999", "+", "-", "0x-1", "1 2"})
        EXPECT_FALSE(IniFile::parseInteger(bad)) << bad;
}

TEST(IniFile, WritingChangesOneValueAndKeepsEveryOtherByte)
{
    const std::string changed = IniFile::withValue(kSample, "IDENTIFICATION", "USEHTTP", "0");
    std::string expected = kSample;
    // The 13 characters "usehttp = 1  " become "usehttp = 0". The key keeps its stored spelling
    // and leading blanks, but the trailing blanks go. The later UseHTTP=0 line is left as it was.
    expected.replace(expected.find("usehttp = 1  "), 13, "usehttp = 0");
    EXPECT_EQ(changed, expected);

    // A new key goes after the section's last entry, in the file's own line ends.
    const std::string lf = "[A]\nOne=1\n\n[B]\nTwo=2\n";
    // The new key lands straight after One=1, above the blank line, so section B is not touched.
    EXPECT_EQ(IniFile::withValue(lf, "a", "New", "x"), "[A]\nOne=1\nNew=x\n\n[B]\nTwo=2\n");
    // When the last line has no line end, one is added in the file's own CR LF before the new key.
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
    // A file that does not exist reads as absent, and writing to it creates it.
    EXPECT_FALSE(IniFile::readValue(path, "Update Status", "UpdateResult"));
    ASSERT_TRUE(IniFile::writeValue(path, "Update Status", "UpdateResult", "-1"));
    EXPECT_EQ(dir.read("TARNWELD.INI"), "[Update Status]\r\nUpdateResult=-1\r\n");
    // A case-blind match rewrites the existing line and keeps its stored spelling. No second key
    // is added.
    ASSERT_TRUE(IniFile::writeValue(path, "update status", "updateresult", "0"));
    EXPECT_EQ(IniFile::readValue(path, "Update Status", "UpdateResult"), "0");
    EXPECT_EQ(dir.read("TARNWELD.INI"), "[Update Status]\r\nUpdateResult=0\r\n");
}

#ifndef _WIN32
#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// A write that cannot finish (the disk is full, or the writer is stopped
// half-way) leaves the old file whole and nothing else behind.
TEST(IniFile, WriteThatCannotFinishLeavesTheOldFileWhole)
{
    testsupport::TempDir dir;
    const std::string path = dir.file("TARNWELD.INI");
    const std::string original = "[Identification]\r\nProductName=KELTA\r\n[Update Status]\r\nUpdateResult=0\r\n";
    dir.write("TARNWELD.INI", original);
    // The write runs in a child so that the file-size limit and the ignored signal stay out of the
    // test process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Room for a little more than the old file, not for the new value.
        std::signal(SIGXFSZ, SIG_IGN);
        // The original file is 70 bytes, so 100 bytes fit it, but not the 4096-byte value.
        const rlimit limit{100, 100};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        const bool written = IniFile::writeValue(path, "Update Status", "UpdateError", std::string(4096, 'x'));
        ::_exit(written ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1); // the failure is reported
    EXPECT_EQ(dir.read("TARNWELD.INI"), original);
    // A single entry means a failed write leaves no temporary file behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.folder()))
        ++entries;
    EXPECT_EQ(entries, 1u);
}

// A new settings file is the owner's alone; an existing one keeps its mode
// and owner, and is replaced as a whole (a new file in its place).
TEST(IniFile, NewFilesArePrivateAndOldOnesKeepModeAndOwner)
{
    testsupport::TempDir dir;
    // With umask 022 a default file would be 0644, so 0600 shows the writer chose the mode itself.
    const mode_t mask = ::umask(022);
    const std::string path = dir.file("AIS.INI");
    ASSERT_TRUE(IniFile::writeValue(path, "Server", "RootKey", "secret"));
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    // Only root may give the file to user and group 65534, so the owner checks run only then.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    const ino_t before = info.st_ino;
    ASSERT_TRUE(IniFile::writeValue(path, "Server", "Security", "1"));
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(info.st_uid, 65534u);
        EXPECT_EQ(info.st_gid, 65534u);
    }
    // A new inode shows the file was replaced by a new one rather than written in place.
    EXPECT_NE(info.st_ino, before);
    EXPECT_EQ(dir.read("AIS.INI"), "[Server]\r\nRootKey=secret\r\nSecurity=1\r\n");
    ::umask(mask);
}
#endif

// Parsed once, a file gives every key the answer a single lookup gives.
TEST(IniFile, DocumentAnswersAsSingleLookupsDo)
{
    std::string garbage("\x01\x02\xff\xfe[\x00]\n==\n=x\nnot a line\n[Identification\nKey=v", 46);
    // These texts cover bare CR line ends, a key before any section, a header with padded name,
    // and a value holding '='. Empty section and key names are looked up too.
    const std::string texts[] = {kSample, garbage, "[A]\rKey=old mac\r[a]\rKey=second\rOther = 2 \r",
                                 "Key=before any section\n[ B ]\n Key = x = y \n[A]\n[b]\nkey=later"};
    const std::pair<const char*, const char*> lookups[] = {{"IDENTIFICATION", "productname"},
                                                           {"Identification", "UseHTTP"},
                                                           {"Identification", "CopyRight"},
                                                           {"database", "DATABASE"},
                                                           {"Identification", "Missing"},
                                                           {"Nowhere", "Key"},
                                                           {"Identification", "Key"},
                                                           {"A", "key"},
                                                           {"a", "Other"},
                                                           {"B", "Key"},
                                                           {"", "Key"},
                                                           {"", ""},
                                                           {"Identification", ""}};
    for (const std::string& text : texts) {
        const sys::IniDocument document(text);
        for (const auto& [section, key] : lookups)
            EXPECT_EQ(document.value(section, key), IniFile::findValue(text, section, key)) << section << "/" << key;
    }
    testsupport::TempDir dir;
    // A file that cannot be read gives a document with no values.
    EXPECT_FALSE(sys::IniDocument::read(dir.file("missing.ini")).value("A", "B"));
    dir.write("TARNWELD.INI", kSample);
    EXPECT_EQ(sys::IniDocument::read(dir.file("TARNWELD.INI")).value("Database", "Database"), "ops");
}

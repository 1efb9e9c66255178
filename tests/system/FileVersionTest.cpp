/*
 * Reads version resources: the helper program built with version 2.3.4.1234 yields both the
 * version string and the four fixed numbers, while a text file or a missing file yields nothing.
 */
#include "os/FileVersion.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

TEST(FileVersion, ReadsTheVersionBuiltIntoAProgram)
{
    const auto info = sys::readFileVersion(VERSION_PROBE_EXE);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileVersionString, "2.3.4.1234");
    ASSERT_TRUE(info->fixed);
    EXPECT_EQ(*info->fixed, (std::array<std::uint16_t, 4>{2, 3, 4, 1234}));
}

TEST(FileVersion, FilesWithoutVersionInformation)
{
    testsupport::TempDir dir;
    dir.write("plain.txt", "no version here");
    EXPECT_FALSE(sys::readFileVersion(dir.file("plain.txt")));
    EXPECT_FALSE(sys::readFileVersion(dir.file("missing.exe")));
}

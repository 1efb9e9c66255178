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
    EXPECT_FALSE(sys::readFileVersion(GUARD_HOLDER_EXE)); // a program built without a version
}

#ifndef _WIN32
// A copy of a program is read the same way wherever the block falls in it,
// also across the reader's chunk boundaries, and a stray marker without a
// value is passed over.
TEST(FileVersion, FindsTheBlockAnywhereInAFile)
{
    std::string marker(1, '\x7f');
    marker += "MARLOWEN-VERSIONINFO";
    marker += '\x7f';
    const std::string block = marker + "FileVersion=1.0.0.77" + std::string(1, '\0');
    testsupport::TempDir dir;
    for (std::size_t at : {std::size_t(0), (std::size_t(1) << 20) - 10, (std::size_t(1) << 20) - marker.size() - 3,
                           (std::size_t(3) << 20) + 5}) {
        std::string bytes(at, 'x');
        bytes += marker + std::string(100, 'y'); // a marker without a terminated value
        bytes += block + std::string(5000, 'z');
        dir.write("copy.bin", bytes);
        const auto info = sys::readFileVersion(dir.file("copy.bin"));
        ASSERT_TRUE(info) << at;
        EXPECT_EQ(info->fileVersionString, "1.0.0.77") << at;
    }
}
#endif

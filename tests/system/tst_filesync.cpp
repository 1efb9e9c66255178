#include "os/FileSync.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

TEST(FileSync, FlushesAnExistingFileAndReportsAMissingOne)
{
    testsupport::TempDir dir;
    dir.write("archive.zip", "contents");
    EXPECT_TRUE(sys::flushFileToDisk(dir.file("archive.zip")));
    EXPECT_FALSE(sys::flushFileToDisk(dir.file("missing.zip")));
    EXPECT_FALSE(sys::flushFileToDisk(dir.file("no-such-folder/archive.zip")));
}

// A copy published from a file arrives whole at every size around the size
// of the pieces it is streamed in, replacing what had the name.
TEST(FileSync, PublishedCopyArrivesWholeAtEverySize)
{
    testsupport::TempDir dir;
    for (const std::size_t size : {std::size_t(0), std::size_t(1), std::size_t(65535), std::size_t(65536),
                                   std::size_t(65537), std::size_t(300001)}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
        dir.write("source.zip", bytes);
        dir.write("target.zip", "an older copy");
        ASSERT_TRUE(sys::publishFileCopy(dir.file("target.zip"), dir.file("source.zip"))) << size;
        EXPECT_EQ(dir.read("target.zip"), bytes) << size;
    }
    EXPECT_FALSE(sys::publishFileCopy(dir.file("target.zip"), dir.file("missing.zip")));
    EXPECT_EQ(dir.read("target.zip").size(), 300001u); // a failed copy leaves the old file
}

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

// In a folder others may write: a link planted under the name is replaced,
// never followed; the copy is readable by all; a source that is a link is
// not read.
TEST(FileSync, PublishedCopyReplacesALinkAndReadsNoLink)
{
    testsupport::TempDir dir;
    dir.write("source.zip", "archive");
    dir.write("victim", "untouched");
    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("target.zip").c_str()), 0);
    ASSERT_TRUE(sys::publishFileCopy(dir.file("target.zip"), dir.file("source.zip")));
    EXPECT_EQ(dir.read("victim"), "untouched");
    struct stat info {};
    ASSERT_EQ(::lstat(dir.file("target.zip").c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    EXPECT_EQ(dir.read("target.zip"), "archive");

    ASSERT_EQ(::symlink(dir.file("victim").c_str(), dir.file("linked.zip").c_str()), 0);
    EXPECT_FALSE(sys::publishFileCopy(dir.file("other.zip"), dir.file("linked.zip")));
    EXPECT_NE(::access(dir.file("other.zip").c_str(), F_OK), 0);
}
#endif

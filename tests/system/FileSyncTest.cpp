/*
 * Checks that flushFileToDisk succeeds for an existing file and returns false for a missing file
 * or for one in a missing folder.
 */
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

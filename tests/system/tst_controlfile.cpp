// The control file's locks and reads between real processes: the other
// process is a marlowen-ktuser holding one byte.

#include "os/ControlFile.h"
#include "support/ChildProcess.h"
#include "support/Platform.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

using testsupport::ChildProcess;
using testsupport::TempDir;

namespace {

class ControlFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir.write("KTUSER.CTL", std::string(200, 'K'));
        ASSERT_TRUE(file.open(dir.file("KTUSER.CTL")));
    }

    void holdByte(ChildProcess& other, const std::string& offset)
    {
        ASSERT_TRUE(other.start(MARLOWEN_KTUSER_EXE, {dir.file("KTUSER.CTL"), "byte", offset}));
        ASSERT_EQ(other.readLine(), "held");
    }

    TempDir dir;
    sys::ControlFile file;
};

} // namespace

TEST_F(ControlFileTest, LocksConflictBetweenProcessesAndEndWithTheHolder)
{
    ChildProcess other;
    holdByte(other, "30");
    EXPECT_FALSE(file.lockByte(30));
    EXPECT_TRUE(file.lockByte(31));
    other.writeLine("stop");
    EXPECT_EQ(other.wait(), 0);
    EXPECT_TRUE(file.lockByte(30));

    // Our own locks: taken once, given back, and another process sees them.
    ChildProcess refused;
    ASSERT_TRUE(refused.start(MARLOWEN_KTUSER_EXE, {dir.file("KTUSER.CTL"), "byte", "31"}));
    EXPECT_EQ(refused.readLine(), "failed: byte 31");
    EXPECT_EQ(refused.wait(), 1);
    EXPECT_TRUE(file.unlockByte(31));
}

TEST_F(ControlFileTest, ReadsAtAnOffsetAndStopAtTheEnd)
{
    ASSERT_TRUE(file.lockByte(5)); // our own lock never hinders our reads
    char buffer[300] = {};
    EXPECT_EQ(file.readAt(0, 200, buffer), 200);
    EXPECT_EQ(file.readAt(190, 20, buffer), 10);
    EXPECT_EQ(file.readAt(200, 1, buffer), 0);
    EXPECT_EQ(std::string(buffer, 10), std::string(10, 'K'));
    file.close();
    EXPECT_FALSE(file.isOpen());
    EXPECT_EQ(file.readAt(0, 1, buffer), -1);
    EXPECT_FALSE(file.lockByte(0));
}

TEST_F(ControlFileTest, ReadOverAnotherProcesssLockFails)
{
    ChildProcess other;
    holdByte(other, "119");
    char buffer[200] = {};
    if (testsupport::runningUnderWine()) {
        // The reason for the skips under Wine, shown: the read goes through.
        EXPECT_EQ(file.readAt(0, 200, buffer), 200);
        SKIP_WHERE_READS_IGNORE_LOCKS();
    }
    EXPECT_EQ(file.readAt(0, 200, buffer), -1);
    EXPECT_EQ(file.readAt(119, 1, buffer), -1);
    EXPECT_EQ(file.readAt(0, 119, buffer), 119); // the bytes before it are free
    EXPECT_EQ(file.readAt(120, 80, buffer), 80);
    other.writeLine("stop");
    EXPECT_EQ(other.wait(), 0);
    EXPECT_EQ(file.readAt(0, 200, buffer), 200);
}

TEST(ControlFile, MissingFileDoesNotOpen)
{
    TempDir dir;
    sys::ControlFile file;
    EXPECT_FALSE(file.open(dir.file("KTUSER.CTL")));
    EXPECT_FALSE(file.isOpen());
}

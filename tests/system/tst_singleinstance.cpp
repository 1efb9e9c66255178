/*
 * Checks sys::NamedMutex across processes, using a helper program that holds a given name. The
 * helper prints held while it owns the name, or prints taken and exits with 1 when another process
 * holds it, and exits with 0 on stop. A random name keeps separate runs from meeting.
 */
#include "os/SingleInstance.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <random>

using testsupport::ChildProcess;

namespace {

std::string uniqueName()
{
    std::random_device random;
    return "MarlowenTest" + std::to_string(random());
}

} // namespace

TEST(SingleInstance, SecondHolderIsRefusedAcrossProcesses)
{
    const std::string name = uniqueName();
    ChildProcess first;
    ASSERT_TRUE(first.start(GUARD_HOLDER_EXE, {name}));
    ASSERT_EQ(first.readLine(), "held");

    sys::NamedMutex mine;
    EXPECT_FALSE(mine.create(name));
    ChildProcess second;
    ASSERT_TRUE(second.start(GUARD_HOLDER_EXE, {name}));
    EXPECT_EQ(second.readLine(), "taken");
    EXPECT_EQ(second.wait(), 1);

    first.writeLine("stop");
    EXPECT_EQ(first.wait(), 0);
    EXPECT_TRUE(mine.create(name));
}

TEST(SingleInstance, KilledHolderNeverLocksOthersOut)
{
    const std::string name = uniqueName();
    ChildProcess first;
    ASSERT_TRUE(first.start(GUARD_HOLDER_EXE, {name}));
    ASSERT_EQ(first.readLine(), "held");
    // Killed without releasing, the holder still frees the name for the next create.
    first.kill();
    first.wait();

    sys::NamedMutex mine;
    EXPECT_TRUE(mine.create(name));
    mine.release();
    EXPECT_TRUE(mine.create(name));
}

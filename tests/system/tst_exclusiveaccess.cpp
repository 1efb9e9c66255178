// Exclusive access between real processes: the participants are separate
// marlowen-ktuser processes holding locks in the same KTUSER.CTL.

#include "ExclusiveAccess.h"
#include "os/Timing.h"
#include "support/ChildProcess.h"
#include "support/Platform.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

using sys::ExclusiveAccess;
using testsupport::ChildProcess;
using testsupport::TempDir;

namespace {

std::string expectedContent()
{
    std::string s;
    for (int i = 0; i < 200; ++i)
        s += static_cast<char>('A' + i % 26);
    return s;
}

class ExclusiveAccessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved_ = sys::waits();
        sys::waits().exclusiveRetryMs = 5;
        sys::waits().guardRetryMs = 2;
    }
    void TearDown() override { sys::waits() = saved_; }

    // Starts a participant holding the given locks; fails the test unless it holds them.
    void hold(ChildProcess& participant, std::vector<std::string> actions)
    {
        actions.insert(actions.begin(), dir.file("KTUSER.CTL"));
        ASSERT_TRUE(participant.start(MARLOWEN_KTUSER_EXE, actions));
        ASSERT_EQ(participant.readLine(), "held");
    }

    void createControlFile()
    {
        ExclusiveAccess creator(dir.folder(), false);
        ASSERT_TRUE(creator.CreateUserControlFile());
    }

    TempDir dir;
    sys::Waits saved_;
};

} // namespace

TEST_F(ExclusiveAccessTest, MissingControlFileIsCreatedAndUsed)
{
    ExclusiveAccess access(dir.folder(), false);
    ASSERT_TRUE(access.ObtainExclusiveAccess());
    EXPECT_EQ(dir.read("KTUSER.CTL"), expectedContent());
    EXPECT_EQ(dir.read("KTUSER.CTL").back(), 'R');
    EXPECT_EQ(access.userSlot(), 1);
    EXPECT_TRUE(access.holdsExclusive());

    // Held for real: another participant can take neither the slot nor the exclusive byte.
    ChildProcess other;
    ASSERT_TRUE(other.start(MARLOWEN_KTUSER_EXE, {dir.file("KTUSER.CTL"), "exclusive"}));
    EXPECT_EQ(other.readLine(), "failed: byte 1");
    EXPECT_EQ(other.wait(), 1);

    access.ReleaseExclusiveAccess();
    EXPECT_FALSE(access.isOpen());
    ChildProcess after;
    hold(after, {"exclusive", "slot", "1"});
}

TEST_F(ExclusiveAccessTest, ExclusiveByteHeldElsewhereRefusesRegistration)
{
    SKIP_WHERE_READS_IGNORE_LOCKS(); // registration reads the exclusive byte
    createControlFile();
    ChildProcess holder;
    hold(holder, {"exclusive"});
    ExclusiveAccess access(dir.folder(), false);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(access.RegisterUser());
    EXPECT_FALSE(access.ObtainExclusiveAccess());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)); // no retries
    EXPECT_EQ(access.failureReason(), ""); // another's lock: the usual words say it all
}

TEST_F(ExclusiveAccessTest, AllSlotsHeldElsewhereFailsAtOnce)
{
    createControlFile();
    ChildProcess holder;
    hold(holder, {"slots", "1-99"});
    ExclusiveAccess access(dir.folder(), false);
    EXPECT_FALSE(access.ObtainExclusiveAccess());
    EXPECT_EQ(access.userSlot(), 0);
    EXPECT_EQ(access.failureReason(), "");
    // Slot 100 is not one of ours: 99 slots only.
    ChildProcess beyond;
    hold(beyond, {"byte", "120"});
}

TEST_F(ExclusiveAccessTest, GuardByteHeldForGoodStopsRegistration)
{
    // No test-and-lock can run without the guard byte.
    createControlFile();
    ChildProcess holder;
    hold(holder, {"byte", "0"});
    ExclusiveAccess access(dir.folder(), false);
    EXPECT_FALSE(access.RegisterUser());
}

TEST_F(ExclusiveAccessTest, LocksInOddPlacesStopTheExclusiveTest)
{
    SKIP_WHERE_READS_IGNORE_LOCKS(); // the exclusive test reads the whole file
    for (const char* offset : {"2", "119", "199"}) {
        createControlFile();
        ChildProcess holder;
        hold(holder, {"byte", offset});
        ExclusiveAccess access(dir.folder(), false);
        EXPECT_TRUE(access.RegisterUser()) << offset;
        EXPECT_LT(access.AcquireExclusiveLock(), 0) << offset;
    }
}

TEST_F(ExclusiveAccessTest, BypassTakesNoLockButStillNeedsTheFile)
{
    createControlFile();
    ChildProcess holder;
    hold(holder, {"slots", "1-99", "exclusive"});
    ExclusiveAccess access(dir.folder(), true);
    ASSERT_TRUE(access.ObtainExclusiveAccess());
    EXPECT_EQ(access.userSlot(), 0);
    EXPECT_TRUE(access.isOpen());
    access.ReleaseExclusiveAccess();

    TempDir fresh;
    ExclusiveAccess creates(fresh.folder(), true);
    EXPECT_TRUE(creates.ObtainExclusiveAccess());
    EXPECT_EQ(fresh.read("KTUSER.CTL"), expectedContent());

    ExclusiveAccess nowhere(fresh.file("missing-folder") + "/", true);
    EXPECT_FALSE(nowhere.ObtainExclusiveAccess());
    EXPECT_EQ(nowhere.failureReason().rfind(
                  "Unable to create the user control file [" + nowhere.controlFilePath() + "]: ", 0),
              0u)
        << nowhere.failureReason();
}

TEST_F(ExclusiveAccessTest, ShortControlFileNeverGrantsExclusiveAccess)
{
    dir.write("KTUSER.CTL", std::string(199, 'A'));
    ExclusiveAccess access(dir.folder(), false);
    EXPECT_FALSE(access.ObtainExclusiveAccess());
    EXPECT_FALSE(access.isOpen());
    const std::string shortFile = "The user control file [" + access.controlFilePath() + "] is shorter than 200 bytes";
    EXPECT_EQ(access.failureReason(), shortFile);

    dir.write("KTUSER.CTL", "A");
    ExclusiveAccess tiny(dir.folder(), false);
    EXPECT_FALSE(tiny.RegisterUser()); // no byte at offset 1

    dir.write("KTUSER.CTL", "");
    ExclusiveAccess empty(dir.folder(), false);
    EXPECT_FALSE(empty.ObtainExclusiveAccess());
    EXPECT_EQ(empty.failureReason(), shortFile);
}

TEST_F(ExclusiveAccessTest, UnopenableControlFileFails)
{
    std::filesystem::create_directory(dir.file("KTUSER.CTL"));
    ExclusiveAccess access(dir.folder(), false);
    EXPECT_FALSE(access.ObtainExclusiveAccess());
    EXPECT_EQ(
        access.failureReason().rfind("Unable to open the user control file [" + access.controlFilePath() + "]: ", 0),
        0u)
        << access.failureReason();
    ExclusiveAccess bypass(dir.folder(), true);
    EXPECT_FALSE(bypass.ObtainExclusiveAccess());
}

TEST_F(ExclusiveAccessTest, ReleaseWithoutHoldingDoesNothing)
{
    ExclusiveAccess access(dir.folder(), false);
    access.ReleaseExclusiveAccess();
    access.ReleaseExclusiveAccess();
    EXPECT_FALSE(access.isOpen());
    EXPECT_FALSE(std::filesystem::exists(dir.file("KTUSER.CTL")));
}

TEST_F(ExclusiveAccessTest, KilledParticipantLeavesNoLock)
{
    createControlFile();
    {
        ChildProcess holder;
        hold(holder, {"slots", "1-99", "exclusive"});
        holder.kill();
        holder.wait();
    }
    ExclusiveAccess access(dir.folder(), false);
    EXPECT_TRUE(access.ObtainExclusiveAccess());
    EXPECT_EQ(access.userSlot(), 1);
}

// At real speed: 21 tries one second apart.
TEST_F(ExclusiveAccessTest, RealTiming_SlotHeldElsewhereFailsAfter21Tries)
{
    SKIP_WHERE_READS_IGNORE_LOCKS(); // the exclusive test reads over the other's slot
    sys::waits() = sys::Waits{};
    createControlFile();
    ChildProcess holder;
    hold(holder, {"slot", "1"});

    ExclusiveAccess access(dir.folder(), false);
    ASSERT_TRUE(access.RegisterUser());
    EXPECT_EQ(access.userSlot(), 2);
    access.UnregisterUser();

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(access.ObtainExclusiveAccess());
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(19900));
    EXPECT_LT(elapsed, std::chrono::seconds(25));
    EXPECT_FALSE(access.isOpen());

    // Our slot 2 was given back: another participant can take it.
    ChildProcess next;
    hold(next, {"slot", "2"});
}

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

// KTUSER.CTL's path comes from the host's settings: a link there is never
// followed, neither to create the file nor to open it.
TEST_F(ExclusiveAccessTest, ControlFileLinkIsNeverFollowed)
{
    const std::string control = dir.file("KTUSER.CTL");
    ASSERT_EQ(::symlink(dir.file("created-by-root").c_str(), control.c_str()), 0);
    ExclusiveAccess dangling(dir.folder(), false);
    EXPECT_FALSE(dangling.ObtainExclusiveAccess());
    struct stat info {};
    EXPECT_NE(::lstat(dir.file("created-by-root").c_str(), &info), 0);

    ASSERT_EQ(::unlink(control.c_str()), 0);
    dir.write("elsewhere", expectedContent());
    ASSERT_EQ(::symlink(dir.file("elsewhere").c_str(), control.c_str()), 0);
    ExclusiveAccess linked(dir.folder(), true);
    EXPECT_FALSE(linked.ObtainExclusiveAccess());
    EXPECT_FALSE(linked.isOpen());
}

// Elevated, the missing file is created with the desktop user's rights, so it
// can appear only where that user could create it, and stays writable for
// the host's other users.
TEST_F(ExclusiveAccessTest, ElevatedCreatesTheControlFileAsTheDesktopUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    const char* saved = ::getenv("SUDO_UID");
    const std::string savedValue = saved ? saved : "";
    ::setenv("SUDO_UID", "65534", 1);
    const mode_t mask = ::umask(022);

    ::chmod(dir.folder().c_str(), 0755); // root's folder: not the user's to create in
    ExclusiveAccess refused(dir.folder(), false);
    EXPECT_FALSE(refused.ObtainExclusiveAccess());
    // The reason is the folder's, not another user's lock.
    EXPECT_EQ(refused.failureReason(),
              "Unable to create the user control file [" + refused.controlFilePath() + "]: Permission denied");
    struct stat info {};
    EXPECT_NE(::lstat(dir.file("KTUSER.CTL").c_str(), &info), 0);

    ::chmod(dir.folder().c_str(), 01777);
    {
        ExclusiveAccess access(dir.folder(), false);
        EXPECT_TRUE(access.ObtainExclusiveAccess());
    }
    ASSERT_EQ(::lstat(dir.file("KTUSER.CTL").c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_mode & 07777, 0666u);
    EXPECT_EQ(dir.read("KTUSER.CTL").substr(0, 199), expectedContent().substr(0, 199));

    ::umask(mask);
    if (saved)
        ::setenv("SUDO_UID", savedValue.c_str(), 1);
    else
        ::unsetenv("SUDO_UID");
}
#endif

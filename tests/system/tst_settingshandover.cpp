// Lending TARNWELD.INI to an installer and taking it back (POSIX, as root):
// what a user wrote into a file left with it, and a loan whose take-back
// failed.

#include "os/SettingsHandOver.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

using testsupport::TempDir;

namespace {

constexpr uid_t Nobody = 65534;

bool mustRunAsRoot()
{
    const char* ci = std::getenv("CI");
    return ci && std::string(ci) == "true";
}

sys::SettingsLoan loanOf(const std::string& path)
{
    sys::SettingsLoan loan;
    loan.path = path;
    loan.resultSection = "Update Status";
    loan.resultKeys = {"UpdateResult", "UpdateError"};
    loan.secretSection = "Database";
    loan.secretKeys = {"DatabasePassword"};
    return loan;
}

struct stat statOf(const std::string& path)
{
    struct stat info {};
    ::lstat(path.c_str(), &info);
    return info;
}

} // namespace

#define REQUIRE_ROOT()                                                                                                 \
    do {                                                                                                               \
        if (::geteuid() != 0) {                                                                                        \
            if (mustRunAsRoot())                                                                                       \
                FAIL() << "needs root";                                                                                \
            GTEST_SKIP() << "needs root";                                                                              \
        }                                                                                                              \
    } while (false)

// A file found with another user and no record of a loan: nothing that user
// wrote counts but the installer's result; every other key is named, and the
// file as found is set aside, root's alone.
TEST(SettingsHandOver, FileLeftWithAUserKeepsTheResultAlone)
{
    REQUIRE_ROOT();
    TempDir dir;
    const std::string found = "[Identification]\r\nDisableVistaOrHigherCheck=1\r\n; a comment\r\n"
                              "[Update Status]\r\nUpdateResult=3\r\nUpdateError=Disk full\r\nExtra=1\r\n"
                              "[database]\r\nDatabaseServer=evil.example\r\ndisablevistaorhighercheck=1\r\n";
    dir.write("TARNWELD.INI", found);
    const std::string path = dir.file("TARNWELD.INI");
    ASSERT_EQ(::chown(path.c_str(), Nobody, Nobody), 0);
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);

    std::vector<std::string> ignored;
    EXPECT_EQ(sys::takeBackSettings(loanOf(path), &ignored), sys::TakeBack::Unrecorded);
    EXPECT_EQ(ignored, (std::vector<std::string>{"[Identification] DisableVistaOrHigherCheck", "[Update Status] Extra",
                                                 "[database] DatabaseServer", "[database] disablevistaorhighercheck"}));
    const std::string now = dir.read("TARNWELD.INI");
    EXPECT_NE(now.find("UpdateResult=3"), std::string::npos) << now;
    EXPECT_NE(now.find("UpdateError=Disk full"), std::string::npos) << now;
    EXPECT_EQ(now.find("Disable"), std::string::npos) << now;
    EXPECT_EQ(now.find("evil"), std::string::npos) << now;
    EXPECT_EQ(now.find("Extra"), std::string::npos) << now;
    EXPECT_EQ(statOf(path).st_uid, uid_t(0));
    EXPECT_EQ(statOf(path).st_mode & 07777, mode_t(0644));
    const std::string aside = sys::settingsSetAside(path);
    EXPECT_EQ(aside, dir.file(".TARNWELD.INI.untrusted"));
    EXPECT_EQ(dir.read(".TARNWELD.INI.untrusted"), found);
    EXPECT_EQ(statOf(aside).st_uid, uid_t(0));
    EXPECT_EQ(statOf(aside).st_mode & 07777, mode_t(0600));

    // Root's now: the next start leaves it as it is.
    EXPECT_EQ(sys::takeBackSettings(loanOf(path)), sys::TakeBack::Nothing);
}

// A loan whose take-back failed leaves the user's file in place and root's
// copy in the record: a further loan is refused and the copy stays as it
// was; the take-back, once it can write, restores root's settings with the
// result alone.
TEST(SettingsHandOver, OpenLoanIsNeverLentAgain)
{
    REQUIRE_ROOT();
    TempDir dir;
    const std::string path = dir.file("TARNWELD.INI");
    const std::string settings = "[Identification]\r\nSubmitterNameUB92=Clinic One\r\n[Database]\r\n"
                                 "DatabasePassword=pw\r\n[Update Status]\r\nUpdateResult=-1\r\n";
    dir.write("TARNWELD.INI", settings);
    ASSERT_TRUE(sys::lendSettings(loanOf(path), Nobody));
    EXPECT_TRUE(sys::settingsLoanOpen(path));
    EXPECT_EQ(sys::settingsLoanRecord(path), dir.file(".TARNWELD.INI.kept"));
    EXPECT_EQ(dir.read(".TARNWELD.INI.kept"), settings);

    // What the user leaves in the lent file; the take-back is taken as failed.
    const std::string userWrote = "[Identification]\r\nDisableVistaOrHigherCheck=1\r\n[Update Status]\r\n"
                                  "UpdateResult=2\r\n";
    dir.write("TARNWELD.INI", userWrote);
    errno = 0;
    EXPECT_FALSE(sys::lendSettings(loanOf(path), Nobody));
    EXPECT_EQ(errno, EBUSY);
    EXPECT_EQ(dir.read(".TARNWELD.INI.kept"), settings);
    EXPECT_EQ(dir.read("TARNWELD.INI"), userWrote);

    EXPECT_EQ(sys::takeBackSettings(loanOf(path)), sys::TakeBack::Restored);
    EXPECT_FALSE(sys::settingsLoanOpen(path));
    const std::string back = dir.read("TARNWELD.INI");
    EXPECT_NE(back.find("SubmitterNameUB92=Clinic One"), std::string::npos) << back;
    EXPECT_NE(back.find("DatabasePassword=pw"), std::string::npos) << back;
    EXPECT_NE(back.find("UpdateResult=2"), std::string::npos) << back;
    EXPECT_EQ(back.find("Disable"), std::string::npos) << back;
    EXPECT_EQ(statOf(path).st_uid, uid_t(0));
}

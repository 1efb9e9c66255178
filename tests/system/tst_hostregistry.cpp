#include "os/HostRegistry.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#ifndef _WIN32
// The current user's host key lives under $XDG_CONFIG_HOME; the desktop
// user is whoever SUDO_UID or PKEXEC_UID names.
TEST(HostRegistry, ReadsTheCurrentUsersKeyFromTheConfigurationFolder)
{
    testsupport::TempDir dir;
    ::setenv("XDG_CONFIG_HOME", dir.folder().c_str(), 1);
    ::unsetenv("SUDO_UID");
    ::unsetenv("PKEXEC_UID");
    EXPECT_EQ(sys::userConfigFolder(), dir.folder());

    EXPECT_FALSE(sys::readHostGeneralKey(false, {"DataDirectory"}).opened);

    std::filesystem::create_directories(dir.file("Brackwater"));
    dir.write("Brackwater/Kelta32.ini", "[general]\r\nDataDirectory=/srv/kelta/Data\r\nOther=1\r\n");
    const auto key = sys::readHostGeneralKey(false, {"DataDirectory", "InstallDirectory"});
    EXPECT_TRUE(key.opened);
    EXPECT_EQ(key.values.size(), 1u);
    EXPECT_EQ(key.values.at("DataDirectory"), "/srv/kelta/Data");

    // No desktop user: the desktop user's key cannot be found.
    EXPECT_FALSE(sys::readHostGeneralKey(true, {"DataDirectory"}).opened);
    ::setenv("SUDO_UID", "not-a-number", 1);
    EXPECT_FALSE(sys::readHostGeneralKey(true, {"DataDirectory"}).opened);
    ::unsetenv("SUDO_UID");
    ::unsetenv("XDG_CONFIG_HOME");
}
#endif

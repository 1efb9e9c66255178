// The desktop's opener, started for a user who sees the program's windows.

#include "os/Shell.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

// Sets an environment variable for one test and puts back what was there.
class ScopedVariable {
public:
    // The old value is copied before setenv runs, since the pointer getenv returned need not stay
    // valid once the variable changes.
    ScopedVariable(const char* name, const std::string& value) : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        // Kept apart from old_ so that a variable that was unset is unset again, not left set to
        // an empty string.
        had_ = std::getenv(name) != nullptr;
        ::setenv(name, value.c_str(), 1);
    }
    ~ScopedVariable()
    {
        if (had_)
            ::setenv(name_, old_.c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

} // namespace

// Elevated, the opener runs as the desktop user with what a viewer needs to
// reach that user's display and session, and nothing of root's loader
// settings; it is found on the program's own PATH.
TEST(Shell, ElevatedOpensDocumentsAsTheDesktopUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // The folder is opened to all for reading and out to all for writing, so an opener running as
    // another user can reach its script and leave its report; mkdir's mode is cut by the umask,
    // hence the chmod after it.
    testsupport::TempDir dir;
    ::chmod(dir.folder().c_str(), 0755);
    ::mkdir(dir.file("bin").c_str(), 0755);
    ::mkdir(dir.file("out").c_str(), 0777);
    ::chmod(dir.file("out").c_str(), 0777);
    // The fake opener writes what it sees to a temporary file and then renames it, so the polling
    // below reads either nothing or the whole report; ${LD_LIBRARY_PATH-none} prints none only
    // when the variable is unset, not when it is set but empty.
    dir.write("bin/xdg-open",
              "#!/bin/sh\n"
              "{ echo \"uid=$(id -u)\"; echo \"doc=$1\"; echo \"HOME=$HOME\"; echo \"DISPLAY=$DISPLAY\"\n"
              "  echo \"WAYLAND_DISPLAY=$WAYLAND_DISPLAY\"; echo \"XAUTHORITY=$XAUTHORITY\"\n"
              "  echo \"XDG_RUNTIME_DIR=$XDG_RUNTIME_DIR\"; echo \"DBUS=$DBUS_SESSION_BUS_ADDRESS\"\n"
              "  echo \"LD=${LD_LIBRARY_PATH-none}\"; } > \"" +
                  dir.file("out/seen.tmp") +
                  "\"\n"
                  "mv \"" +
                  dir.file("out/seen.tmp") + "\" \"" + dir.file("out/seen.txt") + "\"\n");
    ::chmod(dir.file("bin/xdg-open").c_str(), 0755);

    const char* path = std::getenv("PATH");
    ScopedVariable searchPath("PATH", dir.file("bin") + ":" + (path ? path : "/usr/bin:/bin"));
    // SUDO_UID names the user the opener is expected to run as; the check below looks for
    // uid=65534.
    ScopedVariable sudo("SUDO_UID", "65534");
    ScopedVariable display("DISPLAY", ":42");
    ScopedVariable wayland("WAYLAND_DISPLAY", "wayland-7");
    ScopedVariable xauthority("XAUTHORITY", "/run/user/65534/xauth");
    ScopedVariable runtime("XDG_RUNTIME_DIR", "/run/user/65534");
    ScopedVariable bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/65534/bus");
    ScopedVariable loader("LD_LIBRARY_PATH", "/root/private-libs");

    const std::string document = dir.file("TARNWELD.LOG");
    dir.write("TARNWELD.LOG", "log\n");
    ASSERT_TRUE(sys::openDocument(document, dir.folder()));
    std::string seen;
    // Polls up to 100 times at 50 ms, about five seconds, because the report may appear only after
    // openDocument has returned.
    for (int i = 0; i < 100 && seen.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        seen = dir.read("out/seen.txt");
    }
    EXPECT_NE(seen.find("uid=65534\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("doc=" + document + "\n"), std::string::npos) << seen;
    // HOME must not stay root's; the test does not check what it becomes.
    EXPECT_EQ(seen.find("HOME=/root\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("DISPLAY=:42\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("WAYLAND_DISPLAY=wayland-7\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("XAUTHORITY=/run/user/65534/xauth\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("XDG_RUNTIME_DIR=/run/user/65534\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("DBUS=unix:path=/run/user/65534/bus\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("LD=none\n"), std::string::npos) << seen;
}

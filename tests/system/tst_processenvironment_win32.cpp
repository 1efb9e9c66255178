// Process facts on Windows: the command line as the host passes it, the
// development environment's window, the system version, short path names,
// the current folder and volume information.

#include "os/ProcessEnvironment.h"
#include "os/VolumeInfo.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <windows.h>

using testsupport::ChildProcess;

namespace {

std::vector<std::string> argumentsOf(const std::vector<std::string>& args)
{
    ChildProcess child;
    if (!child.start(PRINT_ARGUMENTS_EXE, args))
        return {"(not started)"};
    std::vector<std::string> lines;
    for (std::string line = child.readLine(); line != "end" && !line.empty(); line = child.readLine())
        lines.push_back(line);
    child.wait();
    return lines;
}

} // namespace

TEST(ProcessEnvironmentWin32, ArgumentsComeFromTheRawCommandLineWithoutTheProgram)
{
    using V = std::vector<std::string>;
    EXPECT_EQ(argumentsOf({}), V{});
    EXPECT_EQ(argumentsOf({"App=kelta32", "Dir=abc"}), (V{"[App=kelta32]", "[Dir=abc]"}));
    // Quoted on the way in; the quotes are dropped and the blanks kept.
    EXPECT_EQ(argumentsOf({"Pass=a b", "Ftp=host"}), (V{"[Pass=a b]", "[Ftp=host]"}));
}

TEST(ProcessEnvironmentWin32, DevelopmentEnvironmentIsItsWindow)
{
    if (::FindWindowA("TAppBuilder", nullptr) != nullptr)
        GTEST_SKIP() << "the development environment runs on this machine";
    EXPECT_FALSE(sys::developmentEnvironmentRunning());
    ChildProcess builder;
    ASSERT_TRUE(builder.start(WINDOW_OWNER_EXE, {"TAppBuilder"}));
    ASSERT_EQ(builder.readLine(), "ready");
    EXPECT_TRUE(sys::developmentEnvironmentRunning());
    builder.writeLine("stop");
    EXPECT_EQ(builder.wait(), 0);
    EXPECT_FALSE(sys::developmentEnvironmentRunning());
}

TEST(ProcessEnvironmentWin32, VistaOrHigherFollowsTheSystemVersion)
{
    // Every system these tests run on (Windows 7 and later, Wine) is of the
    // NT family with a major version above 5.
    EXPECT_TRUE(sys::isVistaOrHigher());
}

TEST(ProcessEnvironmentWin32, ShortPathNames)
{
    testsupport::TempDir dir;
    dir.write("a long file name.text", "content");
    const std::string longPath = dir.file("a long file name.text");
    const std::string shortPath = sys::shortPathName(longPath);
    EXPECT_NE(shortPath, longPath);
    EXPECT_EQ(shortPath.find(' '), std::string::npos) << shortPath;
    const auto slash = shortPath.find_last_of('\\');
    ASSERT_NE(slash, std::string::npos);
    EXPECT_LE(shortPath.size() - slash - 1, 12u) << shortPath; // 8.3
    EXPECT_EQ(dir.read(shortPath.substr(slash + 1)), "content");

    // No such file: the path comes back as it was.
    EXPECT_EQ(sys::shortPathName(dir.file("missing file.txt")), dir.file("missing file.txt"));
}

TEST(ProcessEnvironmentWin32, CurrentFolderProgramAndEnvironment)
{
    testsupport::TempDir dir;
    const std::string before = sys::currentDirectory();
    ASSERT_TRUE(sys::setCurrentDirectory(dir.folder()));
    char buffer[MAX_PATH + 1] = {};
    ASSERT_GT(::GetFullPathNameA(".", sizeof buffer, buffer, nullptr), 0u);
    EXPECT_EQ(sys::currentDirectory(), buffer);
    EXPECT_FALSE(sys::setCurrentDirectory(dir.file("missing")));
    ASSERT_TRUE(sys::setCurrentDirectory(before));

    const std::string program = sys::executablePath();
    ASSERT_GT(program.size(), 19u);
    EXPECT_EQ(program.substr(program.size() - 19), "\\platform_tests.exe");
    EXPECT_EQ(sys::nativeSeparator(), '\\');

    ::SetEnvironmentVariableA("MARLOWEN_TEST_VALUE", "a value");
    EXPECT_EQ(sys::environmentValue("MARLOWEN_TEST_VALUE"), "a value");
    ::SetEnvironmentVariableA("MARLOWEN_TEST_VALUE", nullptr);
    EXPECT_EQ(sys::environmentValue("MARLOWEN_TEST_VALUE"), "");
}

TEST(VolumeInfoWin32, DriveRootOrNothing)
{
    sys::VolumeInfo info;
    ASSERT_TRUE(sys::getVolumeInfo("C", info));
    EXPECT_FALSE(info.fileSystemName.empty());

    // A drive letter that no volume has.
    const DWORD drives = ::GetLogicalDrives();
    char unused = 0;
    for (char letter = 'Z'; letter >= 'D' && unused == 0; --letter) {
        if ((drives & (1u << (letter - 'A'))) == 0)
            unused = letter;
    }
    ASSERT_NE(unused, 0);
    info.volumeName = "stale";
    info.serialNumber = 42;
    EXPECT_FALSE(sys::getVolumeInfo(std::string(1, unused), info));
    EXPECT_EQ(info.volumeName, "");
    EXPECT_EQ(info.fileSystemName, "");
    EXPECT_EQ(info.serialNumber, 0u);
}

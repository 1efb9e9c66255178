// Starting an installer on Windows: the program's path is the application
// name, and the command line gives the started program back exactly the
// arguments it was given; a command line that does not fit is refused whole.

#include "os/ProcessLauncher.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>

namespace {

std::vector<std::string> recordedStart(const std::string& program, const std::vector<std::string>& arguments,
                                       const std::string& out, sys::LaunchFailure& failure, bool& started)
{
    ::SetEnvironmentVariableA("MARLOWEN_ARGV_OUT", out.c_str());
    std::filesystem::remove(out);
    sys::LaunchRequest request;
    request.program = program;
    request.arguments = arguments;
    request.showState = SW_HIDE;
    started = sys::runAndWait(request, {}, failure);
    std::ifstream in(out, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), {});
    std::vector<std::string> words;
    std::size_t start = 0;
    for (std::size_t nul = bytes.find('\0'); nul != std::string::npos; nul = bytes.find('\0', start)) {
        words.push_back(bytes.substr(start, nul - start));
        start = nul + 1;
    }
    return words;
}

} // namespace

TEST(ProcessLauncherWin32, ArgumentsAndNameSurviveTheCommandLine)
{
    testsupport::TempDir dir;
    // Every character a listed name may hold, blanks included (all ASCII, so
    // the same in every code page).
    const std::string name = "20240101 001 a b !#$%&'()+,-.;=@[]^_`{}~ x.EXE";
    const std::string program = dir.file(name);
    std::filesystem::copy_file(ARGV_RECORDER_EXE, program);
    const std::vector<std::vector<std::string>> cases = {
        {"/s"},
        {},
        {"", "a b", "tab\there", "quote\"inside", "\"", "back\\slash", "trailing\\", "trailing\\\\", "\\\"",
         "both \\\" and blank\\", "%PATH%", "^&|<>"},
    };
    for (const auto& arguments : cases) {
        sys::LaunchFailure failure;
        bool started = false;
        const auto words = recordedStart(program, arguments, dir.file("argv.bin"), failure, started);
        ASSERT_TRUE(started) << failure.call << " " << failure.error;
        ASSERT_GE(words.size(), 2u);
        EXPECT_EQ(std::filesystem::path(words[0]).filename().string(), name); // the module that ran
        EXPECT_EQ(words[1], program);                                         // argv[0] as the path
        EXPECT_EQ(std::vector<std::string>(words.begin() + 2, words.end()), arguments);
    }
}

// The same name that once made another file run: the program of exactly that
// name starts, nothing else does.
TEST(ProcessLauncherWin32, NameIsNeverSplitAgain)
{
    testsupport::TempDir dir;
    const std::string program = dir.file("Setup 1 x.EXE");
    std::filesystem::copy_file(ARGV_RECORDER_EXE, program);
    std::filesystem::copy_file(ARGV_RECORDER_EXE, dir.file("Setup.exe"));
    sys::LaunchFailure failure;
    bool started = false;
    const auto words = recordedStart(program, {"/s"}, dir.file("argv.bin"), failure, started);
    ASSERT_TRUE(started);
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(std::filesystem::path(words[0]).filename().string(), "Setup 1 x.EXE");
    EXPECT_EQ(words[2], "/s");
}

TEST(ProcessLauncherWin32, CommandLineLongerThan512CharactersIsRefusedNotCut)
{
    testsupport::TempDir dir;
    const std::string program = dir.file("Setup.EXE");
    std::filesystem::copy_file(ARGV_RECORDER_EXE, program);
    const std::size_t fixed = program.size() + 2 + 1; // quoted program and one blank
    sys::LaunchFailure failure;
    bool started = false;
    const std::string fits(512 - fixed, 'x');
    auto words = recordedStart(program, {fits}, dir.file("argv.bin"), failure, started);
    ASSERT_TRUE(started) << failure.call << " " << failure.error;
    ASSERT_EQ(words.size(), 3u);
    EXPECT_EQ(words[2], fits);

    words = recordedStart(program, {fits + "y"}, dir.file("argv.bin"), failure, started);
    EXPECT_FALSE(started);
    EXPECT_TRUE(words.empty());
    EXPECT_EQ(failure.call, "CreateProcess()");
    EXPECT_EQ(failure.error, 206);
}

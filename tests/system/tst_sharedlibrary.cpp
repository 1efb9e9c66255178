/*
 * Checks that sys::SharedLibrary loads a library by name, looks up its functions and reports each
 * failure through error() with the name involved. It covers a present system library, a name no
 * system has, and a file that exists but is no library. Each platform picks its own names, and the
 * last test writes its file to a temporary folder and removes that folder at the end.
 */
#include "os/SharedLibrary.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

#ifdef _WIN32
// A library and exported function expected on every system of the platform, and a name expected to
// be found nowhere.
const char* const Present = "kernel32.dll";
const char* const PresentSymbol = "GetTickCount";
const char* const Missing = "marlowen-no-such-library.dll";
#else
const char* const Present = "libc.so.6";
const char* const PresentSymbol = "getpid";
const char* const Missing = "libmarlowen-no-such-library.so.1";
#endif

} // namespace

TEST(SharedLibrary, LoadsALibraryAndFindsItsFunctions)
{
    sys::SharedLibrary library(Present);
    ASSERT_TRUE(library.valid()) << library.error();
    EXPECT_NE(library.symbol(PresentSymbol), nullptr) << library.error();

    // A failed lookup leaves a message naming the symbol, even though the library itself loaded.
    EXPECT_EQ(library.symbol("marlowen_no_such_function"), nullptr);
    EXPECT_NE(library.error().find("marlowen_no_such_function"), std::string::npos) << library.error();
}

TEST(SharedLibrary, AMissingLibraryIsReportedWithItsName)
{
    sys::SharedLibrary library(Missing);
    EXPECT_FALSE(library.valid());
    EXPECT_NE(library.error().find("marlowen-no-such-library"), std::string::npos) << library.error();
    EXPECT_EQ(library.symbol(PresentSymbol), nullptr);
}

// A file of the library's name that is no library: the reason is the
// system's, about that file, with nothing of the message left unfilled
// (Windows' text for a bad format has the file name as an insert).
TEST(SharedLibrary, AFileThatIsNoLibraryIsReportedWithTheSystemsReason)
{
    const std::filesystem::path folder = std::filesystem::temp_directory_path() / "marlowen-not-a-library";
    std::filesystem::create_directories(folder);
#ifdef _WIN32
    const std::filesystem::path file = folder / "not-a-library.dll";
#else
    const std::filesystem::path file = folder / "libnot-a-library.so.1";
#endif
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out << "not a library\n";
    }
    const std::string name = file.string();
    {
        // The block ends the library object's life before the folder is removed.
        sys::SharedLibrary library(name);
        EXPECT_FALSE(library.valid());
        const std::string error = library.error();
        // rfind from position 0 matches only at the start, so this requires the message to begin
        // with the path and a colon; the next check requires a reason after it.
        EXPECT_EQ(error.rfind(name + ": ", 0), 0u) << error;
        EXPECT_GT(error.size(), name.size() + 2) << error;
        EXPECT_EQ(error.find("%1"), std::string::npos) << error;
    }
    std::filesystem::remove_all(folder);
}

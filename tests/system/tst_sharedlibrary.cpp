#include "os/SharedLibrary.h"

#include <gtest/gtest.h>

namespace {

#ifdef _WIN32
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

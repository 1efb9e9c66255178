// The program's first step, seen from a separate process (it changes the
// process for good): what an elevated start keeps of its environment, and
// where a library loaded by its bare name may come from.

#include "os/StartHygiene.h"

#include "support/ChildProcess.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

using testsupport::ChildProcess;

void setVariable(const std::string& name, const std::string& value)
{
#ifdef _WIN32
    ::_putenv_s(name.c_str(), value.c_str());
#else
    ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

void clearVariable(const std::string& name)
{
#ifdef _WIN32
    ::_putenv_s(name.c_str(), "");
#else
    ::unsetenv(name.c_str());
#endif
}

// Whether the tests (and so the probe they start) run elevated, as the
// system tells it.
bool elevatedHere()
{
#ifdef _WIN32
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return false;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    const bool elevated = ::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size) &&
                          elevation.TokenIsElevated != 0;
    ::CloseHandle(token);
    return elevated;
#else
    return ::geteuid() == 0;
#endif
}

// Runs the probe with the given arguments; its lines after the first, which
// tells whether it found itself elevated.
std::vector<std::string> probe(const std::vector<std::string>& args, bool& elevated)
{
    ChildProcess child;
    EXPECT_TRUE(child.start(START_HYGIENE_PROBE_EXE, args));
    const std::string first = child.readLine();
    elevated = elevatedHere();
    EXPECT_EQ(first, elevated ? "elevated" : "not elevated");
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--load")
            ++i;
        lines.push_back(child.readLine());
    }
    EXPECT_EQ(child.wait(), 0);
    return lines;
}

TEST(StartHygiene, ElevatedStartDropsWhatWouldLoadCodeOrConfiguration)
{
    // Each one a place another user could have prepared.
    const std::vector<std::string> dropped{"OPENSSL_CONF_INCLUDE",
                                           "SSL_CERT_FILE",
                                           "SSL_CERT_DIR",
                                           "SSLKEYLOGFILE",
                                           "PGSSLMODE",
                                           "PGSYSCONFDIR",
                                           "QT_PLUGIN_PATH",
                                           "QT_QPA_PLATFORM_PLUGIN_PATH",
                                           "QT_QPA_PLATFORMTHEME",
                                           "QT_STYLE_OVERRIDE"};
    const std::vector<std::string> kept{"MARLOWEN_HYGIENE_PROBE", "QT_QPA_PLATFORM"};
    for (const std::string& name : dropped)
        setVariable(name, "from-another-user");
    for (const std::string& name : kept)
        setVariable(name, "offscreen");
    std::vector<std::string> names = dropped;
    names.insert(names.end(), kept.begin(), kept.end());
    bool elevated = false;
    const std::vector<std::string> lines = probe(names, elevated);
    for (const std::string& name : names)
        clearVariable(name);
    if (!elevated)
        GTEST_SKIP() << "these tests do not run elevated here";
    ASSERT_EQ(lines.size(), names.size());
    for (std::size_t i = 0; i < dropped.size(); ++i)
        EXPECT_EQ(lines[i], dropped[i] + " unset");
    for (std::size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(lines[dropped.size() + i], kept[i] + "=offscreen");
}

#ifdef _WIN32
// OpenSSL reads no folder compiled into it: its configuration and module
// folders are names inside the program's folder, whatever the caller set.
TEST(StartHygiene, ElevatedStartPointsOpenSslIntoTheProgramFolder)
{
    setVariable("OPENSSL_CONF", "C:\\usr\\local\\ssl\\openssl.cnf");
    setVariable("OPENSSL_MODULES", "C:\\usr\\local\\lib\\ossl-modules");
    bool elevated = false;
    const std::vector<std::string> lines = probe({"OPENSSL_CONF", "OPENSSL_MODULES", "OPENSSL_ENGINES"}, elevated);
    clearVariable("OPENSSL_CONF");
    clearVariable("OPENSSL_MODULES");
    if (!elevated)
        GTEST_SKIP() << "these tests do not run elevated here";
    const std::string folder = std::filesystem::path(START_HYGIENE_PROBE_EXE).parent_path().string() + "\\";
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "OPENSSL_CONF=" + folder + "openssl.cnf");
    EXPECT_EQ(lines[1], "OPENSSL_MODULES=" + folder + "ossl-modules");
    EXPECT_EQ(lines[2], "OPENSSL_ENGINES=" + folder + "engines-3");
}

// A library planted in the current folder is not found by its bare name; a
// system library still is.
TEST(StartHygiene, LibrariesLoadOnlyFromTheProgramFolderAndSystem32)
{
    testsupport::TempDir dir;
    std::filesystem::copy_file(PLANTED_LIBRARY_DLL, dir.file("planted_library.dll"));
    char previous[MAX_PATH] = {};
    ::GetCurrentDirectoryA(MAX_PATH, previous);
    ASSERT_TRUE(::SetCurrentDirectoryA(dir.folder().c_str()));
    // Without the first step the planted copy is found there: the case is real.
    const HMODULE here = ::LoadLibraryA("planted_library.dll");
    const bool plantedFound = here != nullptr;
    if (here != nullptr)
        ::FreeLibrary(here);
    bool elevated = false;
    const std::vector<std::string> lines = probe({"--load", "planted_library.dll", "--load", "advapi32.dll"}, elevated);
    ::SetCurrentDirectoryA(previous);
    EXPECT_TRUE(plantedFound);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "not loaded");
    EXPECT_EQ(lines[1], "loaded");
}
#endif

} // namespace

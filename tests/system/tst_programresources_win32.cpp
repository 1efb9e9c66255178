// The marlowen program's Windows resources (src/marlowen.rc.in), linked into
// an otherwise empty program: its version comes from MARLOWEN_VERSION and its
// manifest asks for administrator rights.

#include "os/FileVersion.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

TEST(ProgramResourcesWin32, VersionComesFromTheBuildsValue)
{
    const auto info = sys::readFileVersion(MARLOWEN_RESOURCES_PROBE_EXE);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->fileVersionString, MARLOWEN_VERSION_TEXT);
    ASSERT_TRUE(info->fixed);
    const auto& f = *info->fixed;
    EXPECT_EQ(std::to_string(f[0]) + "." + std::to_string(f[1]) + "." + std::to_string(f[2]) + "." +
                  std::to_string(f[3]),
              MARLOWEN_VERSION_TEXT);
}

TEST(ProgramResourcesWin32, ManifestRequiresAdministrator)
{
    // Loaded as a data file, so its resources can be read without running any of its code.
    const HMODULE module = ::LoadLibraryExA(MARLOWEN_RESOURCES_PROBE_EXE, nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr);
    // Manifest resource ID 1 of a program.
    const HRSRC found = ::FindResourceA(module, MAKEINTRESOURCEA(1), MAKEINTRESOURCEA(24)); // RT_MANIFEST
    ASSERT_NE(found, nullptr);
    const HGLOBAL loaded = ::LoadResource(module, found);
    ASSERT_NE(loaded, nullptr);
    // Copied into a string before FreeLibrary, because the locked resource memory belongs to the
    // loaded module.
    const std::string manifest(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(module, found));
    ::FreeLibrary(module);
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"requireAdministrator\""), std::string::npos) << manifest;
}

// The host's registry key, read for real: the test writes the key under the
// current user's root and removes it again. The desktop user is found through
// a "Progman" window that a helper process owns, as the shell's would be.

#include "os/HostRegistry.h"
#include "support/ChildProcess.h"

#include <gtest/gtest.h>

#include <windows.h>

using testsupport::ChildProcess;

namespace {

constexpr const char* kVendorKey = "Software\\Brackwater";
constexpr const char* kGeneralKey = "Software\\Brackwater\\Kelta32\\General";

bool keyExists(const char* path)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

void setText(HKEY key, const char* name, const std::string& value, DWORD type, bool withNul)
{
    const auto size = static_cast<DWORD>(value.size() + (withNul ? 1 : 0));
    ASSERT_EQ(::RegSetValueExA(key, name, 0, type, reinterpret_cast<const BYTE*>(value.c_str()), size), ERROR_SUCCESS);
}

class HostRegistryWin32 : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Never touch a real host's key on a developer's machine.
        if (keyExists(kVendorKey))
            GTEST_SKIP() << "HKCU\\" << kVendorKey << " exists on this machine; not touching it";
        created_ = true;
    }
    void TearDown() override
    {
        if (!created_)
            return;
        ::RegDeleteTreeA(HKEY_CURRENT_USER, kVendorKey);
        EXPECT_FALSE(keyExists(kVendorKey)) << "the test's key was left behind";
    }

    void writeGeneralKey()
    {
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExA(HKEY_CURRENT_USER, kGeneralKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        setText(key, "ServerDirectory", "C:\\Kelta\\Server", REG_SZ, true);
        setText(key, "InstallDirectory", "C:\\Kelta\\", REG_EXPAND_SZ, true);
        setText(key, "DataDirectory", "C:\\Kelta\\Data", REG_SZ, false); // stored without its NUL
        const DWORD number = 7;
        ::RegSetValueExA(key, "Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
        ::RegCloseKey(key);
    }

    const std::vector<std::string> names{"ServerDirectory", "InstallDirectory", "DataDirectory", "Number", "Missing"};
    const std::map<std::string, std::string> expected{{"ServerDirectory", "C:\\Kelta\\Server"},
                                                      {"InstallDirectory", "C:\\Kelta\\"},
                                                      {"DataDirectory", "C:\\Kelta\\Data"}};
    bool created_ = false;
};

} // namespace

TEST_F(HostRegistryWin32, ReadsTheCurrentUsersKey)
{
    EXPECT_FALSE(sys::readHostGeneralKey(false, names).opened);
    writeGeneralKey();
    const auto key = sys::readHostGeneralKey(false, names);
    EXPECT_TRUE(key.opened);
    EXPECT_EQ(key.values, expected); // not the number, not the missing value
}

TEST_F(HostRegistryWin32, ReadsTheDesktopUsersKeyThroughTheShellWindow)
{
    writeGeneralKey();
    if (::FindWindowA("Progman", nullptr) == nullptr) {
        // No shell: no desktop user, and no fall-back to the current user.
        EXPECT_FALSE(sys::readHostGeneralKey(true, names).opened);
    }
    ChildProcess shell;
    ASSERT_TRUE(shell.start(WINDOW_OWNER_EXE, {"Progman"}));
    ASSERT_EQ(shell.readLine(), "ready");
    // The shell runs as this user, so the users' root and this user's SID
    // lead to the same key.
    const auto key = sys::readHostGeneralKey(true, names);
    EXPECT_TRUE(key.opened);
    EXPECT_EQ(key.values, expected);
    shell.writeLine("stop");
    EXPECT_EQ(shell.wait(), 0);
}

TEST(HostRegistryWin32Folder, UserConfigFolderIsTheWindowsDirectory)
{
    char buffer[MAX_PATH + 1] = {};
    const UINT n = ::GetWindowsDirectoryA(buffer, sizeof buffer);
    ASSERT_GT(n, 0u);
    std::string windows(buffer, n);
    if (windows.back() != '\\')
        windows += '\\';
    EXPECT_EQ(sys::userConfigFolder(), windows);
}

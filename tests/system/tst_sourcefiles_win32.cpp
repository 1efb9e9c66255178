// Reading a local source as the desktop user: the entry is opened while this
// thread takes the token of the shell window's process ("Progman"), and the
// thread is itself again afterwards. The stand-in shell here runs with the
// Administrators group made deny-only, so a file only administrators may
// read is one the desktop user cannot read.

#include "os/SourceFiles.h"

#include "support/ChildProcess.h"
#include "support/Platform.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <sddl.h>

#include <io.h>

#include <string>
#include <vector>

namespace {

using testsupport::ChildProcess;

bool impersonating()
{
    HANDLE token = nullptr;
    if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
        ::CloseHandle(token);
        return true;
    }
    return false;
}

std::string readAll(int descriptor)
{
    std::string text;
    char buffer[256];
    for (int n; (n = ::_read(descriptor, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

bool setAccessList(const std::string& path, const wchar_t* descriptor)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor, SDDL_REVISION_1, &sd, nullptr))
        return false;
    const BOOL ok =
        ::SetFileSecurityA(path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
    ::LocalFree(sd);
    return ok != FALSE;
}

// Whether this system refuses a token whose Administrators group is
// deny-only a file that only administrators may read.
bool accessListsChecked(const std::string& adminOnlyFile)
{
    HANDLE own = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &own))
        return false;
    BYTE administrators[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof administrators;
    ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size);
    SID_AND_ATTRIBUTES denyOnly{administrators, 0};
    HANDLE restricted = nullptr;
    const BOOL made = ::CreateRestrictedToken(own, 0, 1, &denyOnly, 0, nullptr, 0, nullptr, &restricted);
    ::CloseHandle(own);
    if (!made)
        return false;
    HANDLE impersonation = nullptr;
    ::DuplicateTokenEx(restricted, TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation, TokenImpersonation,
                       &impersonation);
    ::CloseHandle(restricted);
    bool refused = false;
    if (impersonation != nullptr && ::ImpersonateLoggedOnUser(impersonation)) {
        const HANDLE file =
            ::CreateFileA(adminOnlyFile.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        refused = file == INVALID_HANDLE_VALUE;
        if (file != INVALID_HANDLE_VALUE)
            ::CloseHandle(file);
        ::RevertToSelf();
    }
    if (impersonation != nullptr)
        ::CloseHandle(impersonation);
    return refused;
}

TEST(SourceFilesWin32, TheDesktopUserReadsOnlyWhatTheUserMayRead)
{
    if (::FindWindowA("Progman", nullptr) != nullptr)
        GTEST_SKIP() << "a desktop shell runs on this machine";
    testsupport::TempDir dir;
    dir.write("setup.exe", "installer");
    dir.write("secret.txt", "administrators only");
    ASSERT_TRUE(setAccessList(dir.file("setup.exe"), L"D:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;FR;;;WD)"));
    ASSERT_TRUE(setAccessList(dir.file("secret.txt"), L"D:P(A;;FA;;;BA)(A;;FA;;;SY)"));
    const bool checked = accessListsChecked(dir.file("secret.txt"));

    ChildProcess shell;
    ASSERT_TRUE(shell.start(WINDOW_OWNER_EXE, {"Progman", "restricted"}));
    ASSERT_EQ(shell.readLine(), "ready");

    const struct {
        const char* name;
        bool asDesktopUser;
        bool readable;
    } cases[] = {
        {"setup.exe", true, true},   {"setup.exe", false, true},   {"secret.txt", true, false},
        {"secret.txt", false, true}, {"missing.exe", true, false},
    };
    for (const auto& c : cases) {
        if (!checked && std::string(c.name) == "secret.txt" && c.asDesktopUser)
            continue; // this system lets the user read it anyway
        std::string error;
        const int descriptor = sys::openSourceFile(dir.file(c.name), c.asDesktopUser, error);
        EXPECT_FALSE(impersonating()) << c.name;
        EXPECT_EQ(descriptor >= 0, c.readable) << c.name << (c.asDesktopUser ? " as the user: " : ": ") << error;
        if (descriptor >= 0)
            sys::closeSourceFile(descriptor);
    }
    std::vector<sys::SourceEntry> entries;
    std::string error;
    EXPECT_TRUE(sys::listSourceFolder(dir.folder(), true, entries, error)) << error;
    EXPECT_FALSE(impersonating());
    EXPECT_EQ(entries.size(), 2u);

    shell.writeLine("stop");
    EXPECT_EQ(shell.wait(), 0);
    setAccessList(dir.file("secret.txt"), L"D:NO_ACCESS_CONTROL");
    setAccessList(dir.file("setup.exe"), L"D:NO_ACCESS_CONTROL");
    if (!checked)
        GTEST_SKIP() << "this system does not refuse a deny-only Administrators group a file only administrators "
                        "may read; the rest was checked";
}

// Who opened a local source, as the other end sees it: the source is a
// named pipe whose server asks for its client's token. As the desktop user
// the client is the stand-in shell's restricted token (no Administrators);
// the server can identify the client but never act as it.
struct PipeClient {
    bool connected = false;
    bool administrator = false;
    bool canActAsClient = false;
};

PipeClient openedBy(bool asDesktopUser)
{
    const std::string name = "\\\\.\\pipe\\marlowen-source-" + std::to_string(::GetCurrentProcessId());
    const HANDLE pipe = ::CreateNamedPipeA(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED, PIPE_TYPE_BYTE, 1,
                                           512, 512, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE)
        return {};
    OVERLAPPED overlapped{};
    overlapped.hEvent = ::CreateEventA(nullptr, TRUE, FALSE, nullptr);
    ::ConnectNamedPipe(pipe, &overlapped);
    std::string error;
    const int descriptor = sys::openSourceFile(name, asDesktopUser, error);
    if (descriptor >= 0)
        sys::closeSourceFile(descriptor); // a pipe is no regular file: refused
    PipeClient client;
    DWORD ignored = 0;
    client.connected =
        ::GetOverlappedResult(pipe, &overlapped, &ignored, FALSE) != FALSE || ::GetLastError() == ERROR_PIPE_CONNECTED;
    if (client.connected && ::ImpersonateNamedPipeClient(pipe)) {
        HANDLE token = nullptr;
        if (::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, TRUE, &token)) {
            BYTE administrators[SECURITY_MAX_SID_SIZE];
            DWORD size = sizeof administrators;
            ::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size);
            BOOL member = FALSE;
            client.administrator = ::CheckTokenMembership(token, administrators, &member) && member;
            SECURITY_IMPERSONATION_LEVEL level = SecurityAnonymous;
            DWORD length = 0;
            ::GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof level, &length);
            client.canActAsClient = level >= SecurityImpersonation;
            ::CloseHandle(token);
        }
        ::RevertToSelf();
    }
    ::CloseHandle(overlapped.hEvent);
    ::CloseHandle(pipe);
    return client;
}

TEST(SourceFilesWin32, TheOtherEndSeesTheDesktopUser)
{
    if (::FindWindowA("Progman", nullptr) != nullptr)
        GTEST_SKIP() << "a desktop shell runs on this machine";
    // Seen under Wine 8: a pipe server gets the client process's own token
    // whatever the client thread impersonates, and may act as it whatever
    // the client asked for.
    if (testsupport::runningUnderWine())
        GTEST_SKIP() << "Wine hands a pipe server the client process's token, not its thread's";
    const PipeClient asProgram = openedBy(false);
    ASSERT_TRUE(asProgram.connected);
    EXPECT_TRUE(asProgram.administrator);
    EXPECT_FALSE(asProgram.canActAsClient);

    ChildProcess shell;
    ASSERT_TRUE(shell.start(WINDOW_OWNER_EXE, {"Progman", "restricted"}));
    ASSERT_EQ(shell.readLine(), "ready");
    const PipeClient asUser = openedBy(true);
    EXPECT_FALSE(impersonating());
    shell.writeLine("stop");
    EXPECT_EQ(shell.wait(), 0);
    ASSERT_TRUE(asUser.connected);
    EXPECT_FALSE(asUser.administrator);
    EXPECT_FALSE(asUser.canActAsClient);
}

// Without a shell window there is no desktop user: the source is read with
// this process's rights, as on POSIX when no desktop user is named.
TEST(SourceFilesWin32, WithoutDesktopUserTheProcessReadsItself)
{
    if (::FindWindowA("Progman", nullptr) != nullptr)
        GTEST_SKIP() << "a desktop shell runs on this machine";
    testsupport::TempDir dir;
    dir.write("setup.exe", "installer");
    std::string error;
    const int descriptor = sys::openSourceFile(dir.file("setup.exe"), true, error);
    ASSERT_GE(descriptor, 0) << error;
    EXPECT_EQ(readAll(descriptor), "installer");
    sys::closeSourceFile(descriptor);
    EXPECT_FALSE(impersonating());
}

} // namespace

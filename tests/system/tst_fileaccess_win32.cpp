// The Windows side of the elevated start's access checks: owners and access
// lists set with SetNamedSecurityInfoW on fresh files and folders, then read
// back by findAccessFaults. Wine keeps what is set here (it stores a file's
// security descriptor beside the file), so these run there too.

#include "os/FileAccess.h"
#include "os/win32/AccessListWin32.h"

#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <aclapi.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// Owner and access list in the security descriptor language: "O:BA" is owned
// by Administrators, "D:P" a protected list, (A;;FA;;;SY) full access for
// SYSTEM, "D:NO_ACCESS_CONTROL" a NULL list.
bool setSecurity(const std::string& path, const wchar_t* descriptor)
{
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(descriptor, SDDL_REVISION_1, &sd, nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
    ::GetSecurityDescriptorOwner(sd, &owner, &defaulted);
    std::wstring wide(path.begin(), path.end());
    SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION;
    if (owner != nullptr)
        what |= OWNER_SECURITY_INFORMATION;
    const DWORD result =
        ::SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, what, owner, nullptr, present ? dacl : nullptr, nullptr);
    ::LocalFree(sd);
    return result == ERROR_SUCCESS;
}

// The owner and access list as the system keeps them, for failure messages.
std::string securityOf(const std::string& path)
{
    std::wstring wide(path.begin(), path.end());
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS)
        return "(unreadable)";
    char* text = nullptr;
    std::string result = "(no text)";
    if (::ConvertSecurityDescriptorToStringSecurityDescriptorA(
            sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
        result = text;
        ::LocalFree(text);
    }
    ::LocalFree(sd);
    return result;
}

// Wine (8) accepts a new owner and list but keeps neither: it reports an
// owner and list made from the Unix mode.
bool keptByThisSystem(const std::string& path)
{
    return securityOf(path).rfind("O:BA", 0) == 0 || securityOf(path).rfind("O:S-1-5-80-", 0) == 0 ||
           securityOf(path).rfind("O:WD", 0) == 0;
}

std::vector<std::string> reasonsFor(const std::vector<sys::AccessFault>& faults, const std::string& path)
{
    std::vector<std::string> reasons;
    for (const sys::AccessFault& fault : faults)
        if (fault.path == path)
            reasons.push_back(fault.reason);
    return reasons;
}

std::string withoutSeparator(std::string folder)
{
    while (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
        folder.pop_back();
    return folder;
}

constexpr const wchar_t* AdministratorsOnly = L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)";

struct AccessCase {
    const char* name;
    const wchar_t* descriptor;
    const char* reason; // nullptr: no fault
    // Others may only add entries: no fault on a folder above the program's.
    bool addOnly = false;
};

const AccessCase Cases[] = {
    {"administrators and SYSTEM only", AdministratorsOnly, nullptr},
    {"TrustedInstaller's own, administrators may write",
     L"O:S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464"
     L"D:P(A;;FA;;;S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464)(A;;FA;;;BA)",
     nullptr},
    {"users may read and run", L"O:BAD:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;GRGX;;;BU)", nullptr},
    {"an inherit-only grant does not apply here", L"O:BAD:P(A;;FA;;;BA)(A;OIIO;GA;;;WD)", nullptr},
    {"everyone may write", L"O:BAD:P(A;;FA;;;BA)(A;;FW;;;WD)", "is writable by other users than the administrators",
     true},
    {"users may append", L"O:BAD:P(A;;FA;;;BA)(A;;0x4;;;BU)", "is writable by other users than the administrators",
     true},
    {"everyone may delete", L"O:BAD:P(A;;FA;;;BA)(A;;SD;;;WD)", "is writable by other users than the administrators"},
    {"users may change the access list", L"O:BAD:P(A;;FA;;;BA)(A;;WD;;;BU)",
     "is writable by other users than the administrators"},
    {"users may take ownership", L"O:BAD:P(A;;FA;;;BA)(A;;WO;;;BU)",
     "is writable by other users than the administrators"},
    {"authenticated users get generic write", L"O:BAD:P(A;;FA;;;BA)(A;;GW;;;AU)",
     "is writable by other users than the administrators", true},
    {"everyone gets generic all", L"O:BAD:P(A;;GA;;;WD)", "is writable by other users than the administrators"},
    {"no access list at all", L"O:BAD:NO_ACCESS_CONTROL", "is writable by everyone (it has no access list)"},
    {"owned by Everyone", L"O:WDD:P(A;;FA;;;BA)(A;;FA;;;SY)", "is owned by another user than the administrators"},
};

class AccessListTest : public testing::TestWithParam<AccessCase> {};

// The judgement itself, on the descriptor as written: runs wherever the
// access-list calls work, whether or not the system keeps lists on files.
TEST_P(AccessListTest, OwnerAndAccessListAreJudged)
{
    const AccessCase& c = GetParam();
    PSECURITY_DESCRIPTOR sd = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.descriptor, SDDL_REVISION_1, &sd, nullptr));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    PSID owner = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted));
    ASSERT_TRUE(::GetSecurityDescriptorOwner(sd, &owner, &defaulted));
    // Wine reads "NO_ACCESS_CONTROL" as an empty list; Windows as none.
    if (!present || std::wstring(c.descriptor).find(L"NO_ACCESS_CONTROL") != std::wstring::npos)
        dacl = nullptr;
    for (bool above : {false, true}) {
        const char* reason = sys::win32::accessFaultOf(owner, dacl, above);
        const char* expected = above && c.addOnly ? nullptr : c.reason;
        EXPECT_EQ(std::string(reason ? reason : ""), std::string(expected ? expected : "")) << above;
    }
    ::LocalFree(sd);
}

TEST_P(AccessListTest, FileAndFolderAreJudgedByOwnerAndAccessList)
{
    const AccessCase& c = GetParam();
    testsupport::TempDir dir;
    const std::string folder = withoutSeparator(dir.file("program"));
    std::filesystem::create_directory(folder);
    const std::string file = folder + "\\update.pub";
    {
        std::FILE* out = std::fopen(file.c_str(), "wb");
        ASSERT_NE(out, nullptr);
        std::fclose(out);
    }
    ASSERT_TRUE(setSecurity(file, c.descriptor));
    ASSERT_TRUE(setSecurity(folder, c.descriptor));
    if (!keptByThisSystem(folder))
        GTEST_SKIP() << "this system does not keep the access list set on a file: " << securityOf(folder);

    const std::vector<sys::AccessFault> faults = sys::findAccessFaults({file}, {folder});
    for (const std::string& path : {file, folder}) {
        const std::vector<std::string> reasons = reasonsFor(faults, path);
        if (c.reason == nullptr)
            EXPECT_TRUE(reasons.empty()) << path << ": " << (reasons.empty() ? "" : reasons.front()) << ", "
                                         << securityOf(path);
        else
            EXPECT_EQ(reasons, std::vector<std::string>{c.reason}) << path << ", " << securityOf(path);
    }
    // Back to a list the clean-up may delete.
    setSecurity(file, L"D:NO_ACCESS_CONTROL");
    setSecurity(folder, L"D:NO_ACCESS_CONTROL");
}

INSTANTIATE_TEST_SUITE_P(Cases, AccessListTest, testing::ValuesIn(Cases),
                         [](const testing::TestParamInfo<AccessCase>& testCase) {
                             std::string name = testCase.param.name;
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                             return name;
                         });

TEST(FileAccessWin32, MissingFileIsNoFault)
{
    testsupport::TempDir dir;
    const std::string folder = withoutSeparator(dir.folder());
    ASSERT_TRUE(setSecurity(folder, AdministratorsOnly));
    if (!keptByThisSystem(folder))
        GTEST_SKIP() << "this system does not keep the access list set on a file: " << securityOf(folder);
    const std::vector<sys::AccessFault> faults = sys::findAccessFaults({folder + "\\known_hosts"}, {folder});
    EXPECT_TRUE(reasonsFor(faults, folder + "\\known_hosts").empty());
    EXPECT_TRUE(reasonsFor(faults, folder).empty());
    setSecurity(folder, L"D:NO_ACCESS_CONTROL");
}

// A folder above the program folder may let others add entries (the root of
// a Windows drive lets users make folders), as long as they cannot remove or
// rename what is there; the program folder itself may not.
TEST(FileAccessWin32, FoldersAboveMayLetOthersAddButNotRemove)
{
    testsupport::TempDir dir;
    const std::string above = withoutSeparator(dir.file("above"));
    const std::string program = above + "\\program";
    std::filesystem::create_directories(program);
    ASSERT_TRUE(setSecurity(program, AdministratorsOnly));
    if (!keptByThisSystem(program))
        GTEST_SKIP() << "this system does not keep the access list set on a file: " << securityOf(program);

    const struct {
        const wchar_t* aboveDescriptor;
        const wchar_t* programDescriptor;
        bool aboveFault;
        bool programFault;
    } cases[] = {
        // Users may make files and folders above: no fault there.
        {L"O:BAD:P(A;;FA;;;BA)(A;;0x6;;;BU)", AdministratorsOnly, false, false},
        // The same grant on the program folder itself is one.
        {AdministratorsOnly, L"O:BAD:P(A;;FA;;;BA)(A;;0x6;;;BU)", false, true},
        // Users may delete what is in the folder above: the program folder
        // could be renamed away and replaced.
        {L"O:BAD:P(A;;FA;;;BA)(A;;0x40;;;BU)", AdministratorsOnly, true, false},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(setSecurity(above, c.aboveDescriptor));
        ASSERT_TRUE(setSecurity(program, c.programDescriptor));
        const std::vector<sys::AccessFault> faults = sys::findAccessFaults({}, {program});
        EXPECT_EQ(!reasonsFor(faults, above).empty(), c.aboveFault) << above;
        EXPECT_EQ(!reasonsFor(faults, program).empty(), c.programFault) << program;
    }
    setSecurity(program, L"D:NO_ACCESS_CONTROL");
    setSecurity(above, L"D:NO_ACCESS_CONTROL");
}

// This process's user as the descriptor language writes a SID.
std::wstring ownUserSid()
{
    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::string buffer(size, '\0');
    std::wstring text;
    wchar_t* sid = nullptr;
    if (size != 0 && ::GetTokenInformation(token, TokenUser, buffer.data(), size, &size) &&
        ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &sid)) {
        text = sid;
        ::LocalFree(sid);
    }
    ::CloseHandle(token);
    return text;
}

// A file the program keeps for itself (a partial download), made by this
// process: kept while only its user, the administrators and SYSTEM may use
// it, not once anyone else may read or change it.
TEST(FileAccessWin32, KeptFileIsJudgedByWhoElseMayUseIt)
{
    testsupport::TempDir dir;
    const std::wstring me = ownUserSid();
    ASSERT_FALSE(me.empty());
    const struct {
        const char* name;
        std::wstring descriptor;
        const char* fault;
    } cases[] = {
        {"private", L"D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + me + L")", ""},
        {"everyone reads", L"D:P(A;;FA;;;" + me + L")(A;;FR;;;WD)", "can be read or changed by other users"},
        {"everyone writes", L"D:P(A;;FA;;;" + me + L")(A;;FA;;;WD)", "can be read or changed by other users"},
    };
    for (const auto& c : cases) {
        // Made with its list, as the program makes it (Wine turns a list
        // given at creation into the file's mode, and reads that back).
        const std::string path = dir.file(c.name);
        PSECURITY_DESCRIPTOR sd = nullptr;
        ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(c.descriptor.c_str(), SDDL_REVISION_1, &sd,
                                                                           nullptr));
        SECURITY_ATTRIBUTES attributes{sizeof attributes, sd, FALSE};
        const std::wstring wide(path.begin(), path.end());
        HANDLE file =
            ::CreateFileW(wide.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        ::LocalFree(sd);
        ASSERT_NE(file, INVALID_HANDLE_VALUE) << c.name;
        DWORD written = 0;
        ::WriteFile(file, "held", 4, &written, nullptr);
        ::CloseHandle(file);
        const sys::KeptFile kept = sys::judgeKeptFile(path);
        EXPECT_TRUE(kept.exists) << c.name;
        EXPECT_EQ(kept.fault, c.fault) << c.name << ": " << securityOf(path);
    }
}

} // namespace

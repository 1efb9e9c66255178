#include "os/FileAccess.h"

#include "AccessListWin32.h"
#include "Win32Handles.h"

#include <aclapi.h>
#include <sddl.h>
#include "WideText.h"

#include <windows.h>

namespace sys {

namespace {

// NT SERVICE\TrustedInstaller, which owns what Windows itself installs.
constexpr const wchar_t* TrustedInstallerSid = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

bool trustedInstaller(PSID sid)
{
    win32::LocalMemory<void> trusted;
    return ::ConvertStringSidToSidW(TrustedInstallerSid, trusted.receive()) && ::EqualSid(sid, trusted.get());
}

// Administrators, SYSTEM and TrustedInstaller: the accounts an elevated
// start already trusts with everything.
bool administrative(PSID sid)
{
    return ::IsValidSid(sid) && (::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
                                 ::IsWellKnownSid(sid, WinLocalSystemSid) || trustedInstaller(sid));
}

// Grants on the object itself that stand for nobody: CREATOR OWNER and
// CREATOR GROUP only say what a new child's creator gets.
bool placeholder(PSID sid)
{
    return ::IsWellKnownSid(sid, WinCreatorOwnerSid) || ::IsWellKnownSid(sid, WinCreatorGroupSid);
}

// Rights that change what the object holds or who controls it. For a folder
// FILE_WRITE_DATA and FILE_APPEND_DATA are FILE_ADD_FILE and
// FILE_ADD_SUBDIRECTORY.
constexpr ACCESS_MASK ContentRights = FILE_WRITE_DATA | FILE_APPEND_DATA;
constexpr ACCESS_MASK ControlRights = DELETE | FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER;

ACCESS_MASK fileRights(ACCESS_MASK mask)
{
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    ::MapGenericMask(&mask, &mapping);
    return mask;
}

enum class Grant { None, Granted, UnknownEntry, Unreadable };

// Whether an entry of dacl that applies to the object itself allows any of
// rights to someone trusted does not accept. Deny entries are not weighed: a
// list that needs one to keep others out counts as letting them in, which
// errs on the safe side; so does an entry of a kind this does not read.
template <typename Trusted> Grant grantToOthers(PACL dacl, ACCESS_MASK rights, const Trusted& trusted)
{
    ACL_SIZE_INFORMATION size{};
    if (!::GetAclInformation(dacl, &size, sizeof size, AclSizeInformation))
        return Grant::Unreadable;
    for (DWORD i = 0; i < size.AceCount; ++i) {
        void* entry = nullptr;
        if (!::GetAce(dacl, i, &entry))
            return Grant::Unreadable;
        const auto* header = static_cast<const ACE_HEADER*>(entry);
        if (header->AceFlags & INHERIT_ONLY_ACE)
            continue; // applies to new children only
        if (header->AceType == ACCESS_DENIED_ACE_TYPE || header->AceType == ACCESS_DENIED_CALLBACK_ACE_TYPE ||
            header->AceType == SYSTEM_AUDIT_ACE_TYPE || header->AceType == SYSTEM_ALARM_ACE_TYPE)
            continue;
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE && header->AceType != ACCESS_ALLOWED_CALLBACK_ACE_TYPE)
            return Grant::UnknownEntry;
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((fileRights(allowed->Mask) & rights) == 0)
            continue;
        if (!trusted(const_cast<DWORD*>(&allowed->SidStart)))
            return Grant::Granted;
    }
    return Grant::None;
}

struct SecurityInfo {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    win32::LocalMemory<void> descriptor;
};

enum class Opened { Yes, Missing, Failed };

// Reads the owner and access list of the entry itself: a reparse point
// (link, junction) is opened as itself, never followed.
Opened readSecurity(const std::string& path, bool followLink, SecurityInfo& info, bool& reparsePoint)
{
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;
    if (!followLink)
        flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    win32::UniqueHandle handle(::CreateFileW(win32::wide(path).c_str(), READ_CONTROL,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, flags, nullptr));
    if (!handle) {
        const DWORD error = ::GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Opened::Missing : Opened::Failed;
    }
    BY_HANDLE_FILE_INFORMATION about{};
    reparsePoint = ::GetFileInformationByHandle(handle.get(), &about) &&
                   (about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (::GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &info.owner, nullptr, &info.dacl, nullptr, &descriptor) != ERROR_SUCCESS)
        return Opened::Failed;
    *info.descriptor.receive() = descriptor;
    return Opened::Yes;
}

// What another user than the administrators may do to the entry, from its
// owner and its access list.
const char* judge(PSID owner, PACL dacl, bool folderAbove)
{
    if (owner == nullptr || !administrative(owner))
        return "is owned by another user than the administrators";
    if (dacl == nullptr)
        return "is writable by everyone (it has no access list)";
    // Above the program folder, others may add entries (a drive's root lets
    // users make folders): what is there cannot be removed or renamed without
    // DELETE on it or FILE_DELETE_CHILD here, and the next folder down is
    // checked too.
    const ACCESS_MASK refused = folderAbove ? ControlRights : ControlRights | ContentRights;
    // OWNER RIGHTS stands for whoever owns the entry, checked above.
    switch (grantToOthers(dacl, refused, [](PSID sid) {
        return administrative(sid) || placeholder(sid) || ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid);
    })) {
    case Grant::None: return nullptr;
    case Grant::Granted: return "is writable by other users than the administrators";
    case Grant::UnknownEntry: return "has an access list entry of a kind this check does not read";
    case Grant::Unreadable: break;
    }
    return "has an access list that cannot be read";
}

void check(const std::string& path, bool folderAbove, std::vector<AccessFault>& faults)
{
    SecurityInfo info;
    bool reparsePoint = false;
    switch (readSecurity(path, false, info, reparsePoint)) {
    case Opened::Missing: return; // nothing there: nothing to change
    case Opened::Failed:
        faults.push_back({path, "cannot be checked (its owner and access list cannot be read)"});
        return;
    case Opened::Yes: break;
    }
    if (const char* reason = judge(info.owner, info.dacl, folderAbove)) {
        faults.push_back({path, reason});
        return;
    }
    if (!reparsePoint)
        return;
    // A link or junction: who may replace it was checked; what it names is
    // checked too.
    SecurityInfo target;
    bool ignored = false;
    switch (readSecurity(path, true, target, ignored)) {
    case Opened::Missing: return;
    case Opened::Failed:
        faults.push_back({path, "cannot be checked (its owner and access list cannot be read)"});
        return;
    case Opened::Yes: break;
    }
    if (const char* reason = judge(target.owner, target.dacl, folderAbove))
        faults.push_back({path, reason});
}

bool separator(char c)
{
    return c == '\\' || c == '/';
}

// The folder holding path, or empty at a root ("C:\", "\\server\share\").
std::string parentOf(const std::string& path)
{
    std::string folder = path;
    while (folder.size() > 1 && separator(folder.back()))
        folder.pop_back();
    std::size_t prefix = 0; // the part that names the volume
    if (folder.size() >= 2 && folder[1] == ':')
        prefix = 2;
    else if (folder.size() >= 2 && separator(folder[0]) && separator(folder[1])) {
        const std::size_t server = folder.find_first_of("\\/", 2);
        const std::size_t share =
            server == std::string::npos ? std::string::npos : folder.find_first_of("\\/", server + 1);
        if (share == std::string::npos)
            return {};
        prefix = share;
    }
    const std::size_t slash = folder.find_last_of("\\/");
    if (slash == std::string::npos || slash < prefix)
        return {};
    if (slash == prefix)
        return folder.size() > prefix + 1 ? folder.substr(0, prefix + 1) : std::string();
    return folder.substr(0, slash);
}

} // namespace

namespace win32 {

const char* accessFaultOf(PSID owner, PACL dacl, bool folderAbove)
{
    return judge(owner, dacl, folderAbove);
}

} // namespace win32

namespace {

// Whether an entry of the file's list lets anyone but the administrators,
// SYSTEM and the owner read it.
bool othersMayRead(HANDLE file)
{
    PSID owner = nullptr;
    PACL dacl = nullptr;
    win32::LocalMemory<void> descriptor;
    if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner, nullptr,
                          &dacl, nullptr, descriptor.receive()) != ERROR_SUCCESS)
        return true; // unknown: make it private all the same
    if (!dacl)
        return true; // no list: everyone may read
    return grantToOthers(dacl, FILE_READ_DATA, [owner](PSID sid) {
               return ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) || ::IsWellKnownSid(sid, WinLocalSystemSid) ||
                      ::IsWellKnownSid(sid, WinCreatorOwnerSid) || (owner && ::EqualSid(sid, owner));
           }) != Grant::None;
}

} // namespace

bool removeReadAccessOfOthers(const std::string& path, bool* removed)
{
    if (removed)
        *removed = false;
    // The file keeps its owner; its list becomes the administrators', SYSTEM's
    // and the owner's, no longer inherited from the folder.
    win32::UniqueHandle handle(::CreateFileW(win32::wide(path).c_str(), READ_CONTROL | WRITE_DAC,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle)
        return false;
    BY_HANDLE_FILE_INFORMATION about{};
    if (!::GetFileInformationByHandle(handle.get(), &about) ||
        (about.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0)
        return false;
    if (!othersMayRead(handle.get()))
        return true;
    win32::LocalMemory<void> descriptor;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;BA)(A;;FA;;;SY)(A;;FA;;;OW)",
                                                                SDDL_REVISION_1, descriptor.receive(), nullptr))
        return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present)
        return false;
    if (::SetSecurityInfo(handle.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                          nullptr, nullptr, dacl, nullptr) != ERROR_SUCCESS)
        return false;
    if (removed)
        *removed = true;
    return true;
}

namespace {

// Whether sid is this process's user or the owner it gives what it makes.
bool ownSid(PSID sid)
{
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw))
        return false;
    win32::UniqueHandle token(raw);
    for (TOKEN_INFORMATION_CLASS kind : {TokenUser, TokenOwner}) {
        DWORD size = 0;
        ::GetTokenInformation(token.get(), kind, nullptr, 0, &size);
        std::string buffer(size, '\0');
        if (size == 0 || !::GetTokenInformation(token.get(), kind, buffer.data(), size, &size))
            continue;
        PSID mine = kind == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                      : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
        if (::EqualSid(sid, mine))
            return true;
    }
    return false;
}

// Whether an entry of a kept file's list lets anyone but its owner, this
// process's user, the administrators and SYSTEM read or change it. The
// program files' judgement does not fit: it wants the administrators as
// the owner, where a kept file is this process's own. Deny entries are not
// weighed there either.
bool othersMayUse(PSID owner, PACL dacl)
{
    if (!dacl)
        return true; // no list: everyone may do everything
    constexpr ACCESS_MASK used = FILE_READ_DATA | ContentRights | ControlRights;
    return grantToOthers(dacl, used, [owner](PSID sid) {
               return administrative(sid) || placeholder(sid) || ::IsWellKnownSid(sid, WinCreatorOwnerRightsSid) ||
                      (owner && ::EqualSid(sid, owner)) || ownSid(sid);
           }) != Grant::None;
}

} // namespace

KeptFile judgeKeptFile(const std::string& path)
{
    KeptFile kept;
    win32::UniqueHandle handle(::CreateFileW(win32::wide(path).c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES,
                                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                             nullptr));
    if (!handle) {
        const DWORD error = ::GetLastError();
        kept.exists = error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND;
        if (kept.exists)
            kept.fault = "cannot be opened";
        return kept;
    }
    kept.exists = true;
    BY_HANDLE_FILE_INFORMATION about{};
    if (!::GetFileInformationByHandle(handle.get(), &about)) {
        kept.fault = "cannot be examined";
        return kept;
    }
    if (about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        kept.fault = "is a link";
        return kept;
    }
    if (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        kept.fault = "is not a regular file";
        return kept;
    }
    PSID owner = nullptr;
    PACL dacl = nullptr;
    win32::LocalMemory<void> descriptor;
    if (::GetSecurityInfo(handle.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                          &owner, nullptr, &dacl, nullptr, descriptor.receive()) != ERROR_SUCCESS) {
        kept.fault = "cannot be examined";
        return kept;
    }
    if (!owner || !ownSid(owner))
        kept.fault = "is owned by another user";
    else if (othersMayUse(owner, dacl))
        kept.fault = "can be read or changed by other users";
    else if (about.nNumberOfLinks != 1)
        kept.fault = "has more than one link";
    return kept;
}

std::vector<AccessFault> findAccessFaults(const std::vector<std::string>& files,
                                          const std::vector<std::string>& folders)
{
    std::vector<AccessFault> faults;
    for (const std::string& file : files)
        check(file, false, faults);
    for (const std::string& folder : folders)
        check(folder, false, faults);
    if (folders.empty())
        return faults;
    // Every folder above the first one, up to the root of its volume.
    for (std::string above = parentOf(folders.front()); !above.empty(); above = parentOf(above))
        check(above, true, faults);
    return faults;
}

} // namespace sys

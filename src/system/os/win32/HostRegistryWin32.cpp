#include "os/HostRegistry.h"

#include "Win32Handles.h"

#include <windows.h>

namespace sys {

namespace {

using win32::LocalMemory;
using win32::ShellStep;
using win32::UniqueHandle;
using win32::UniqueKey;
using win32::UniqueLibrary;

constexpr const char* kHostKey = "Software\\Brackwater\\Kelta32";

// The text form of the SID of the user who owns the desktop shell window
// ("Progman"); empty when any step fails.
std::string desktopUserSid()
{
    ShellStep failed = ShellStep::None;
    DWORD error = 0;
    const UniqueHandle token = win32::openShellToken(PROCESS_QUERY_LIMITED_INFORMATION, TOKEN_QUERY, failed, error);
    if (!token)
        return {};
    alignas(TOKEN_USER) unsigned char buffer[800];
    DWORD used = 0;
    if (!::GetTokenInformation(token.get(), TokenUser, buffer, sizeof buffer, &used))
        return {};
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer);

    // Looked up when needed, as the systems before it lacked the export.
    using ConvertSidToStringSidAFunction = BOOL(WINAPI*)(PSID, LPSTR*);
    const UniqueLibrary advapi("Advapi32.dll");
    const auto convert = advapi.function<ConvertSidToStringSidAFunction>("ConvertSidToStringSidA");
    if (convert == nullptr)
        return {};
    LocalMemory<char> text;
    if (!convert(user->User.Sid, text.receive()) || text.get() == nullptr)
        return {};
    return text.get();
}

std::optional<std::string> readText(HKEY key, const std::string& name)
{
    DWORD type = 0;
    DWORD size = 0;
    if (::RegQueryValueExA(key, name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return std::nullopt;
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return std::nullopt;
    std::string value(size, '\0');
    if (size > 0 && ::RegQueryValueExA(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                                       &size) != ERROR_SUCCESS)
        return std::nullopt;
    value.resize(size);
    // Stored strings usually carry their terminating NUL, not always.
    const auto nul = value.find('\0');
    if (nul != std::string::npos)
        value.resize(nul);
    return value;
}

} // namespace

std::string userConfigFolder()
{
    char buffer[MAX_PATH + 1];
    const UINT n = ::GetWindowsDirectoryA(buffer, sizeof buffer);
    if (n == 0 || n >= sizeof buffer)
        return {};
    std::string folder(buffer, n);
    if (folder.back() != '\\')
        folder += '\\';
    return folder;
}

std::string aisProfileFile()
{
    const std::string folder = userConfigFolder();
    return folder.empty() ? std::string() : folder + "AIS.INI";
}

HostKeyResult readHostGeneralKey(bool desktopUser, const std::vector<std::string>& names)
{
    HostKeyResult result;
    HKEY root = HKEY_CURRENT_USER;
    std::string path = kHostKey;
    if (desktopUser) {
        // Elevated under another account, the current user's root is not the
        // desktop user's: go through the users' root and the SID instead.
        const std::string sid = desktopUserSid();
        if (sid.empty())
            return result;
        root = HKEY_USERS;
        path = sid + "\\" + path;
    }
    path += "\\General";
    UniqueKey key;
    if (::RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, key.receive()) != ERROR_SUCCESS)
        return result;
    result.opened = true;
    for (const auto& name : names) {
        if (auto value = readText(key.get(), name))
            result.values[name] = *value;
    }
    return result;
}

} // namespace sys

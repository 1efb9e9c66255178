/*
 * Locates the user's configuration folder and reads named keys from the General section of an INI
 * settings file there. The folder is an absolute XDG_CONFIG_HOME, otherwise .config under HOME or,
 * when HOME is empty, under the real user's password-database home. readHostGeneralKey can instead
 * read the file of the user who asked for elevation through SUDO_UID or PKEXEC_UID.
 */
#include "os/HostRegistry.h"

#include "os/IniFile.h"
#include "os/ProcessEnvironment.h"
#include "os/SourceFiles.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace sys {

namespace {

std::optional<std::string> homeOfUser(uid_t uid)
{
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf gives -1 when there is no fixed limit; 16384 bytes are used then.
    std::string buffer(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
    passwd entry{};
    passwd* result = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &result) != 0 || result == nullptr ||
        result->pw_dir == nullptr || *result->pw_dir == '\0')
        return std::nullopt;
    return std::string(result->pw_dir);
}

// The desktop user: the one who asked for elevation.
std::optional<uid_t> desktopUserId()
{
    // The first variable that is set decides: a value that is not a clean decimal in uid range
    // gives nullopt without trying the other.
    for (const char* name : {"SUDO_UID", "PKEXEC_UID"}) {
        const std::string text = environmentValue(name);
        if (text.empty())
            continue;
        char* end = nullptr;
        errno = 0;
        const unsigned long value = std::strtoul(text.c_str(), &end, 10);
        // *end == '\0' rejects trailing text such as "1000x"; errno catches overflow.
        if (errno == 0 && *end == '\0' && value <= UINT_MAX)
            return static_cast<uid_t>(value);
        return std::nullopt;
    }
    return std::nullopt;
}

std::string withSeparator(std::string path)
{
    // An empty path stays empty, so callers can still test for no folder.
    if (!path.empty() && path.back() != '/')
        path += '/';
    return path;
}

} // namespace

std::string userConfigFolder()
{
    const std::string xdg = environmentValue("XDG_CONFIG_HOME");
    if (!xdg.empty() && xdg.front() == '/')
        return withSeparator(xdg);
    std::string home = environmentValue("HOME");
    if (home.empty())
        home = homeOfUser(::getuid()).value_or(std::string());
    if (home.empty())
        return {};
    return withSeparator(home) + ".config/";
}

std::string aisProfileFile()
{
    const std::string folder = userConfigFolder();
    return folder.empty() ? std::string() : folder + "Brackwater/AIS.INI";
}

HostKeyResult readHostGeneralKey(bool desktopUser, const std::vector<std::string>& names)
{
    HostKeyResult result;
    std::string folder;
    if (desktopUser) {
        const auto uid = desktopUserId();
        if (!uid)
            return result;
        const auto home = homeOfUser(*uid);
        if (!home)
            return result;
        folder = withSeparator(*home) + ".config/";
    } else {
        folder = userConfigFolder();
    }
    if (folder.empty())
        return result;
    // The desktop user's file is read with that user's rights, without
    // following a link, and only while it is settings-sized: root never
    // reads for that user what the user could not.
    const std::string path = folder + "Brackwater/Kelta32.ini";
    std::string content;
    std::string error;
    if (!readSourceText(path, desktopUser && ::geteuid() == 0, MaxHostSettingsBytes, content, error))
        return result;
    // opened is set even when no name is found, telling a file without the keys from a missing
    // one.
    result.opened = true;
    const IniDocument ini(content);
    for (const auto& name : names) {
        // Names absent from the section are left out of values, not stored as empty.
        if (auto value = ini.value("General", name))
            result.values[name] = *value;
    }
    return result;
}

} // namespace sys

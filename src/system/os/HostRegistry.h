#pragma once
// The host's key "Software\Brackwater\Kelta32", sub-key "General". Windows:
// the registry, under the current user's root or, for the desktop user, under
// the users' root and that user's SID text. POSIX: the INI file
// Brackwater/Kelta32.ini, section [General], in the configuration folder of
// the current user or of the desktop user (SUDO_UID, else PKEXEC_UID).

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sys {

// POSIX: the host's settings files are read up to this size; a larger one
// is not a settings file and counts as unreadable.
inline constexpr std::size_t MaxHostSettingsBytes = 1024 * 1024;

struct HostKeyResult {
    bool opened = false;                       // the key could be found and opened
    std::map<std::string, std::string> values; // the values asked for that exist
};

// Reads the named values of the "General" sub-key. desktopUser chooses the
// hive of the user who owns the desktop shell; without such a user, or when
// any step of finding that user's key fails, opened is false.
HostKeyResult readHostGeneralKey(bool desktopUser, const std::vector<std::string>& names);

// The current user's configuration folder with a trailing separator
// ($XDG_CONFIG_HOME, else ~/.config). Windows: the Windows directory.
std::string userConfigFolder();

// The profile file AIS.INI. Windows: in the Windows directory, where the
// profile interface puts a file named without a folder. POSIX: Brackwater/
// in the configuration folder; empty when there is none.
std::string aisProfileFile();

} // namespace sys

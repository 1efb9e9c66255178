/*
 * Builds hidden sibling names for a settings file's loan record and its set-aside copy. The loan
 * calls themselves report no open loan, success, and nothing to take back.
 */
#include "os/SettingsHandOver.h"

namespace sys {

std::string settingsLoanRecord(const std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\");
    // For example, C:\a\s.ini becomes C:\a\.s.ini.kept, and a bare s.ini becomes .s.ini.kept.
    return slash == std::string::npos ? "." + path + ".kept"
                                      : path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".kept";
}

std::string settingsSetAside(const std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? "." + path + ".untrusted"
                                      : path.substr(0, slash + 1) + "." + path.substr(slash + 1) + ".untrusted";
}

bool settingsLoanOpen(const std::string&)
{
    return false;
}

bool lendSettings(const SettingsLoan&, unsigned)
{
    return true;
}

TakeBack takeBackSettings(const SettingsLoan&, std::vector<std::string>*)
{
    return TakeBack::Nothing;
}

} // namespace sys

#include "os/SettingsHandOver.h"

#include "os/IniFile.h"
#include "os/posix/NewFilePosix.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace sys {

namespace {

using posix::flushFolder;
using posix::folderOf;
using posix::nameOf;
using posix::writeNewFile;

// Settings files are small; a lent file larger than this is not read.
constexpr off_t MaxLentFileBytes = 64 * 1024 * 1024;

int openNoFollow(const std::string& path, int flags)
{
    int fd = -1;
    do {
        fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// The bytes of a regular file, read without following a link.
std::optional<std::string> readRegular(const std::string& path, struct stat* info = nullptr)
{
    const int fd = openNoFollow(path, O_RDONLY);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > MaxLentFileBytes) {
        ::close(fd);
        errno = EINVAL;
        return std::nullopt;
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        content.append(buffer, static_cast<std::size_t>(n));
        if (static_cast<off_t>(content.size()) > MaxLentFileBytes)
            break;
    }
    ::close(fd);
    if (info)
        *info = st;
    return content;
}

bool holdsSecret(const SettingsLoan& loan, const std::string& content)
{
    for (const std::string& key : loan.secretKeys) {
        const auto value = IniFile::findValue(content, loan.secretSection, key);
        if (value && !value->empty())
            return true;
    }
    return false;
}

// The mode the settings file gets back: never writable by group or others
// nor special, and unreadable by them while it holds a secret.
mode_t returnedMode(const SettingsLoan& loan, const std::string& content, mode_t mode)
{
    mode &= 0644;
    mode |= S_IRUSR | S_IWUSR;
    if (holdsSecret(loan, content))
        mode &= ~(S_IRGRP | S_IROTH);
    return mode;
}

bool sameText(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

std::string trimmed(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

// The section and key of every value line, in file order.
std::vector<std::pair<std::string, std::string>> iniKeys(const std::string& content)
{
    std::vector<std::pair<std::string, std::string>> keys;
    std::string section;
    std::size_t start = 0;
    while (start < content.size()) {
        std::size_t end = content.find('\n', start);
        if (end == std::string::npos)
            end = content.size();
        const std::string line = trimmed(content.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            const auto close = line.find(']');
            section = trimmed(line.substr(1, close == std::string::npos ? std::string::npos : close - 1));
            continue;
        }
        const auto equals = line.find('=');
        if (equals != std::string::npos && equals > 0)
            keys.emplace_back(section, trimmed(line.substr(0, equals)));
    }
    return keys;
}

} // namespace

std::string settingsSetAside(const std::string& path)
{
    return folderOf(path) + "/." + nameOf(path) + ".untrusted";
}

std::string settingsLoanRecord(const std::string& path)
{
    return folderOf(path) + "/." + nameOf(path) + ".kept";
}

bool settingsLoanOpen(const std::string& path)
{
    struct stat record {};
    return ::lstat(settingsLoanRecord(path).c_str(), &record) == 0 || errno != ENOENT;
}

bool lendSettings(const SettingsLoan& loan, unsigned uid)
{
    // A loan still open (its take-back failed) keeps root's copy: the file
    // in place may be the user's, and never becomes the kept copy.
    if (settingsLoanOpen(loan.path)) {
        errno = EBUSY;
        return false;
    }
    struct stat original {};
    const auto content = readRegular(loan.path, &original);
    if (!content)
        return errno == ENOENT; // no file: nothing to lend
    // The record first, durable, readable by root alone.
    if (!writeNewFile(settingsLoanRecord(loan.path), *content, 0600))
        return false;
    std::string lent = *content;
    for (const std::string& key : loan.secretKeys) {
        const auto value = IniFile::findValue(lent, loan.secretSection, key);
        if (value && !value->empty())
            lent = IniFile::withValue(lent, loan.secretSection, key, std::string());
    }
    const mode_t mode = (original.st_mode & 0644) | S_IRUSR | S_IWUSR; // no secret left in it
    bool ok = writeNewFile(loan.path, lent, mode);
    int error = errno;
    if (ok) {
        // Given away through the descriptor of the very file just written.
        const int fd = openNoFollow(loan.path, O_RDONLY);
        struct stat opened {};
        ok = fd >= 0 && ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_nlink == 1 &&
             opened.st_uid == ::geteuid() && ::fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(-1)) == 0;
        error = errno;
        if (fd >= 0)
            ::close(fd);
    }
    if (!ok) {
        takeBackSettings(loan);
        errno = error;
    }
    return ok;
}

TakeBack takeBackSettings(const SettingsLoan& loan, std::vector<std::string>* ignored)
{
    if (::geteuid() != 0)
        return TakeBack::Nothing;
    const std::string record = settingsLoanRecord(loan.path);
    const auto kept = readRegular(record);
    if (!kept) {
        struct stat info {};
        const auto content = readRegular(loan.path, &info);
        if (!content || info.st_uid == 0)
            return TakeBack::Nothing;
        // Left with a user without a record of a loan: whatever that user
        // wrote may relax a start check or choose what runs as root. Only
        // the result section is kept; the file as found stays beside it,
        // root's alone, for an administrator to read.
        std::string settings;
        for (const std::string& key : loan.resultKeys) {
            if (const auto value = IniFile::findValue(*content, loan.resultSection, key))
                settings = IniFile::withValue(settings, loan.resultSection, key, *value);
        }
        if (ignored) {
            ignored->clear();
            for (const auto& [section, key] : iniKeys(*content)) {
                const bool result = sameText(section, loan.resultSection) &&
                                    std::any_of(loan.resultKeys.begin(), loan.resultKeys.end(),
                                                [&key](const std::string& kept) { return sameText(kept, key); });
                const std::string name = "[" + section + "] " + key;
                if (!result && std::find(ignored->begin(), ignored->end(), name) == ignored->end())
                    ignored->push_back(name);
            }
        }
        if (!writeNewFile(settingsSetAside(loan.path), *content, 0600))
            return TakeBack::Failed;
        if (!writeNewFile(loan.path, settings, returnedMode(loan, settings, info.st_mode)))
            return TakeBack::Failed;
        return TakeBack::Unrecorded;
    }
    // Only the result section comes from the lent file; a missing or
    // strange file leaves the kept values (the result "not installed").
    std::string settings = *kept;
    struct stat info {};
    info.st_mode = 0600;
    if (const auto lent = readRegular(loan.path, &info)) {
        for (const std::string& key : loan.resultKeys) {
            if (const auto value = IniFile::findValue(*lent, loan.resultSection, key))
                settings = IniFile::withValue(settings, loan.resultSection, key, *value);
        }
    }
    if (!writeNewFile(loan.path, settings, returnedMode(loan, settings, info.st_mode)))
        return TakeBack::Failed;
    ::unlink(record.c_str());
    flushFolder(folderOf(loan.path));
    return TakeBack::Restored;
}

} // namespace sys

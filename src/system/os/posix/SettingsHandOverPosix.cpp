#include "os/SettingsHandOver.h"

#include "os/IniFile.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

namespace sys {

namespace {

// Settings files are small; a lent file larger than this is not read.
constexpr off_t MaxLentFileBytes = 64 * 1024 * 1024;

std::string folderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

std::string nameOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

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

void flushFolder(const std::string& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

// Writes content as a new file of this process with mode, flushed, and
// renames it over path; the folder is flushed.
bool writeNewFile(const std::string& path, const std::string& content, mode_t mode)
{
    const std::string folder = folderOf(path);
    std::random_device random;
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        temporary = folder + "/." + nameOf(path) + "." + std::to_string(random()) + ".new";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            return false;
    }
    if (fd < 0)
        return false;
    bool ok = ::fchmod(fd, mode) == 0;
    std::size_t done = 0;
    while (ok && done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    ok = ok && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) {
        flushFolder(folder);
        return true;
    }
    const int error = errno;
    ::unlink(temporary.c_str());
    errno = error;
    return false;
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

} // namespace

std::string settingsLoanRecord(const std::string& path)
{
    return folderOf(path) + "/." + nameOf(path) + ".kept";
}

bool lendSettings(const SettingsLoan& loan, unsigned uid)
{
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

TakeBack takeBackSettings(const SettingsLoan& loan)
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
        // Left with a user by a hand-over that kept no record: root's again,
        // as a new file.
        if (!writeNewFile(loan.path, *content, returnedMode(loan, *content, info.st_mode)))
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

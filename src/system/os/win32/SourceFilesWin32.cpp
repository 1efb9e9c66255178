#include "os/SourceFiles.h"

#include "Win32Handles.h"

#include "WideText.h"

#include <windows.h>

#include <cstdlib>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace sys {

namespace {

std::int64_t milliseconds(const FILETIME& t)
{
    const std::int64_t ticks = (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    if (ticks == 0)
        return 0;
    return (ticks - 116444736000000000LL) / 10000;
}

// While it lives, this thread acts with the desktop user's rights: the token
// of the process that owns the shell window ("Progman"), as an installer is
// started. The process keeps its own token for everything else.
class DesktopUserRights final {
public:
    DesktopUserRights() = default;
    ~DesktopUserRights()
    {
        // A thread that cannot be itself again must not go on as anyone.
        if (active_ && !::RevertToSelf())
            std::abort();
    }
    DesktopUserRights(const DesktopUserRights&) = delete;
    DesktopUserRights& operator=(const DesktopUserRights&) = delete;

    // False, with error set, when there is a desktop user whose rights could
    // not be taken. Without a shell window there is no desktop user, and
    // nothing is taken (as on POSIX when no desktop user is named).
    bool take(std::string& error)
    {
        win32::ShellStep step = win32::ShellStep::None;
        DWORD code = 0;
        const win32::UniqueHandle token =
            win32::openShellToken(PROCESS_QUERY_INFORMATION, TOKEN_DUPLICATE | TOKEN_QUERY, step, code);
        switch (step) {
        case win32::ShellStep::None:
            break;
        case win32::ShellStep::FindWindow:
            return true;
        case win32::ShellStep::ProcessId:
            return failed("GetWindowThreadProcessId()", code, error);
        case win32::ShellStep::OpenProcess:
            return failed("OpenProcess()", code, error);
        case win32::ShellStep::OpenToken:
            return failed("OpenProcessToken()", code, error);
        }
        HANDLE raw = nullptr;
        if (!::DuplicateTokenEx(token.get(), TOKEN_IMPERSONATE | TOKEN_QUERY, nullptr, SecurityImpersonation,
                                TokenImpersonation, &raw))
            return failed("DuplicateTokenEx()", ::GetLastError(), error);
        win32::UniqueHandle impersonation(raw);
        if (!::ImpersonateLoggedOnUser(impersonation.get()))
            return failed("ImpersonateLoggedOnUser()", ::GetLastError(), error);
        active_ = true;
        return true;
    }

private:
    static bool failed(const char* call, DWORD code, std::string& error)
    {
        error = "cannot be read as the desktop user (" + std::string(call) + " failed, error " +
                std::to_string(code) + ")";
        return false;
    }

    bool active_ = false;
};

} // namespace

int openSourceFile(const std::string& path, bool asDesktopUser, std::string& error)
{
    HANDLE file = INVALID_HANDLE_VALUE;
    DWORD openError = 0;
    {
        // Only the open is the user's: the handle keeps the access it was
        // granted then. Should the path name a pipe, its server may learn who
        // opened it but never act as that user.
        DesktopUserRights rights;
        if (asDesktopUser && !rights.take(error))
            return -1;
        file = ::CreateFileW(
            win32::wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
            FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION,
            nullptr);
        openError = ::GetLastError();
    }
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot be opened (error " + std::to_string(openError) + ")";
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(file) != FILE_TYPE_DISK || !::GetFileInformationByHandle(file, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        ::CloseHandle(file);
        error = "not a regular file (links are not followed)";
        return -1;
    }
    const int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(file), _O_RDONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(file);
        error = "cannot be opened";
    }
    return fd;
}

void closeSourceFile(int descriptor)
{
    ::_close(descriptor);
}

std::int64_t copySourceChunk(int /*from*/, int /*to*/, std::int64_t /*count*/, std::string& /*error*/)
{
    // CopyFileEx works on names, not on open files: the caller copies.
    return CopyUnsupported;
}

bool listSourceFolder(const std::string& folder, bool asDesktopUser, std::vector<SourceEntry>& entries,
                      std::string& error)
{
    entries.clear();
    // The whole listing is the user's: each FindNextFile reads the folder.
    DesktopUserRights rights;
    if (asDesktopUser && !rights.take(error))
        return false;
    const DWORD attributes = ::GetFileAttributesW(win32::wide(folder).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        error = "not a folder (links are not followed)";
        return false;
    }
    std::string pattern = folder;
    if (!pattern.empty() && pattern.back() != '\\' && pattern.back() != '/')
        pattern += '\\';
    pattern += '*';
    WIN32_FIND_DATAW found{};
    HANDLE search = ::FindFirstFileW(win32::wide(pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)
            return true;
        error = "cannot be listed (error " + std::to_string(code) + ")";
        return false;
    }
    do {
        const std::string name = win32::narrow(found.cFileName);
        if (name == "." || name == ".." || (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ||
            (found.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0)
            continue;
        SourceEntry entry;
        entry.name = name;
        entry.folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entry.size = entry.folder ? 0
                                  : static_cast<std::int64_t>((static_cast<std::uint64_t>(found.nFileSizeHigh) << 32) |
                                                              found.nFileSizeLow);
        entry.lastRead = milliseconds(found.ftLastAccessTime);
        entry.lastModified = milliseconds(found.ftLastWriteTime);
        entry.created = milliseconds(found.ftCreationTime);
        entry.ownerWritable = (found.dwFileAttributes & FILE_ATTRIBUTE_READONLY) == 0;
        entries.push_back(std::move(entry));
    } while (::FindNextFileW(search, &found));
    ::FindClose(search);
    return true;
}

long readSourceChunk(int descriptor, char* buffer, std::size_t size)
{
    return ::_read(descriptor, buffer, static_cast<unsigned>(std::min<std::size_t>(size, 1u << 30)));
}

} // namespace sys

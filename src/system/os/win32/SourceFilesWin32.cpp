#include "os/SourceFiles.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace sys {

namespace {

std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), result.data(), n);
    return result;
}

std::string narrow(const wchar_t* text)
{
    const int n = ::WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1)
        return {};
    std::string result(static_cast<std::size_t>(n - 1), '\0');
    ::WideCharToMultiByte(CP_ACP, 0, text, -1, result.data(), n, nullptr, nullptr);
    return result;
}

std::int64_t milliseconds(const FILETIME& t)
{
    const std::int64_t ticks = (static_cast<std::int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    if (ticks == 0)
        return 0;
    return (ticks - 116444736000000000LL) / 10000;
}

} // namespace

int openSourceFile(const std::string& path, bool /*asDesktopUser*/, std::string& error)
{
    HANDLE file = ::CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        error = "cannot be opened (error " + std::to_string(::GetLastError()) + ")";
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

bool listSourceFolder(const std::string& folder, bool /*asDesktopUser*/, std::vector<SourceEntry>& entries,
                      std::string& error)
{
    entries.clear();
    const DWORD attributes = ::GetFileAttributesW(wide(folder).c_str());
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
    HANDLE search = ::FindFirstFileW(wide(pattern).c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_FILE_NOT_FOUND)
            return true;
        error = "cannot be listed (error " + std::to_string(code) + ")";
        return false;
    }
    do {
        const std::string name = narrow(found.cFileName);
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

bool readSourceText(const std::string& path, bool asDesktopUser, std::size_t limit, std::string& content,
                    std::string& error)
{
    content.clear();
    const int fd = openSourceFile(path, asDesktopUser, error);
    if (fd < 0)
        return false;
    char buffer[65536];
    for (;;) {
        const auto n = ::_read(fd, buffer, static_cast<unsigned>(sizeof buffer));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            break;
        }
        if (n == 0) {
            closeSourceFile(fd);
            return true;
        }
        if (content.size() + static_cast<std::size_t>(n) > limit) {
            error = "is larger than " + std::to_string(limit) + " bytes";
            break;
        }
        content.append(buffer, static_cast<std::size_t>(n));
    }
    closeSourceFile(fd);
    content.clear();
    return false;
}

} // namespace sys

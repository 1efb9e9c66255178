/*
 * Writes files so that readers see either the old content or the whole new content. Each writer
 * makes a randomly named temporary file beside the target, writes and flushes it, then swaps it in
 * by ReplaceFile or rename, deleting the temporary on any failure. writeAll is the shared write
 * loop, replaceFileContent falls back to rewriting in place when the folder refuses new files, and
 * flushFileToDisk only flushes a file that already exists.
 */
#include "os/FileSync.h"

#include <windows.h>

#include <random>

namespace sys {

namespace {

bool writeAll(HANDLE file, const std::string& content)
{
    std::size_t done = 0;
    while (done < content.size()) {
        const std::size_t left = content.size() - done;
        // Each write is at most 1 MiB (1u << 20 bytes), so the count fits a DWORD; 3 MiB takes
        // three writes.
        const DWORD chunk = static_cast<DWORD>(left < (1u << 20) ? left : (1u << 20));
        DWORD written = 0;
        // A write that reports zero bytes counts as failure, which keeps the loop from spinning
        // forever.
        if (!::WriteFile(file, content.data() + done, chunk, &written, nullptr) || written == 0)
            return false;
        done += written;
    }
    return true;
}

std::string fullPath(const std::string& name)
{
    // The first call returns the size needed including the terminator, and the second returns the
    // length without it. A second result of size or more means the answer changed between the
    // calls, and the name is then returned unchanged.
    const DWORD size = ::GetFullPathNameA(name.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return name;
    std::string full(size, '\0');
    const DWORD written = ::GetFullPathNameA(name.c_str(), size, full.data(), nullptr);
    if (written == 0 || written >= size)
        return name;
    full.resize(written);
    return full;
}

// For a file whose folder this process cannot write.
bool rewriteInPlace(const std::string& path, const std::string& content)
{
    // Unlike the temporary-file path, this truncates the file and writes into it, so a reader can
    // see partial content while it runs.
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, TRUNCATE_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = writeAll(file, content) && ::FlushFileBuffers(file) != 0;
    return ::CloseHandle(file) != 0 && ok;
}

} // namespace

bool flushFileToDisk(const std::string& path)
{
    HANDLE file = CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    const bool ok = FlushFileBuffers(file) != 0;
    CloseHandle(file);
    return ok;
}

bool replaceFileContent(const std::string& name, const std::string& content)
{
    // ReplaceFile wants the names whole (Wine refuses relative ones), and the
    // new file is made beside the old one whatever the current folder does.
    const std::string path = fullPath(name);
    const DWORD attributes = ::GetFileAttributesA(path.c_str());
    const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
    // Folders and links are refused with ERROR_INVALID_PARAMETER set, never replaced.
    if (exists && (attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    std::random_device random;
    std::string temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    // Up to 16 random names are tried; only a name collision leads to another try, and any other
    // error stops the loop.
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = path + "." + std::to_string(random()) + ".new";
        file = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (file == INVALID_HANDLE_VALUE)
        return exists && ::GetLastError() == ERROR_ACCESS_DENIED && rewriteInPlace(path, content);
    bool ok = writeAll(file, content) && ::FlushFileBuffers(file) != 0;
    ok = ::CloseHandle(file) != 0 && ok;
    // ReplaceFile keeps the old file's security and attributes.
    if (ok)
        ok = exists ? ::ReplaceFileA(path.c_str(), temporary.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                                     nullptr) != 0
                    : ::MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok)
        ::DeleteFileA(temporary.c_str());
    return ok;
}

bool publishFile(const std::string& path, const std::string& content)
{
    std::random_device random;
    std::string temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = path + "." + std::to_string(random()) + ".new";
        file = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        // Any error other than a collision ends the call at once, with no fallback.
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
            return false;
    }
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool ok = writeAll(file, content) && ::FlushFileBuffers(file) != 0;
    ok = ::CloseHandle(file) != 0 && ok;
    // A link found at path is replaced as a name, not followed.
    ok = ok && ::MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok)
        ::DeleteFileA(temporary.c_str());
    return ok;
}

// Like publishFile, but the content is streamed from the source file in 64 KiB pieces instead of
// being passed in memory.
bool publishFileCopy(const std::string& path, const std::string& source)
{
    HANDLE from = ::CreateFileA(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (from == INVALID_HANDLE_VALUE)
        return false;
    std::random_device random;
    std::string temporary;
    HANDLE file = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 16 && file == INVALID_HANDLE_VALUE; ++attempt) {
        temporary = path + "." + std::to_string(random()) + ".new";
        file = ::CreateFileA(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS)
            break;
    }
    if (file == INVALID_HANDLE_VALUE) {
        ::CloseHandle(from);
        return false;
    }
    std::string piece(std::size_t(1) << 16, '\0');
    bool ok = true;
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(from, piece.data(), static_cast<DWORD>(piece.size()), &read, nullptr)) {
            ok = false;
            break;
        }
        if (read == 0)
            break;
        // The piece is shrunk to the bytes read for writeAll, then grown back so the next read has
        // the full buffer.
        piece.resize(read);
        ok = writeAll(file, piece);
        piece.resize(std::size_t(1) << 16);
        if (!ok)
            break;
    }
    ::CloseHandle(from);
    ok = ok && ::FlushFileBuffers(file) != 0;
    ok = ::CloseHandle(file) != 0 && ok;
    // As in publishFile, a link at path is replaced as a name, and the temporary is deleted if any
    // step failed.
    ok = ok && ::MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
    if (!ok)
        ::DeleteFileA(temporary.c_str());
    return ok;
}

} // namespace sys

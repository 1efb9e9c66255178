/*
 * Wraps a Windows file handle that several processes share as a control file. open gives read and
 * write access shared with others, create writes a new file only once, and single-byte locks plus
 * positioned reads let participants coordinate through it. close releases the handle and with it
 * every lock; the destructor calls close.
 */
#include "os/ControlFile.h"

#include <windows.h>

namespace sys {

namespace {

HANDLE asHandle(void* handle)
{
    return static_cast<HANDLE>(handle);
}

// Splits a 64-bit offset into the two DWORD halves that LockFile, UnlockFile and SetFilePointer
// take; for example 0x100000005 gives low 5 and high 1.
DWORD lowPart(std::int64_t value)
{
    return static_cast<DWORD>(static_cast<std::uint64_t>(value) & 0xFFFFFFFFu);
}

DWORD highPart(std::int64_t value)
{
    return static_cast<DWORD>(static_cast<std::uint64_t>(value) >> 32);
}

// The system's text for the calling thread's last error.
std::string lastErrorText()
{
    const DWORD code = ::GetLastError();
    char* text = nullptr;
    const DWORD length =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    // Without system text the result is "error " followed by the code.
    std::string result = length > 0 && text ? std::string(text, length) : "error " + std::to_string(code);
    if (text)
        ::LocalFree(text);
    // Trailing line breaks, spaces and periods are trimmed so the text can sit inside a longer
    // sentence.
    while (!result.empty() &&
           (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' || result.back() == '.'))
        result.pop_back();
    return result;
}

} // namespace

ControlFile::~ControlFile()
{
    close();
}

bool ControlFile::open(const std::string& path, std::string* error)
{
    // Closing first keeps a reopen from leaking the earlier handle and its locks.
    close();
    // Read and write, denying nothing to the other participants.
    handle_ = ::CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (!isOpen() && error)
        *error = lastErrorText();
    return isOpen();
}

bool ControlFile::create(const std::string& path, const std::string& content, std::string* error)
{
    HANDLE file = ::CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // An existing file counts as success and its content is left untouched, so several
        // participants can call create for the same path.
        if (::GetLastError() == ERROR_FILE_EXISTS)
            return true;
        if (error)
            *error = lastErrorText();
        return false;
    }
    DWORD written = 0;
    bool ok = ::WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr) &&
              written == content.size();
    if (!ok && error)
        *error = lastErrorText();
    // The handle is closed even after a failed write; the result is true only if both the write
    // and the close succeeded.
    ok = ::CloseHandle(file) != 0 && ok;
    return ok;
}

void ControlFile::close()
{
    if (isOpen()) {
        ::CloseHandle(asHandle(handle_)); // drops every lock held through this handle
        handle_ = INVALID_HANDLE_VALUE;
    }
}

bool ControlFile::isOpen() const
{
    // Both INVALID_HANDLE_VALUE and a null handle count as closed.
    return asHandle(handle_) != INVALID_HANDLE_VALUE && handle_ != nullptr;
}

bool ControlFile::lockByte(std::int64_t offset)
{
    // Negative offsets are refused before they are split; the lock covers exactly one byte.
    return isOpen() && offset >= 0 && ::LockFile(asHandle(handle_), lowPart(offset), highPart(offset), 1, 0) != FALSE;
}

bool ControlFile::unlockByte(std::int64_t offset)
{
    return isOpen() && offset >= 0 && ::UnlockFile(asHandle(handle_), lowPart(offset), highPart(offset), 1, 0) != FALSE;
}

int ControlFile::readAt(std::int64_t offset, int length, char* buffer)
{
    if (!isOpen() || offset < 0 || length < 0)
        return -1;
    LONG high = static_cast<LONG>(highPart(offset));
    ::SetLastError(NO_ERROR); // a low part of 0xFFFFFFFF is only an error when this changes
    const DWORD low = ::SetFilePointer(asHandle(handle_), static_cast<LONG>(lowPart(offset)), &high, FILE_BEGIN);
    if (low == INVALID_SET_FILE_POINTER && ::GetLastError() != NO_ERROR)
        return -1;
    // The read fails when the range overlaps a lock that another process
    // holds; locks through this handle do not hinder it.
    DWORD read = 0;
    if (!::ReadFile(asHandle(handle_), buffer, static_cast<DWORD>(length), &read, nullptr))
        return -1;
    // The count can be less than length, and is 0 at or past the end of the file.
    return static_cast<int>(read);
}

} // namespace sys

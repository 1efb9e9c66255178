#pragma once
// A file shared between processes through one-byte locks, with positioned
// reads that fail over ranges another process has locked. Windows: LockFile
// and ReadFile. POSIX: open-file-description locks, which belong to this open
// file as Windows locks belong to one handle; a read first asks F_OFD_GETLK
// over the bytes it would cover.

#include <cstdint>
#include <string>

namespace sys {

class ControlFile final {
public:
    ControlFile() = default;
    ~ControlFile();
    ControlFile(const ControlFile&) = delete;
    ControlFile& operator=(const ControlFile&) = delete;

    // Opens an existing file for reading and writing, denying nothing to
    // others. POSIX: a link is not followed (the open fails). When it fails,
    // error (if given) gets the system's reason.
    bool open(const std::string& path, std::string* error = nullptr);
    // Creates the file with content unless something already has the name
    // (then true, and open decides). Exclusive creation, no link followed;
    // POSIX: readable and writable for every user (the host's other users
    // take their locks in it), and made with the desktop user's rights while
    // running elevated, so it appears only where that user could put it.
    // When it fails, error (if given) gets the system's reason.
    static bool create(const std::string& path, const std::string& content, std::string* error = nullptr);
    void close();
    bool isOpen() const;

    // Locks or unlocks one byte; a lock fails at once when another holds it.
    bool lockByte(std::int64_t offset);
    bool unlockByte(std::int64_t offset);

    // Reads up to length bytes at offset. -1 when the read fails (another
    // process holds a lock over the range); fewer bytes at the end of the file.
    int readAt(std::int64_t offset, int length, char* buffer);

private:
#ifdef _WIN32
    void* handle_ = reinterpret_cast<void*>(static_cast<std::intptr_t>(-1));
#else
    int fd_ = -1;
#endif
};

} // namespace sys

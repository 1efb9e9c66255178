#include "os/SingleInstance.h"

#include <windows.h>

namespace sys {

NamedMutex::~NamedMutex()
{
    release();
}

bool NamedMutex::create(const std::string& name, const std::string&)
{
    release();
    // No security attributes, not initially owned: only its existence counts.
    HANDLE handle = ::CreateMutexA(nullptr, FALSE, name.c_str());
    const DWORD error = ::GetLastError();
    if (handle == nullptr)
        return true; // could not be made for another reason: not a second copy
    if (error == ERROR_ALREADY_EXISTS) {
        // A refused copy ends at once; it has no reason to keep the other's mutex alive.
        ::CloseHandle(handle);
        return false;
    }
    handle_ = handle;
    return true;
}

void NamedMutex::release()
{
    if (handle_ != nullptr) {
        ::CloseHandle(static_cast<HANDLE>(handle_));
        handle_ = nullptr;
    }
}

} // namespace sys

#pragma once
// Small owners for the Windows handles of the platform layer, so that no path
// has to remember to close one. Included by the Win32 sources only.

#include <windows.h>

#include <utility>

namespace sys::win32 {

// A kernel object handle (process, token, mutex, file, pipe). Both null and
// INVALID_HANDLE_VALUE mean "none", since the Windows calls use either.
class UniqueHandle final {
public:
    UniqueHandle() = default;
    explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    HANDLE get() const { return handle_; }
    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    explicit operator bool() const { return valid(); }
    HANDLE release() { return std::exchange(handle_, nullptr); }
    // For a call that hands a new handle back through a pointer.
    HANDLE* receive()
    {
        reset();
        return &handle_;
    }
    void reset(HANDLE handle = nullptr)
    {
        if (valid())
            ::CloseHandle(handle_);
        handle_ = handle;
    }

private:
    HANDLE handle_ = nullptr;
};

// An open registry key.
class UniqueKey final {
public:
    UniqueKey() = default;
    ~UniqueKey()
    {
        if (key_ != nullptr)
            ::RegCloseKey(key_);
    }
    UniqueKey(const UniqueKey&) = delete;
    UniqueKey& operator=(const UniqueKey&) = delete;

    HKEY get() const { return key_; }
    HKEY* receive() { return &key_; }
    explicit operator bool() const { return key_ != nullptr; }

private:
    HKEY key_ = nullptr;
};

// A library loaded for one look-up.
class UniqueLibrary final {
public:
    explicit UniqueLibrary(const char* name) : module_(::LoadLibraryA(name)) {}
    ~UniqueLibrary()
    {
        if (module_ != nullptr)
            ::FreeLibrary(module_);
    }
    UniqueLibrary(const UniqueLibrary&) = delete;
    UniqueLibrary& operator=(const UniqueLibrary&) = delete;

    explicit operator bool() const { return module_ != nullptr; }

    // The exported function, cast to the type the caller names.
    template <typename Function> Function function(const char* name) const
    {
        if (module_ == nullptr)
            return nullptr;
        // Through the generic function type, which any function pointer may pass.
        return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(::GetProcAddress(module_, name)));
    }

private:
    HMODULE module_ = nullptr;
};

// Memory that a Windows call allocated with LocalAlloc for the caller.
// The token of the process that owns the desktop shell's window ("Progman"):
// the desktop user's. Empty when a step fails; Failed then names the step
// and Error holds its error code.
enum class ShellStep { None, FindWindow, ProcessId, OpenProcess, OpenToken };

inline UniqueHandle openShellToken(DWORD processAccess, DWORD tokenAccess, ShellStep& failed, DWORD& error)
{
    failed = ShellStep::None;
    error = 0;
    const auto fail = [&](ShellStep step) {
        failed = step;
        error = ::GetLastError();
        return UniqueHandle();
    };
    const HWND shell = ::FindWindowA("Progman", nullptr);
    if (shell == nullptr)
        return fail(ShellStep::FindWindow);
    DWORD processId = 0;
    ::GetWindowThreadProcessId(shell, &processId);
    if (processId == 0)
        return fail(ShellStep::ProcessId);
    const UniqueHandle process(::OpenProcess(processAccess, FALSE, processId));
    if (!process)
        return fail(ShellStep::OpenProcess);
    UniqueHandle token;
    if (!::OpenProcessToken(process.get(), tokenAccess, token.receive()))
        return fail(ShellStep::OpenToken);
    return token;
}

template <typename T> class LocalMemory final {
public:
    LocalMemory() = default;
    ~LocalMemory()
    {
        if (memory_ != nullptr)
            ::LocalFree(memory_);
    }
    LocalMemory(const LocalMemory&) = delete;
    LocalMemory& operator=(const LocalMemory&) = delete;

    T* get() const { return memory_; }
    T** receive() { return &memory_; }

private:
    T* memory_ = nullptr;
};

} // namespace sys::win32

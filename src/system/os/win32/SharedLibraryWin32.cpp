#include "os/SharedLibrary.h"

#include <windows.h>

namespace sys {

namespace {

// The system's text for code. Some texts name the file as an insert ("%1 is
// not a valid Win32 application."); subject fills it.
std::string systemMessage(DWORD code, const std::string& subject)
{
    char* text = nullptr;
    const DWORD n =
        ::FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<char*>(&text), 0, nullptr);
    std::string message = n && text ? std::string(text, n) : "error " + std::to_string(code);
    if (text)
        ::LocalFree(text);
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r' || message.back() == ' '))
        message.pop_back();
    for (std::size_t at = message.find("%1"); at != std::string::npos; at = message.find("%1", at + subject.size()))
        message.replace(at, 2, subject);
    return message;
}

} // namespace

SharedLibrary::SharedLibrary(const std::string& name) : name_(name)
{
    // The program's folder and the system's, never the current folder.
    handle_ = reinterpret_cast<void*>(
        ::LoadLibraryExA(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (!handle_)
        error_ = name + ": " + systemMessage(::GetLastError(), name);
}

void* SharedLibrary::symbol(const char* name)
{
    if (!handle_)
        return nullptr;
    void* address = reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
    if (!address)
        error_ = name_ + ": " + name + ": " + systemMessage(::GetLastError(), name);
    return address;
}

} // namespace sys

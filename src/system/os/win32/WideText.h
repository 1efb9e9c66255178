#pragma once
// Text in the ANSI code page, as the platform layer takes it, for the wide
// Windows calls. Included by the Win32 sources only.

#include <windows.h>

#include <string>

namespace sys::win32 {

inline std::wstring wide(const std::string& text)
{
    if (text.empty())
        return {};
    const int n = ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring result(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), result.data(), n);
    return result;
}

} // namespace sys::win32

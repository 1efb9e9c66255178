// Records how Windows hands this program its command line: its own module
// path, then every argument CommandLineToArgvW finds, each in UTF-8 and
// followed by a NUL, written to the file named by MARLOWEN_ARGV_OUT.

#include <windows.h>

#include <shellapi.h>

#include <fstream>
#include <string>

namespace {

std::string utf8(const wchar_t* text)
{
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<std::size_t>(n) : 1, '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}

} // namespace

int main()
{
    wchar_t target[MAX_PATH * 4]{};
    if (::GetEnvironmentVariableW(L"MARLOWEN_ARGV_OUT", target, MAX_PATH * 4) == 0)
        return 2;
    wchar_t module[MAX_PATH * 4]{};
    ::GetModuleFileNameW(nullptr, module, MAX_PATH * 4);
    int count = 0;
    wchar_t** words = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << utf8(module) << '\0';
    for (int i = 0; i < count; ++i)
        out << utf8(words[i]) << '\0';
    ::LocalFree(words);
    return 0;
}

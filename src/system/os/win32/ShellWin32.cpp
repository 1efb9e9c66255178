#include "os/Shell.h"

#include <windows.h>
#include <shellapi.h>

namespace sys {

bool openDocument(const std::string& path, const std::string& workingFolder)
{
    const HINSTANCE result = ::ShellExecuteA(nullptr, "open", path.c_str(), nullptr,
                                             workingFolder.empty() ? nullptr : workingFolder.c_str(), SW_SHOWNORMAL);
    // Values above 32 mean the program was started.
    return reinterpret_cast<INT_PTR>(result) > 32;
}

} // namespace sys

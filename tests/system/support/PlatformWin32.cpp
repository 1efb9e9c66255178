/*
 * Detects Wine by looking for its wine_get_version export in the loaded ntdll.
 */
#include "Platform.h"

#include <windows.h>

namespace testsupport {

bool runningUnderWine()
{
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

} // namespace testsupport

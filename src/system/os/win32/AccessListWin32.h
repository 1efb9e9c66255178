#pragma once
// Windows only: how the start checks judge one owner and access list, apart
// from reading them, so that every kind of list can be tried on a system
// (such as Wine) that does not keep the lists set on its files.

#include <windows.h>

namespace sys::win32 {

// Why another user than Administrators, SYSTEM or TrustedInstaller could
// change an object with this owner and access list (a null dacl is a NULL
// DACL), or nullptr when no one could. A folder above the program folder
// (folderAbove) may let others add entries, not remove or rename them.
const char* accessFaultOf(PSID owner, PACL dacl, bool folderAbove);

} // namespace sys::win32

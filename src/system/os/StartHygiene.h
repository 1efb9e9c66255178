#pragma once
// The first thing the program does, before Qt starts or any library is
// loaded by name: an elevated process loads no code and reads no
// configuration from a place another user can write.
// Windows: libraries load only from the program's folder and System32 (not
// from the current folder, PATH or the Windows folder), for every run. When
// elevated, the variables of untrustedStartVariables() are removed, and
// OPENSSL_CONF, OPENSSL_MODULES and OPENSSL_ENGINES name places inside the
// program folder ("openssl.cnf", "ossl-modules", "engines-3"; the package
// ships none of them), so OpenSSL never reads the folders compiled into it
// (such as C:\usr\local\ssl, which any user may create).
// POSIX: the loader's own search is the system's (a sudo or pkexec start
// already resets the environment); when elevated (effective user 0) the same
// variables are removed, for a start that kept its caller's environment. The
// OpenSSL folders stay the system's, which root owns.

#include <string>
#include <vector>

namespace sys {

// The variables that make OpenSSL, libcurl, libpq or Qt load code,
// configuration or trusted certificates from a place the environment names.
const std::vector<std::string>& untrustedStartVariables();

struct StartHygiene {
    bool elevated = false;
    // Windows: the library search was restricted (always true on POSIX).
    bool librarySearchRestricted = false;
    // The variables that were set and have been removed or replaced.
    std::vector<std::string> removed;
};

StartHygiene secureProcessStart();

} // namespace sys

// Runs the program's first step (sys::secureProcessStart) and then prints,
// one line each, whether it ran elevated, every variable named on the command
// line as "NAME=value" or "NAME unset", and (Windows) whether a library
// named after "--load" is found by its bare name: "loaded" or "not loaded".

#include "os/StartHygiene.h"

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

int main(int argc, char** argv)
{
    const sys::StartHygiene hygiene = sys::secureProcessStart();
    std::cout << (hygiene.elevated ? "elevated" : "not elevated") << std::endl;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--load") == 0 && i + 1 < argc) {
#ifdef _WIN32
            const HMODULE library = ::LoadLibraryA(argv[++i]);
            std::cout << (library != nullptr ? "loaded" : "not loaded") << std::endl;
#else
            ++i;
            std::cout << "not loaded" << std::endl;
#endif
            continue;
        }
        const char* value = std::getenv(argv[i]);
        if (value == nullptr)
            std::cout << argv[i] << " unset" << std::endl;
        else
            std::cout << argv[i] << '=' << value << std::endl;
    }
    return 0;
}

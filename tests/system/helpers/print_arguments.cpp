// Prints the arguments this program was given, one per line between "[" and
// "]", as the platform layer reads them from its command line.

#include "os/ProcessEnvironment.h"

#include <iostream>

int main(int argc, char** argv)
{
    for (const auto& argument : sys::commandLineArguments(argc, argv))
        std::cout << '[' << argument << ']' << '\n';
    std::cout << "end" << std::endl;
    return 0;
}

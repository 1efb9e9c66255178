// Holds the single-instance guard of the given name until its input says
// "stop" or ends. Prints "held", or "taken" when another process has it.

#include "os/SingleInstance.h"

#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: guard_holder NAME\n";
        return 2;
    }
    sys::NamedMutex guard;
    if (!guard.create(argv[1])) {
        std::cout << "taken" << std::endl;
        return 1;
    }
    std::cout << "held" << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line.rfind("stop", 0) != 0) {
    }
    return 0;
}

// marlowen-ktuser: takes locks in a host user-control file (KTUSER.CTL) the
// way a participant of the host does, and holds them until told to stop.
//
//   marlowen-ktuser FILE ACTION...
//     slot N        user slot N (1-99), taken under the guard byte
//     slots A-B     user slots A to B
//     exclusive     the exclusive byte
//     byte OFFSET   any single byte
//
//   marlowen-ktuser --help | -h | --version
//
// Prints "held" once everything is locked, then waits for a line "stop" or
// the end of its input, and releases the locks. Exit status 1 when a lock
// cannot be had ("failed: ..." names it), 2 on wrong use (the usage on
// standard error); --help or -h, as the first argument or in place of an
// action, prints the usage on standard output and exits 0.

#include "ExclusiveAccess.h"
#include "os/ControlFile.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

namespace {

int usage(std::ostream& out, int status)
{
    out << "usage: marlowen-ktuser FILE (slot N | slots A-B | exclusive | byte OFFSET)...\n"
           "       marlowen-ktuser --help | --version\n";
    out.flush();
    return status;
}

int usage()
{
    return usage(std::cerr, 2);
}

bool isHelp(const std::string& arg)
{
    return arg == "--help" || arg == "-h";
}

bool parseNumber(const std::string& text, long& value)
{
    try {
        std::size_t used = 0;
        value = std::stol(text, &used);
        return used == text.size();
    } catch (...) {
        return false;
    }
}

} // namespace

int main(int argc, char** argv)
{
    using sys::ExclusiveAccess;
    if (argc >= 2 && isHelp(argv[1]))
        return usage(std::cout, 0);
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::cout << "marlowen-ktuser " MARLOWEN_TOOL_VERSION << std::endl;
        return 0;
    }
    if (argc < 3)
        return usage();
    std::vector<long> offsets;
    for (int i = 2; i < argc; ++i) {
        const std::string action = argv[i];
        long a = 0;
        long b = 0;
        if (isHelp(action)) {
            return usage(std::cout, 0);
        } else if (action == "exclusive") {
            offsets.push_back(ExclusiveAccess::ExclusiveByte);
        } else if (action == "slot" && i + 1 < argc && parseNumber(argv[++i], a) && a >= 1 && a <= 99) {
            offsets.push_back(ExclusiveAccess::SlotBase + a);
        } else if (action == "slots" && i + 1 < argc) {
            const std::string range = argv[++i];
            const auto dash = range.find('-');
            if (dash == std::string::npos || !parseNumber(range.substr(0, dash), a) ||
                !parseNumber(range.substr(dash + 1), b) || a < 1 || b > 99 || a > b)
                return usage();
            for (long n = a; n <= b; ++n)
                offsets.push_back(ExclusiveAccess::SlotBase + n);
        } else if (action == "byte" && i + 1 < argc && parseNumber(argv[++i], a) && a >= 0) {
            offsets.push_back(a);
        } else {
            return usage();
        }
    }

    sys::ControlFile file;
    if (!file.open(argv[1])) {
        std::cout << "failed: cannot open " << argv[1] << std::endl;
        return 1;
    }
    for (const long offset : offsets) {
        // Slots are taken under the guard byte, as every participant does.
        const bool guarded = offset != ExclusiveAccess::GuardByte;
        bool guard = false;
        for (int attempt = 0; guarded && !guard && attempt < ExclusiveAccess::GuardAttempts; ++attempt) {
            guard = file.lockByte(ExclusiveAccess::GuardByte);
            if (!guard)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        if (guarded && !guard) {
            std::cout << "failed: guard byte" << std::endl;
            return 1;
        }
        const bool locked = file.lockByte(offset);
        if (guarded)
            file.unlockByte(ExclusiveAccess::GuardByte);
        if (!locked) {
            std::cout << "failed: byte " << offset << std::endl;
            return 1;
        }
    }
    std::cout << "held" << std::endl;

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line == "stop")
            break;
    }
    for (const long offset : offsets)
        file.unlockByte(offset);
    file.close();
    return 0;
}

// marlowen-sample-installer: a stand-in for an update installer, for tests
// and the demo. Copied under an update's name ("20240101 001 Fix.EXE") it
// behaves like a real installer started with "/s": it records its result code
// (and optionally an error text) in [Update Status] UpdateResult/UpdateError
// of TARNWELD.INI in its working folder.
//
// What it does comes from key=value lines appended to its own file after a
// line "MARLOWEN-SAMPLE-BEHAVIOUR" (so a copy carries them through any
// download), from a side file beside it, "<its path>.result", or from its
// own file name, later ones overriding earlier ones:
//   result=N      the result code to record (file name: a word "rc=N"); default 0
//   error=TEXT    the text for UpdateError (file name: none)
//   delay=MS      milliseconds to take before recording
//   write=no      leave TARNWELD.INI untouched (file name: the word "noresult")
// It prints what it did, so a test can see it ran.
//
//   marlowen-sample-installer [/s]
//   marlowen-sample-installer --help | -h | --version
//
// Any other argument is wrong use: the usage on standard error, exit status
// 2, and TARNWELD.INI untouched.

#include "os/IniFile.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>

namespace {

int usage(std::ostream& out, int status)
{
    out << "usage: marlowen-sample-installer [/s]\n"
           "       marlowen-sample-installer --help | --version\n";
    out.flush();
    return status;
}

bool isSilentSwitch(const std::string& arg)
{
    return arg == "/s" || arg == "/S";
}

struct Behaviour {
    std::string result = "0";
    std::string error;
    int delayMs = 0;
    bool write = true;
};

std::string baseName(const std::string& path)
{
    const auto cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

Behaviour fromName(const std::string& name)
{
    Behaviour b;
    std::size_t pos = 0;
    while (pos < name.size()) {
        std::size_t end = name.find(' ', pos);
        if (end == std::string::npos)
            end = name.size();
        std::string word = name.substr(pos, end - pos);
        const auto dot = word.rfind('.');
        if (dot != std::string::npos && end == name.size())
            word = word.substr(0, dot);
        if (word.rfind("rc=", 0) == 0)
            b.result = word.substr(3);
        else if (word == "noresult")
            b.write = false;
        pos = end + 1;
    }
    return b;
}

void applyLines(std::istream& in, Behaviour& b)
{
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const std::string value = line.substr(eq + 1);
        if (key == "result")
            b.result = value;
        else if (key == "error")
            b.error = value;
        else if (key == "delay")
            b.delayMs = std::stoi(value);
        else if (key == "write")
            b.write = value != "no";
    }
}

void applySideFile(const std::string& path, Behaviour& b)
{
    std::ifstream in(path + ".result");
    applyLines(in, b);
}

// The lines after the marker in the last few kilobytes of the file.
void applyTrailer(const std::string& path, Behaviour& b)
{
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in)
        return;
    const std::streamoff size = in.tellg();
    const std::streamoff from = size > 4096 ? size - 4096 : 0;
    in.seekg(from);
    std::string tail(static_cast<std::size_t>(size - from), '\0');
    in.read(tail.data(), static_cast<std::streamsize>(tail.size()));
    const std::string marker = std::string("\nMARLOWEN-SAMPLE-") + "BEHAVIOUR\n";
    const auto at = tail.rfind(marker);
    if (at == std::string::npos)
        return;
    std::istringstream lines(tail.substr(at + marker.size()));
    applyLines(lines, b);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1) {
        const std::string arg = argv[1];
        if (arg == "--help" || arg == "-h")
            return usage(std::cout, 0);
        if (arg == "--version" && argc == 2) {
            std::cout << "marlowen-sample-installer " MARLOWEN_TOOL_VERSION << std::endl;
            return 0;
        }
        if (argc > 2 || !isSilentSwitch(arg))
            return usage(std::cerr, 2);
    }
    const std::string self = argc > 0 ? argv[0] : "";
    Behaviour b = fromName(baseName(self));
    applyTrailer(self, b);
    applySideFile(self, b);
    if (b.delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(b.delayMs));
    if (b.write) {
        sys::IniFile::writeValue("TARNWELD.INI", "Update Status", "UpdateResult", b.result);
        if (!b.error.empty())
            sys::IniFile::writeValue("TARNWELD.INI", "Update Status", "UpdateError", b.error);
    }
    std::cout << "installed " << baseName(self) << " result " << (b.write ? b.result : "(none)")
              << (argc > 1 ? std::string(" ") + argv[1] : std::string()) << std::endl;
    return 0;
}

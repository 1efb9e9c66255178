// Built with MinGW by tst_selfupdate_wine and run under Wine: starts the
// restart script the way the program does on Windows, through the detached
// start of the platform layer. argv[1] names a file holding what follows
// "cmd.exe /d /c"; argv[2] is the working folder.

#include "os/Detached.h"

#include <cstdio>
#include <fstream>
#include <sstream>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    std::ifstream file(argv[1], std::ios::binary);
    std::stringstream command;
    command << file.rdbuf();
    sys::LaunchFailure failure;
    if (!sys::startDetached({sys::commandInterpreter(), "/d", "/c", command.str()}, argv[2], failure)) {
        std::fprintf(stderr, "%s failed: %ld\n", failure.call.c_str(), failure.error);
        return 1;
    }
    return 0;
}

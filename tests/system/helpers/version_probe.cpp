// A program with a version of its own (2.3.4.1234), for the version reader's tests.
#include "os/FileVersion.h"

#include <cstdio>

int main()
{
    std::puts(sys::embeddedFileVersion());
    return 0;
}

// Makes a top-level window of the given class (for the tests: the desktop
// shell's "Progman" or the development environment's "TAppBuilder") and keeps
// it until its input says "stop" or ends. Prints "ready" once the window exists.

#include <windows.h>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::cerr << "usage: window_owner CLASS\n";
        return 2;
    }
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = ::DefWindowProcA;
    windowClass.hInstance = ::GetModuleHandleA(nullptr);
    windowClass.lpszClassName = argv[1];
    if (::RegisterClassA(&windowClass) == 0) {
        std::cout << "failed: class" << std::endl;
        return 1;
    }
    const HWND window = ::CreateWindowExA(0, argv[1], argv[1], WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                          windowClass.hInstance, nullptr);
    if (window == nullptr) {
        std::cout << "failed: window " << ::GetLastError() << std::endl;
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line.rfind("stop", 0) != 0) {
    }
    ::DestroyWindow(window);
    return 0;
}

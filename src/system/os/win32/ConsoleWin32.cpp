/*
 * Turns off console echo while the object lives and restores the saved mode when it is destroyed;
 * when standard input is not a console nothing changes and fromTerminal reports false.
 */
#include "os/Console.h"

#include <windows.h>

namespace sys {

struct QuietInput::Saved {
    HANDLE input = nullptr;
    DWORD mode = 0;
};

QuietInput::QuietInput()
{
    const HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    // GetConsoleMode fails for a pipe or a file.
    if (input == nullptr || input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &mode))
        return;
    // saved_ is set only once the mode was read, so the destructor restores only what this
    // constructor changed.
    saved_ = std::make_unique<Saved>();
    saved_->input = input;
    saved_->mode = mode;
    ::SetConsoleMode(input, mode & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
}

QuietInput::~QuietInput()
{
    if (saved_)
        ::SetConsoleMode(saved_->input, saved_->mode);
}

bool QuietInput::fromTerminal() const
{
    return saved_ != nullptr;
}

} // namespace sys

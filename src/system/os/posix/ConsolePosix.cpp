/*
 * Switches off echo of standard input while a QuietInput lives and restores the saved mode when it
 * is destroyed; when stdin is no terminal, nothing changes.
 */
#include "os/Console.h"

#include <termios.h>
#include <unistd.h>

namespace sys {

struct QuietInput::Saved {
    termios mode{};
};

QuietInput::QuietInput()
{
    termios mode{};
    if (::isatty(STDIN_FILENO) == 0 || ::tcgetattr(STDIN_FILENO, &mode) != 0)
        return;
    saved_ = std::make_unique<Saved>();
    saved_->mode = mode;
    mode.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &mode);
}

QuietInput::~QuietInput()
{
    if (saved_)
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_->mode);
}

bool QuietInput::fromTerminal() const
{
    // True only when the terminal mode was read and saved.
    return saved_ != nullptr;
}

} // namespace sys

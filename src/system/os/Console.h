#pragma once
// Typing a secret at the console: while a QuietInput lives, what is typed on
// standard input is not shown. POSIX: the terminal's ECHO flag. Windows: the
// console's ENABLE_ECHO_INPUT mode. When standard input is no terminal or
// console (a pipe, a file) nothing changes.

#include <memory>

namespace sys {

class QuietInput final {
public:
    QuietInput();
    ~QuietInput(); // the echo as it was
    QuietInput(const QuietInput&) = delete;
    QuietInput& operator=(const QuietInput&) = delete;

    // True when standard input is a terminal or console (and its echo is off).
    bool fromTerminal() const;

private:
    struct Saved;
    std::unique_ptr<Saved> saved_;
};

} // namespace sys

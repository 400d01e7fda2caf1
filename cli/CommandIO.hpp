#pragma once

#include <iosfwd>

#include "platform/StandardInput.hpp"

namespace velantrix {

// Where a command reads and writes: its text streams, and the descriptor of standard input for
// the hook payload and the terminal test.
struct CommandIO {
    std::istream& in;
    std::ostream& out;
    std::ostream& err;
    int inputFd = input::standardInput;

    bool inputIsTerminal() const { return input::isTerminal(inputFd); }
};

}  // namespace velantrix

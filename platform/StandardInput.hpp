#pragma once

#include <cstddef>

#include "platform/LocalSocket.hpp"

namespace velantrix {

// Waiting on and reading an input descriptor (standard input unless a test names another).
namespace input {

inline constexpr int standardInput = 0;

// Whether the descriptor is an interactive terminal.
bool isTerminal(int fd);

struct PollOutcome {
    int ready = 0;          // the poll call's result: 1 when the descriptor has news, 0 on time-out
    bool readable = false;  // data can be read
    bool hungUp = false;    // the writer has gone
};

// Waits at most timeoutMilliseconds (0: do not wait) for the descriptor to become readable.
PollOutcome pollReadable(int fd, int timeoutMilliseconds);

// One read call of at most count bytes.
SystemCallResult read(int fd, char* buffer, std::size_t count);

}  // namespace input
}  // namespace velantrix

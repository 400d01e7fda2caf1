/*
 * Opens a pseudo-terminal and starts a thread that polls the leader end, appending what arrives,
 * minus carriage returns, to a mutex-guarded text. The destructor stops and joins that thread
 * before closing both ends.
 */
#include "platform/testing/TerminalCapture.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/testing/PseudoTerminal.hpp"

namespace velantrix::testing {

TerminalCapture::TerminalCapture() {
    openPseudoTerminal(leader_, follower_);
    reader_ = std::thread([this] { collect(); });
}

TerminalCapture::~TerminalCapture() {
    // The reader checks stopping_ at least every 20 ms poll timeout, so join returns soon. Closing
    // only afterwards keeps the thread from reading a closed descriptor.
    stopping_ = true;
    reader_.join();
    ::close(follower_);
    ::close(leader_);
}

std::string TerminalCapture::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::size_t TerminalCapture::occurrences(const std::string& fragment) const {
    const std::string all = text();
    std::size_t count = 0;
    // Searching again from at + 1 counts overlapping matches: "aa" occurs twice in "aaa".
    for (auto at = all.find(fragment); at != std::string::npos; at = all.find(fragment, at + 1))
        ++count;
    return count;
}

void TerminalCapture::collect() {
    char chunk[4096];
    while (!stopping_) {
        pollfd ready{leader_, POLLIN, 0};
        const int n = ::poll(&ready, 1, 20);
        if (n <= 0 || (ready.revents & POLLIN) == 0)
            continue;
        const ssize_t got = ::read(leader_, chunk, sizeof chunk);
        if (got <= 0)
            continue;
        std::lock_guard lock(mutex_);
        for (ssize_t i = 0; i < got; ++i)
            if (chunk[i] != '\r')  // the terminal writes each line end as "\r\n"
                text_.push_back(chunk[i]);
    }
}

}  // namespace velantrix::testing

/*
 * Receives datagrams on a Unix socket bound at the given path and keeps each one as a line. Before
 * start() the test pulls waiting lines itself with drain(). After start(), a reader thread moves
 * everything that arrives into lines_ under mutex_, where lines() and linesUpTo() read it. The
 * destructor calls stop() before closing the descriptor, so the thread never reads a closed
 * socket.
 */
#include "platform/testing/FakeJournal.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace velantrix::testing {

FakeJournal::FakeJournal(const std::string& path)
    : path_(path), fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path and its terminating NUL must both fit in sun_path, because the memcpy below copies
    // both.
    if (fd_ < 0 || path.size() >= sizeof address.sun_path)
        throw std::runtime_error("no socket for the fake journal at " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        throw std::runtime_error("cannot bind the fake journal at " + path + ": " +
                                 std::strerror(errno));
    }
}

FakeJournal::~FakeJournal() {
    stop();
    ::close(fd_);
    ::unlink(path_.c_str());
}

std::vector<std::string> FakeJournal::drain() {
    std::vector<std::string> lines;
    char buffer[8192];
    // Reads without blocking until recv fails, which includes an empty queue, so the call returns
    // at once with whatever was waiting.
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0;)
        lines.emplace_back(buffer, static_cast<std::size_t>(n));
    return lines;
}

void FakeJournal::start() {
    reader_ = std::thread([this] {
        while (!stopping_) {
            pollfd readable{fd_, POLLIN, 0};
            ::poll(&readable, 1, 20);
            auto taken = drain();
            std::lock_guard lock(mutex_);
            for (auto& line : taken)
                lines_.push_back(std::move(line));
        }
    });
}

void FakeJournal::stop() {
    stopping_ = true;
    if (reader_.joinable())
        reader_.join();
}

std::vector<std::string> FakeJournal::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

std::vector<std::string> FakeJournal::linesUpTo(const std::string& last) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard lock(mutex_);
            // Only the last line is checked, and only as a suffix: with last "done", a final line
            // "<14>job done" ends the wait.
            if (!lines_.empty() && lines_.back().size() >= last.size() &&
                lines_.back().compare(lines_.back().size() - last.size(), last.size(), last) == 0)
                return lines_;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return {};
}

int syslogPriority(const std::string& line) {
    if (line.empty() || line[0] != '<')
        return -1;
    const auto end = line.find('>');
    // The closing bracket must follow one to three characters, each of them a digit: "<14>x" gives
    // 14, while "<>" and "<1234>" give -1.
    if (end == std::string::npos || end == 1 || end > 4)
        return -1;
    int priority = 0;
    for (std::size_t i = 1; i < end; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
        priority = priority * 10 + (line[i] - '0');
    }
    return priority;
}

}  // namespace velantrix::testing

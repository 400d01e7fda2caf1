/*
 * Feeds code that reads input. TestPipe owns a close-on-exec pipe and writes into its writing end.
 * TestTerminal owns a pseudo-terminal and writes to its leader, so the bytes come out of the
 * follower as typed input.
 */
#include "platform/testing/TestPipe.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/testing/PseudoTerminal.hpp"

namespace velantrix::testing {
namespace {

void writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        // A zero or failed write, other than an interrupted one, throws instead of looping
        // forever. A partial write continues with the rest.
        if (written <= 0)
            throw std::runtime_error("test write failed");
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace

TestPipe::TestPipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    read_ = fds[0];
    write_ = fds[1];
}

TestPipe::~TestPipe() {
    closeWriter();
    ::close(read_);
}

void TestPipe::write(std::string_view bytes) {
    writeAll(write_, bytes);
}

void TestPipe::closeWriter() {
    if (write_ >= 0)
        ::close(write_);
    // Setting -1 makes a second call, including the destructor's, do nothing.
    write_ = -1;
}

TestTerminal::TestTerminal() {
    openPseudoTerminal(leader_, follower_);
}

TestTerminal::~TestTerminal() {
    ::close(follower_);
    ::close(leader_);
}

void TestTerminal::type(std::string_view bytes) {
    writeAll(leader_, bytes);
}

}  // namespace velantrix::testing

#pragma once

#include <string>
#include <vector>

namespace velantrix::testing {

// The server end of local (Unix-domain) stream sockets for tests: listens at a path and hands
// out the descriptors of the connections it accepts. Closes the listening socket and every
// accepted descriptor still open when it goes.
class TestListener {
  public:
    // Binds and listens at path. Throws std::runtime_error when that fails.
    explicit TestListener(const std::string& path);
    ~TestListener();
    TestListener(const TestListener&) = delete;
    TestListener& operator=(const TestListener&) = delete;

    // Waits for the next connection and returns its descriptor, or -1 when accepting fails.
    int accept();
    // Closes a descriptor that accept() returned.
    void closeAccepted(int fd);
    // Hands the listening descriptor over (as systemd hands one to a service): the caller owns
    // it from now on and accept() no longer works here.
    int releaseListening();

  private:
    int fd_ = -1;
    std::vector<int> accepted_;
};

}  // namespace velantrix::testing

#pragma once

#include <optional>
#include <string>

namespace velantrix::testing {

// The service manager's notification socket as a test sees it: a local datagram socket bound at
// a path, which a program under test finds through NOTIFY_SOCKET and tells its state on
// ("READY=1"). Removes its file when it goes.
class FakeNotifySocket {
  public:
    // Binds at path. Throws std::runtime_error when that fails.
    explicit FakeNotifySocket(std::string path);
    ~FakeNotifySocket();
    FakeNotifySocket(const FakeNotifySocket&) = delete;
    FakeNotifySocket& operator=(const FakeNotifySocket&) = delete;

    const std::string& path() const { return path_; }
    // The next message, or absent when none came within the limit.
    std::optional<std::string> receive(double limitSeconds);

  private:
    std::string path_;
    int fd_ = -1;
};

}  // namespace velantrix::testing

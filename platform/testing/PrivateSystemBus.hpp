#pragma once

#include <cstdint>
#include <string>

namespace velantrix::testing {

// A dbus-daemon of the test's own (tests/dbus/system-bus.conf) listening on a socket path the
// test chooses, with the tests' fake logind on it when asked for: a system bus the test may
// stop, freeze and start again without disturbing other tests.
class PrivateSystemBus {
  public:
    // Starts the bus (and the fake) at once; throws when it cannot.
    explicit PrivateSystemBus(std::string socketPath, bool withFakeLogin1 = true);
    ~PrivateSystemBus();
    PrivateSystemBus(const PrivateSystemBus&) = delete;
    PrivateSystemBus& operator=(const PrivateSystemBus&) = delete;

    // The address to put in DBUS_SYSTEM_BUS_ADDRESS.
    std::string address() const { return "unix:path=" + socketPath_; }

    // Stops the bus and the fake (the socket goes with them); start() brings both back.
    void stop();
    void start();
    // Stops the bus daemon's process (SIGSTOP) and lets it go on (SIGCONT): a bus that does not
    // answer, and then answers late.
    void freeze();
    void thaw();

  private:
    std::string socketPath_;
    bool withFake_;
    std::int32_t busPid_ = -1;
    std::int32_t fakePid_ = -1;
    bool frozen_ = false;
};

}  // namespace velantrix::testing

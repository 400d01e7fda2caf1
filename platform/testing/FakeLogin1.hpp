#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/testing/PrivateSystemBus.hpp"

namespace velantrix::testing {

// One inhibitor lock as the fake login manager saw it taken.
struct FakeInhibitor {
    std::string what, who, why, mode;
    std::uint32_t uid = 0;
    std::uint32_t pid = 0;
    bool open = false;  // the taker still holds the descriptor
};

// One login session of the user as the fake login manager shows it.
struct FakeSession {
    std::string id;
    std::string type = "wayland";  // x11, wayland, mir, tty, unspecified
    std::string sessionClass = "user";
    std::string seat = "seat0";  // empty: none
    bool remote = false;
    bool active = true;
};

// The tests' own org.freedesktop.login1 (platform/testing/fakes/FakeLogin1.cpp) on a private bus.
// scripts/test starts one bus with one fake for the whole run and exports
// DBUS_SYSTEM_BUS_ADDRESS; a test program run on its own starts a private pair on first use,
// kept until the program ends. Several test processes share the fake, so every question and
// refusal is about one process id.
class FakeLogin1 {
  public:
    // Makes sure DBUS_SYSTEM_BUS_ADDRESS names a bus on which the fake answers. Throws when
    // neither the exported bus nor a private one can be had.
    static FakeLogin1& instance();
    // A client of the fake on the bus at that address (one of a PrivateSystemBus).
    explicit FakeLogin1(std::string address) : address_(std::move(address)) {}

    // Every lock the process took since the fake started, in order (pid 0: every process).
    std::vector<FakeInhibitor> inhibitors(std::int32_t pid) const;
    // The locks the process still holds, each as "what/mode" (as "sleep:idle/block").
    std::set<std::string> openLocks(std::int32_t pid) const;
    // The process's later Inhibit calls for exactly `what` fail with that D-Bus error; an
    // empty errorName lifts the refusal.
    void failInhibit(std::int32_t pid, const std::string& what, const std::string& errorName,
                     const std::string& message = "") const;
    // Forgets the locks the process holds, as a logind that restarted has: they are listed no
    // more, whatever descriptors the process keeps.
    void forgetLocks(std::int32_t pid) const;

    // How many Suspend calls the process made.
    std::uint32_t suspends(std::int32_t pid) const;
    // Sends PrepareForSleep(start) to the process's bus connections only; returns how many.
    std::uint32_t emitPrepareForSleep(std::int32_t pid, bool start) const;

    // The lid the process sees, through logind's LidClosed and UPower's LidIsClosed.
    void setLid(std::int32_t pid, bool closed) const;
    // Sends the lid's PropertiesChanged of "logind" or "UPower" to the process's connections;
    // returns how many.
    std::uint32_t emitLidChanged(std::int32_t pid, const std::string& service) const;
    // false: logind describes LidClosed to the process as never announced (systemd before 256).
    void setLidAnnounced(std::int32_t pid, bool announced) const;
    // Whether UPower tracks the lid for the process.
    void setUPowerLid(std::int32_t pid, bool present) const;
    // The process's user has the display session (empty: none) and these sessions.
    void setSessions(std::int32_t pid, const std::string& display,
                     const std::vector<FakeSession>& sessions) const;
    // The sessions the process locked, in order.
    std::vector<std::string> lockedSessions(std::int32_t pid) const;
    // Leaves the process's later calls to logind and UPower unanswered (or answers them again).
    void stall(std::int32_t pid, bool stalled) const;

    const std::string& address() const { return address_; }

    FakeLogin1(const FakeLogin1&) = delete;
    FakeLogin1& operator=(const FakeLogin1&) = delete;
    ~FakeLogin1();

  private:
    FakeLogin1();
    void startPrivateBus();

    std::string address_;
    std::string folder_;
    std::unique_ptr<PrivateSystemBus> bus_;
};

}  // namespace velantrix::testing

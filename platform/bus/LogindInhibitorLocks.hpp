#pragma once

#include <chrono>
#include <memory>

#include "platform/InhibitorLocks.hpp"
#include "platform/bus/SystemBusConnection.hpp"

namespace velantrix {

// Inhibitor locks from systemd-logind's Inhibit, asked on the daemon's bus connection; the
// answer comes on the bus thread.
class LogindInhibitorLocks final : public InhibitorLocks {
  public:
    explicit LogindInhibitorLocks(std::shared_ptr<SystemBusConnection> bus,
                                  std::chrono::milliseconds callTimeout = std::chrono::seconds(10))
        : bus_(std::move(bus)), callTimeout_(callTimeout) {}

    void take(const std::string& what, const std::string& who, const std::string& why,
              Taken done) override;

  private:
    std::shared_ptr<SystemBusConnection> bus_;
    std::chrono::milliseconds callTimeout_;
};

}  // namespace velantrix

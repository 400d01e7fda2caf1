#pragma once

#include <cstdint>
#include <memory>

#include "platform/testing/SpawnedShell.hpp"

namespace velantrix::testing {

// A stand-in for an agent on the real system that talks to its model on loopback: this process
// listens on 127.0.0.1 as the model, and a shell is started whose child, bash, connects, sends a
// plain request at once and then reads answers until it is stopped (its own children, cat among
// them, hold the connection too). Built once the request has arrived; throws
// std::runtime_error when the agent does not connect or send within 10 s.
class LoopbackAgent {
  public:
    // bash also opens extraDescriptors descriptors on /dev/null and starts children processes
    // (sleep) that hold every descriptor it has.
    explicit LoopbackAgent(int extraDescriptors = 0, int children = 0);
    ~LoopbackAgent();
    LoopbackAgent(const LoopbackAgent&) = delete;
    LoopbackAgent& operator=(const LoopbackAgent&) = delete;

    // The shell at the top of the agent's tree.
    std::int32_t pid() const { return shell_->pid(); }
    // The model's port on 127.0.0.1.
    std::uint16_t port() const { return port_; }
    // The model answers the request.
    void answer();

  private:
    int model_ = -1;
    int connection_ = -1;
    std::uint16_t port_ = 0;
    std::unique_ptr<SpawnedShell> shell_;
};

}  // namespace velantrix::testing

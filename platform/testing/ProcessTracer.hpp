#pragma once

#include <cstdint>

namespace velantrix::testing {

// Attaches to a process as its tracer (without stopping it) for the life of the guard, the way
// a debugger would; the calling thread must outlive it. traced() tells whether the kernel let it.
class ProcessTracer {
  public:
    explicit ProcessTracer(std::int32_t pid);
    ~ProcessTracer();
    ProcessTracer(const ProcessTracer&) = delete;
    ProcessTracer& operator=(const ProcessTracer&) = delete;
    bool traced() const { return traced_; }

  private:
    std::int32_t pid_;
    bool traced_ = false;
};

}  // namespace velantrix::testing

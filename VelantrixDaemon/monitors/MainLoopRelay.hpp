#pragma once

#include <memory>
#include <utility>

#include "platform/Scheduler.hpp"

namespace velantrix {

// Hands a monitor's work from other threads (a sensor's event thread) or from late callbacks to
// the main loop, only while the monitor lives. The monitor owns one relay and destroys it (on the
// main loop) before anything a relayed step touches; a step still queued then does nothing.
class MainLoopRelay {
  public:
    explicit MainLoopRelay(Scheduler& scheduler)
        : scheduler_(&scheduler), alive_(std::make_shared<bool>(true)) {}
    MainLoopRelay(const MainLoopRelay&) = delete;
    MainLoopRelay& operator=(const MainLoopRelay&) = delete;

    // A handler callable from any thread that runs step on the main loop, later.
    template <typename Step>
    auto posting(Step step) const {
        return [scheduler = scheduler_, weak = std::weak_ptr<bool>(alive_),
                step = std::move(step)](auto... args) {
            scheduler->post([weak, step, args...] {
                if (weak.lock())
                    step(args...);
            });
        };
    }

    // A handler for the main loop that runs step at once, while the owner lives.
    template <typename Step>
    auto guarded(Step step) const {
        return [weak = std::weak_ptr<bool>(alive_), step = std::move(step)](auto&&... args) {
            if (weak.lock())
                step(std::forward<decltype(args)>(args)...);
        };
    }

  private:
    Scheduler* scheduler_;
    std::shared_ptr<bool> alive_;
};

}  // namespace velantrix

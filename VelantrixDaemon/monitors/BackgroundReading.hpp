#pragma once

#include <functional>
#include <memory>
#include <utility>

#include "platform/BackgroundWork.hpp"
#include "platform/Scheduler.hpp"

namespace velantrix {

// A sensor read that a driver may hold up (a battery or an ACPI thermal zone answered by the
// embedded controller, the lid's ACPI state) run on the background work instead of the main
// loop, one at a time: its value comes back to the main loop through `arrived`. A read that never
// returns holds one thread of the background work and no more, and nothing on the main loop waits
// for it. Main loop only; a value that arrives after the owner is gone is dropped.
template <typename Value>
class BackgroundReading {
  public:
    using Read = std::function<Value()>;
    using Arrived = std::function<void(Value)>;

    // read runs on a background thread (whatever it touches must outlive the owner, as a
    // shared_ptr it holds); arrived runs on the main loop.
    BackgroundReading(BackgroundWork& work, Scheduler& scheduler, Read read, Arrived arrived)
        : work_(work),
          scheduler_(scheduler),
          read_(std::move(read)),
          state_(std::make_shared<State>(State{std::move(arrived)})) {}
    ~BackgroundReading() { state_->ownerGone = true; }
    BackgroundReading(const BackgroundReading&) = delete;
    BackgroundReading& operator=(const BackgroundReading&) = delete;

    // Reads now; the read under way, if any, will do.
    void request() {
        if (!state_->reading)
            start();
    }

    // Reads now, or once more after the read under way (which may have missed a change noticed
    // now); any number of such asks make one more read.
    void requestAfterNow() {
        if (state_->reading)
            state_->again = true;
        else
            start();
    }

    // A read is under way.
    bool reading() const { return state_->reading; }

  private:
    struct State {
        Arrived arrived;
        bool reading = false;
        bool again = false;
        bool ownerGone = false;
    };

    // The read is handed to the background work from a step of its own on the main loop, after
    // whatever asked for it: a request's answer then goes out before a worker thread is woken,
    // which may take the processor from the main loop for as long as its read runs.
    void start() {
        state_->reading = true;
        state_->again = false;
        scheduler_.post([self = this, weak = std::weak_ptr<State>(state_)] {
            const auto state = weak.lock();
            if (state && !state->ownerGone)
                self->dispatch();
        });
    }

    void dispatch() {
        work_.run([read = read_, scheduler = &scheduler_, self = this,
                   weak = std::weak_ptr<State>(state_)] {
            auto value = std::make_shared<Value>(read());
            scheduler->post([self, weak, value] {
                // Held while the handler runs, which may end the owner.
                const auto state = weak.lock();
                if (!state || state->ownerGone)
                    return;
                state->reading = false;
                const Arrived arrived = state->arrived;
                arrived(std::move(*value));
                if (!state->ownerGone && state->again && !state->reading)
                    self->start();
            });
        });
    }

    BackgroundWork& work_;
    Scheduler& scheduler_;
    Read read_;
    std::shared_ptr<State> state_;
};

}  // namespace velantrix

#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "platform/BackgroundWork.hpp"
#include "platform/Logger.hpp"
#include "platform/Scheduler.hpp"

namespace velantrix {

// A sensor read that a driver may hold up (a battery or an ACPI thermal zone answered by the
// embedded controller, the lid's ACPI state) run on the background work instead of the main
// loop: its value comes back to the main loop through `arrived`. Nothing on the main loop waits
// for a read.
//
// One read is under way at a time. A read still out after stallAfter seconds has stalled
// (`stalled` runs): the sensor's value is unknown from then on (stalled() is true, logged once)
// until a read comes back, the stalled one included, whose value is used like any other. Once the
// read under way has stalled, the next ask starts one more read behind it, and no more: a sensor
// whose driver never answers holds at most maxReadsOut threads of the background work, and asks
// while they are all out wait for one of them to come back. Main loop only; a value that arrives
// after the owner is gone is dropped.
//
// Reads therefore run on two threads at once (a stalled one and the one behind it, which a
// wedged driver lets go of together): whatever state the reads share (a log of the problems they
// found, a list of sensors found once) must be locked, and anything else a read keeps must be its
// own.
template <typename Value>
class BackgroundReading {
  public:
    using Read = std::function<Value()>;
    // late: the value's read had stalled before it came back.
    using Arrived = std::function<void(Value, bool late)>;
    using Stalled = std::function<void()>;

    static constexpr int maxReadsOut = 2;

    // read runs on a background thread, beside another read at times (whatever it touches must
    // outlive the owner, as a shared_ptr it holds); arrived and stalled run on the main loop. what
    // names the sensor in the log lines, which go to log (it must outlive this).
    BackgroundReading(BackgroundWork& work, Scheduler& scheduler, const Logger& log,
                      std::string what, double stallAfter, Read read, Arrived arrived,
                      Stalled stalled = {})
        : work_(work),
          scheduler_(scheduler),
          log_(log),
          what_(std::move(what)),
          stallAfter_(stallAfter),
          read_(std::move(read)),
          stalled_(std::move(stalled)),
          state_(std::make_shared<State>(State{std::move(arrived)})),
          stallTimer_(scheduler) {}
    ~BackgroundReading() { state_->ownerGone = true; }
    BackgroundReading(const BackgroundReading&) = delete;
    BackgroundReading& operator=(const BackgroundReading&) = delete;

    // Reads now; the read under way, if any, will do.
    void request() {
        if (!state_->underWay)
            startOrWait();
    }

    // Reads now, or once more after the read under way (which may have missed a change noticed
    // now); any number of such asks make one more read.
    void requestAfterNow() {
        if (state_->underWay)
            state_->again = true;
        else
            startOrWait();
    }

    // A read is under way and has not stalled.
    bool reading() const { return state_->underWay; }
    // A read has stalled and none has come back since.
    bool stalled() const { return state_->stalled; }
    // Reads handed out that have not come back, stalled ones included.
    int readsOut() const { return state_->readsOut; }

  private:
    struct State {
        Arrived arrived;
        bool underWay = false;
        bool again = false;
        bool stalled = false;
        bool ownerGone = false;
        int readsOut = 0;
        // The newest read, and when the first read of the current stall was asked for.
        std::uint64_t newest = 0;
        double askedAt = 0;
        double stalledSince = 0;
    };

    void startOrWait() {
        if (state_->readsOut < maxReadsOut)
            start();
        else
            state_->again = true;  // started when one of those out comes back
    }

    // Starts the read asked for while none could start. The caller has made sure the owner
    // still lives.
    void startIfAsked() {
        if (state_->again && !state_->underWay && state_->readsOut < maxReadsOut)
            start();
    }

    // The read is handed to the background work from a step of its own on the main loop, after
    // whatever asked for it: a request's answer then goes out before a worker thread is woken,
    // which may take the processor from the main loop for as long as its read runs.
    void start() {
        State& state = *state_;
        state.underWay = true;
        state.again = false;
        ++state.readsOut;
        const std::uint64_t number = ++state.newest;
        state.askedAt = scheduler_.monotonicNow();
        stallTimer_.after(stallAfter_, [this] { stall(); });
        scheduler_.post([self = this, weak = std::weak_ptr<State>(state_), number] {
            const auto state = weak.lock();
            if (state && !state->ownerGone)
                self->dispatch(number);
        });
    }

    void dispatch(std::uint64_t number) {
        work_.run([read = read_, scheduler = &scheduler_, self = this,
                   weak = std::weak_ptr<State>(state_), number] {
            auto value = std::make_shared<Value>(read());
            scheduler->post([self, weak, number, value] {
                // Held while the handler runs, which may end the owner.
                const auto state = weak.lock();
                if (state && !state->ownerGone)
                    self->arrive(state, number, std::move(*value));
            });
        });
    }

    void arrive(const std::shared_ptr<State>& state, std::uint64_t number, Value value) {
        --state->readsOut;
        // Only the newest read can still be under way: the others had stalled.
        const bool late = !(state->underWay && number == state->newest);
        if (!late) {
            state->underWay = false;
            stallTimer_.cancel();
        }
        if (state->stalled) {
            state->stalled = false;
            log_.notice(what_ + ": readable again after " +
                        seconds(scheduler_.monotonicNow() - state->stalledSince) + " s");
        }
        const Arrived arrived = state->arrived;
        arrived(std::move(value), late);
        if (!state->ownerGone)
            startIfAsked();
    }

    void stall() {
        stallTimer_.markFired();
        const auto state = state_;
        state->underWay = false;
        if (!state->stalled) {
            state->stalled = true;
            state->stalledSince = state->askedAt;
            log_.error(what_ + ": a read has been out for " + seconds(stallAfter_) +
                       " s — unreadable until one comes back");
        }
        if (stalled_) {
            const Stalled stalled = stalled_;  // the handler may end the owner
            stalled();
        }
        if (!state->ownerGone)
            startIfAsked();
    }

    static std::string seconds(double value) { return std::to_string(std::lround(value)); }

    BackgroundWork& work_;
    Scheduler& scheduler_;
    const Logger& log_;
    const std::string what_;
    const double stallAfter_;
    Read read_;
    Stalled stalled_;
    std::shared_ptr<State> state_;
    ScopedTimer stallTimer_;
};

}  // namespace velantrix

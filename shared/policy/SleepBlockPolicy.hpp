#pragma once

#include <memory>

namespace velantrix {

// The switch that keeps the machine awake while it is idle.
class IdleSleepAsserting {
  public:
    virtual ~IdleSleepAsserting() = default;
    // True while an idle-sleep assertion is held.
    virtual bool hasIdleAssertion() const = 0;
    // Takes the assertion unless one is already held; at most one is ever held. May throw when
    // it cannot be had.
    virtual void ensureIdleAssertion() = 0;
    // Releases the held assertion, if any.
    virtual void releaseIdleAssertion() = 0;
};

// The switch that keeps the machine awake with its lid closed.
class ClamshellSleepControlling {
  public:
    virtual ~ClamshellSleepControlling() = default;
    // true: stay awake with the lid closed; false: normal closed-lid sleep. May throw.
    virtual void setDisableSleep(bool disable) = 0;
};

// Turns the wish "blocked" or "not blocked" into calls on the two switches: always the idle
// switch first, the closed-lid switch second, and both every time (a repeated wish reapplies
// them). Only a failure while blocking reaches the caller.
//
// Not thread-safe: its owner serialises construction and every set() under one lock.
class SleepBlockPolicy {
  public:
    // Lifts a closed-lid block an earlier run may have left behind (errors ignored). The idle
    // switch is not called: a fresh implementation holds nothing.
    SleepBlockPolicy(std::shared_ptr<IdleSleepAsserting> idle,
                     std::shared_ptr<ClamshellSleepControlling> clamshell);

    // Whether the last successful request was to block.
    bool isBlocked() const { return isBlocked_; }

    // Blocking: takes the idle assertion, then switches closed-lid sleep off. When the closed-lid
    // switch throws, the error is rethrown unchanged, isBlocked keeps its value and the idle
    // assertion stays. When only the idle switch throws, closed-lid sleep is switched off all the
    // same, isBlocked becomes true (something is held to let go of) and the idle switch's error
    // is rethrown.
    // Unblocking: releases the idle assertion, switches closed-lid sleep back on (errors
    // ignored) and clears isBlocked. Never throws when unblocking.
    void set(bool blocked);

  private:
    bool isBlocked_ = false;
    std::shared_ptr<IdleSleepAsserting> idle_;
    std::shared_ptr<ClamshellSleepControlling> clamshell_;
};

}  // namespace velantrix

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "shared/model/Assertion.hpp"
#include "shared/model/AwaySummary.hpp"
#include "shared/model/DaemonStatus.hpp"

namespace velantrix {

// The coordinator's answer to an acquire.
struct AcquireResult {
    enum class Kind { cutoutLatched, accepted, paused, overCapacity };
    Kind kind = Kind::accepted;
    // The latch's blocked message for cutoutLatched; empty otherwise.
    std::string message;

    static AcquireResult cutoutLatched(std::string message) {
        return {Kind::cutoutLatched, std::move(message)};
    }
    static AcquireResult accepted() { return {Kind::accepted, {}}; }
    static AcquireResult paused() { return {Kind::paused, {}}; }
    static AcquireResult overCapacity() { return {Kind::overCapacity, {}}; }

    bool operator==(const AcquireResult&) const = default;
};

// The coordinator's answer to a manual hold.
struct HoldResult {
    enum class Kind { placed, rejected, disabled, paused };
    Kind kind = Kind::placed;
    // placed: the hold's key, its duration in seconds and the assertions held right after it.
    std::string key;
    double ttl = 0;
    int count = 0;
    // rejected: the reason shown to the user.
    std::string message;

    static HoldResult placed(std::string key, double ttl, int count) {
        return {Kind::placed, std::move(key), ttl, count, {}};
    }
    static HoldResult rejected(std::string message) {
        return {Kind::rejected, {}, 0, 0, std::move(message)};
    }
    static HoldResult disabled() { return {Kind::disabled, {}, 0, 0, {}}; }
    static HoldResult paused() { return {Kind::paused, {}, 0, 0, {}}; }

    bool operator==(const HoldResult&) const = default;
};

// What the servers (command socket, app service) may ask of the coordinator, and nothing more.
// Every operation runs on the main loop and is called there; an asynchronous one calls its
// completion exactly once, on the main loop, possibly later (after the helper or a cue answered).
// The servers are tested against a double of this; the daemon's coordinator implements it.
class DaemonOperations {
  public:
    template <typename T>
    using Completion = std::function<void(T)>;
    using Done = std::function<void()>;

    virtual ~DaemonOperations() = default;

    virtual void acquire(Assertion assertion, Completion<AcquireResult> done) = 0;
    virtual void placeHold(std::optional<std::string> reason, std::optional<double> ttlSeconds,
                           std::optional<std::int32_t> pid, std::optional<std::string> tool,
                           bool display, Completion<HoldResult> done) = 0;
    // Completes with true when an assertion of that key existed and was removed.
    virtual void releaseAssertion(std::string key, Completion<bool> done) = 0;
    virtual void forceReleaseAll(Done done) = 0;
    virtual void setPaused(bool paused, Done done) = 0;
    // The status now. A subscriber added before it asks gets the status as its first one and is
    // told every change after it, also one of the warnings alone.
    virtual void currentStatus(Completion<DaemonStatus> done) = 0;
    // The pending away summary, handed over once and cleared.
    virtual std::optional<AwaySummary> consumeAwaySummary() = 0;
    virtual void reloadSettings() = 0;
    // Ends the process when the executable was replaced and nothing is held or latched.
    virtual void relaunchIfBinaryReplaced() = 0;
    // How many assertions the registry holds now.
    virtual std::size_t assertionCount() const = 0;
    // What the user must know when assertions are held but the helper has not put the sleep block
    // in place (its last call failed, or it has stopped answering); absent otherwise.
    virtual std::optional<std::string> sleepBlockWarning() const = 0;
    // What the user must know when an assertion wants the display kept on and the login manager
    // refused the lock that keeps it on; absent otherwise.
    virtual std::optional<std::string> displayHoldWarning() const = 0;
    // Whether, with nothing of this user's held, another user's Velantrix keeps the computer
    // awake, as the helper last said.
    virtual bool anotherUserKeepsAwake() const = 0;
};

}  // namespace velantrix

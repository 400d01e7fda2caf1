#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Clock.hpp"
#include "shared/model/Assertion.hpp"
#include "shared/model/AsyncStream.hpp"

namespace velantrix {

// The daemon's one table of keep-awake assertions, at most one per key. Used on the main
// thread only. Every mutation counts in `version()`; two streams report transitions of two
// derived facts: whether any assertion is held (blocking) and whether any assertion wants the
// display kept on. Each stream yields only changes, never the same value twice in a row, and
// when one operation changes both facts the blocking value comes first.
//
// The version counter wraps to 0 after 2^64 - 1 mutations, so that it still changes on every
// mutation (clients compare it for inequality only).
class AssertionRegistry {
  public:
    struct VersionedSnapshot {
        std::vector<Assertion> assertions;
        std::uint64_t version = 0;
    };

    explicit AssertionRegistry(const Clock& clock);

    AssertionRegistry(const AssertionRegistry&) = delete;
    AssertionRegistry& operator=(const AssertionRegistry&) = delete;

    std::uint64_t version() const { return version_; }
    bool isBlocking() const { return !assertions_.empty(); }
    bool wantsDisplay() const;
    std::size_t count() const { return assertions_.size(); }
    // Whether an assertion of that key is held, and how many the process holds, without copying.
    bool contains(std::string_view key) const { return assertions_.find(key) != assertions_.end(); }
    std::size_t count(std::int32_t pid) const;
    // The earliest expiry among the held assertions, or absent when none has one.
    std::optional<double> earliestExpiry() const;

    // Every stored assertion, earliest acquiredAt first (order among equal times undefined).
    std::vector<Assertion> snapshot() const;
    VersionedSnapshot snapshotWithVersion() const;

    // Stores a new key as given (true), or merges into the held assertion of that key (false):
    // keeps key, tool, acquiredAt and origin; takes the new reason and expiry when present;
    // takes the new pid and processName when the new pid is above 0; ORs holdsDisplay; sets
    // lastActivityAt to now and clears waitingFor.
    bool upsert(const Assertion& assertion);
    // True when an assertion with that key was removed.
    bool remove(std::string_view key);
    // Removes every assertion of the process; a pid below 1 removes nothing. Returns how many.
    std::size_t removeAll(std::int32_t pid);
    // Empties the table; counts as a mutation even when it was empty.
    void removeAll();
    // Replaces the whole table; a later entry replaces an earlier one of the same key.
    void restore(const std::vector<Assertion>& assertions);

    // These change a held assertion (and count) or do nothing for an absent key; they never
    // publish.
    void touch(std::string_view key);
    void setExpiry(std::string_view key, std::optional<double> expiresAt);
    void setWaitingFor(std::string_view key, std::optional<std::string> waitingFor);

    // Whether the table is not empty, on every change of that fact.
    AsyncStream<bool>& blockingStateChanges() { return blockingStream_; }
    // Whether some assertion holds the display, on every change of that fact.
    AsyncStream<bool>& displayStateChanges() { return displayStream_; }

  private:
    AssertionRegistry(const Clock& clock,
                      std::pair<AsyncStream<bool>, AsyncStream<bool>::Continuation> blocking,
                      std::pair<AsyncStream<bool>, AsyncStream<bool>::Continuation> display);

    Assertion* find(std::string_view key);
    void bumpVersion() { ++version_; }
    void publishStateChanges();

    const Clock& clock_;
    std::map<std::string, Assertion, std::less<>> assertions_;
    bool wasBlocking_ = false;
    std::uint64_t version_ = 0;
    AsyncStream<bool> blockingStream_;
    AsyncStream<bool>::Continuation blockingContinuation_;
    AsyncStream<bool> displayStream_;
    AsyncStream<bool>::Continuation displayContinuation_;
    bool wasWantingDisplay_ = false;
};

}  // namespace velantrix

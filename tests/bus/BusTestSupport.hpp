#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/Eventually.hpp"

namespace velantrix::testing {

// Values handed over from another thread (the bus thread), kept in order.
template <typename T>
class Received {
  public:
    void add(T value) {
        std::lock_guard lock(mutex_);
        values_.push_back(std::move(value));
    }
    std::vector<T> all() const {
        std::lock_guard lock(mutex_);
        return values_;
    }
    std::size_t size() const {
        std::lock_guard lock(mutex_);
        return values_.size();
    }
    // Waits until at least count values came.
    bool atLeast(std::size_t count) const {
        return eventually([&] { return size() >= count; });
    }

  private:
    mutable std::mutex mutex_;
    std::vector<T> values_;
};

// The availability reports of a watch, as (available, why).
using AvailabilityReports = Received<std::pair<bool, std::string>>;

// Waits until the last report says `available`.
inline bool lastSays(const AvailabilityReports& reports, bool available) {
    return eventually([&] {
        const auto all = reports.all();
        return !all.empty() && all.back().first == available;
    });
}

}  // namespace velantrix::testing

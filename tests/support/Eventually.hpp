#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace velantrix::testing {

// Waits until a condition holds (checked every few milliseconds), up to a generous limit.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

}  // namespace velantrix::testing

#pragma once

#include <functional>
#include <mutex>
#include <utility>

namespace velantrix {

// Passes on the first value it is given and ignores every later one: a reply that may arrive
// twice (the real answer and a time-out racing it) finishes its waiter exactly once. resume() may
// be called from any thread; the action runs outside the lock, so it may block or resume others.
template <typename T>
class OnceResumer {
  public:
    explicit OnceResumer(std::function<void(T)> action) : action_(std::move(action)) {}
    OnceResumer(const OnceResumer&) = delete;
    OnceResumer& operator=(const OnceResumer&) = delete;

    void resume(T value) {
        std::function<void(T)> action;
        {
            std::lock_guard lock(mutex_);
            if (fired_)
                return;
            fired_ = true;
            action = std::move(action_);  // what the action holds goes once it has run
        }
        action(std::move(value));
    }

  private:
    std::mutex mutex_;
    bool fired_ = false;
    std::function<void(T)> action_;
};

// The same guard for a wait that finishes without a value.
template <>
class OnceResumer<void> {
  public:
    explicit OnceResumer(std::function<void()> action) : action_(std::move(action)) {}
    OnceResumer(const OnceResumer&) = delete;
    OnceResumer& operator=(const OnceResumer&) = delete;

    void resume() {
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            if (fired_)
                return;
            fired_ = true;
            action = std::move(action_);
        }
        action();
    }

  private:
    std::mutex mutex_;
    bool fired_ = false;
    std::function<void()> action_;
};

}  // namespace velantrix

#pragma once

#include <fcntl.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/InhibitorLocks.hpp"

namespace velantrix::testing {

// Inhibitor locks the test hands out: each request waits until the test answers it (with a
// lock on /dev/null, or a refusal), or is answered at once when answerAtOnce is set.
class FakeInhibitorLocks final : public InhibitorLocks {
  public:
    bool answerAtOnce = false;
    // Every `what` asked for, in order.
    std::vector<std::string> asked;

    void take(const std::string& what, const std::string&, const std::string&,
              Taken done) override {
        asked.push_back(what);
        pending_.push_back(std::move(done));
        if (answerAtOnce)
            grant();
    }

    // Answers the oldest request still waiting with a lock; false when none waits.
    bool grant() {
        if (pending_.empty())
            return false;
        auto done = std::move(pending_.front());
        pending_.pop_front();
        done(std::make_shared<InhibitorLock>(::open("/dev/null", O_RDONLY | O_CLOEXEC)),
             std::nullopt);
        return true;
    }
    // Answers the oldest request still waiting with a refusal.
    bool refuse(const std::string& why) {
        if (pending_.empty())
            return false;
        auto done = std::move(pending_.front());
        pending_.pop_front();
        done(nullptr, SleepInhibitorError(EACCES, why));
        return true;
    }
    std::size_t waiting() const { return pending_.size(); }

  private:
    std::deque<Taken> pending_;
};

}  // namespace velantrix::testing

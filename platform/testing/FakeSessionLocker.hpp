#pragma once

#include <deque>
#include <optional>
#include <string>

#include "platform/SessionLocker.hpp"

namespace velantrix::testing {

// The login manager's session lock as the test answers it: each request waits until the test
// answers, unless `outcome` is set to answer at once.
class FakeSessionLocker final : public SessionLocker {
  public:
    std::optional<SessionLockOutcome> outcome;
    int requests = 0;

    void lockOwnSessions(Done done) override {
        ++requests;
        if (outcome)
            done(*outcome);
        else
            pending_.push_back(std::move(done));
    }

    // Answers the oldest request still waiting; false when none waits.
    bool answer(const SessionLockOutcome& answer) {
        if (pending_.empty())
            return false;
        auto done = std::move(pending_.front());
        pending_.pop_front();
        done(answer);
        return true;
    }

  private:
    std::deque<Done> pending_;
};

}  // namespace velantrix::testing

#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "platform/PowerAssertions.hpp"

namespace velantrix::testing {

// Sleep and idle locks the test sets by hand. Answers at once, or, while deferred, when the test
// calls answer() (as the real lister would from its own thread, later).
class FakePowerAssertions final : public PowerAssertions {
  public:
    std::vector<PowerAssertion> assertions;
    int reads = 0;
    bool deferred = false;

    void list(Listed done) override {
        ++reads;
        if (deferred) {
            waiting_.push_back(std::move(done));
            return;
        }
        done(assertions);
    }

    // Answers every question waiting, with the locks set now; returns how many.
    std::size_t answer() {
        auto waiting = takeWaiting();
        for (auto& done : waiting)
            done(assertions);
        return waiting.size();
    }

    // Hands the questions waiting to the test, which may answer them after this fake is gone.
    std::vector<Listed> takeWaiting() { return std::exchange(waiting_, {}); }

  private:
    std::vector<Listed> waiting_;
};

}  // namespace velantrix::testing

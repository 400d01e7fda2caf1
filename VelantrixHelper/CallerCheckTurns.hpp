#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/ThreadCpuTime.hpp"

namespace velantrix {

// Takes the caller checks of each user (peer uid) one at a time, and keeps what they cost the
// helper together within a share of one CPU: a check of a user that used c seconds of processor
// time lets that user's next check start no sooner than c × (1 / share − 1) seconds after it
// ended. A user whose processes hold so many descriptors that each check reads for long, and who
// connects again and again, so costs the helper that share and no more, while the checks of other
// users go on meanwhile, each user's at its own pace.
//
// A check waits for its turn until its deadline and is refused then, with the reason. Waiting
// rather than refusing at once also keeps a client that connects again as soon as it is refused
// from having the helper accept and refuse connections as fast as it can make them.
//
// Safe on any thread. A turn is taken, and given back, on the thread that runs the check: it is
// that thread's processor time that it counts.
class CallerCheckTurns {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    // A turn that came, or why it did not. One that came is given back as it is destroyed,
    // charged with the processor time its thread used meanwhile.
    class Turn {
      public:
        ~Turn();
        Turn(Turn&& other) noexcept;
        Turn& operator=(Turn&&) = delete;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;

        bool came() const { return turns_ != nullptr; }
        // Why it did not come; empty when it did.
        const std::string& refusal() const { return refusal_; }

      private:
        friend class CallerCheckTurns;
        Turn(CallerCheckTurns* turns, std::uint32_t uid, double cpuAtStart)
            : turns_(turns), uid_(uid), cpuAtStart_(cpuAtStart) {}
        explicit Turn(std::string refusal) : refusal_(std::move(refusal)) {}

        CallerCheckTurns* turns_ = nullptr;
        std::uint32_t uid_ = 0;
        double cpuAtStart_ = 0;
        std::string refusal_;
    };

    // share: of one CPU, above 0 and at most 1. cpuSeconds: the processor time the calling thread
    // has used so far.
    explicit CallerCheckTurns(double share, std::function<double()> cpuSeconds = threadCpuSeconds);

    // Waits for the user's turn: no other check of that user under way, and the time its checks
    // used repaid. Does not wait past the deadline: the turn has not come then.
    Turn take(std::uint32_t uid, TimePoint deadline);

  private:
    using Clock = std::chrono::steady_clock;
    struct User {
        bool checking = false;
        int waiting = 0;
        TimePoint notBefore{};
    };

    void giveBack(std::uint32_t uid, double cpuUsed);

    double share_;
    std::function<double()> cpuSeconds_;
    std::mutex mutex_;
    std::condition_variable changed_;
    // Users with a check under way or waiting, or time to repay; under mutex_.
    std::map<std::uint32_t, User> users_;
};

}  // namespace velantrix

/*
 * Rations how much CPU time the helper spends checking each uid's connections. take() lets one
 * check per uid run at a time and blocks, up to a deadline, while another check of that uid is
 * running or the uid's pause has not yet ended. When a Turn is destroyed, giveBack() charges the
 * CPU it used and sets a pause that keeps that uid's checks at share of one CPU. All state sits in
 * users_ behind mutex_, and changed_ wakes the waiters.
 */
#include "VelantrixHelper/CallerCheckTurns.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

namespace velantrix {

CallerCheckTurns::Turn::~Turn() {
    // A moved-from Turn has a null turns_, so CPU is given back only once for each taken turn.
    if (turns_ != nullptr)
        turns_->giveBack(uid_, turns_->cpuSeconds_() - cpuAtStart_);
}

CallerCheckTurns::Turn::Turn(Turn&& other) noexcept
    : turns_(std::exchange(other.turns_, nullptr)),
      uid_(other.uid_),
      cpuAtStart_(other.cpuAtStart_),
      refusal_(std::move(other.refusal_)) {}

CallerCheckTurns::CallerCheckTurns(double share, std::function<double()> cpuSeconds)
    : share_(share), cpuSeconds_(std::move(cpuSeconds)) {}

CallerCheckTurns::Turn CallerCheckTurns::take(std::uint32_t uid, TimePoint deadline) {
    std::unique_lock lock(mutex_);
    const TimePoint start = Clock::now();
    // Drops idle records whose pause has ended; a record with a waiter or a running check stays,
    // so the user referenced below keeps its state.
    std::erase_if(users_, [start](const auto& entry) {
        const User& user = entry.second;
        return !user.checking && user.waiting == 0 && user.notBefore <= start;
    });
    User& user = users_[uid];
    ++user.waiting;
    for (;;) {
        const TimePoint now = Clock::now();
        if (!user.checking && user.notBefore <= now) {
            --user.waiting;
            user.checking = true;
            // Records the CPU clock at the start so the destructor can charge the difference.
            return Turn(this, uid, cpuSeconds_());
        }
        if (now >= deadline) {
            --user.waiting;
            std::ostringstream why;
            why << "its turn did not come in time: ";
            if (user.checking)
                why << "another connection of uid " << uid
                    << " was being checked (the helper checks one connection of a user at a time)";
            else
                why << "the checks of the connections of uid " << uid
                    << " have used the time the helper gives one user (" << share_ * 100
                    << "% of one CPU), and the next may start in "
                    << std::ceil(std::chrono::duration<double>(user.notBefore - now).count() * 10) /
                           10
                    << " s";
            return Turn(why.str());
        }
        // A running check wakes this waiter only through notify_all from giveBack; a pause also
        // wakes it when the pause ends.
        changed_.wait_until(lock, user.checking ? deadline : std::min(deadline, user.notBefore));
    }
}

void CallerCheckTurns::giveBack(std::uint32_t uid, double cpuUsed) {
    {
        std::lock_guard lock(mutex_);
        User& user = users_[uid];
        user.checking = false;
        // The pause is cpuUsed × (1/share − 1). With share 0.25 and 0.2 s used it is 0.6 s, so the
        // check and its pause span 0.8 s, of which 25% was CPU. Negative use counts as 0.
        const std::chrono::duration<double> owed(std::max(0.0, cpuUsed) * (1 / share_ - 1));
        user.notBefore = Clock::now() + std::chrono::duration_cast<Clock::duration>(owed);
    }
    changed_.notify_all();
}

}  // namespace velantrix

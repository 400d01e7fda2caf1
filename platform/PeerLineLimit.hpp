#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/Logger.hpp"

namespace velantrix {

// Keeps the log lines that peers can cause at will (refusals, hand-overs, requests and what they
// change) within a budget per peer uid, so that one user cannot flood the journal past its rate
// limit and have the lines of other users dropped with theirs. A uid may put linesPerUid lines in
// a window that starts with its first line; the ones past that are left out and counted, and as
// the window ends one line says how many: "… 37 lines of uid 1000 left out". The lines of refused
// peers also share one budget of all uids together (refusalsTogether per window): a user may run
// processes under thousands of uids of its own in a user namespace.
//
// Safe to call from any thread. The window's end is brought by `later`, which runs its task once,
// the delay from now, on any thread (the task holds the limit only weakly).
class PeerLineLimit final : public std::enable_shared_from_this<PeerLineLimit> {
  public:
    struct Budget {
        double windowSeconds = 60;
        std::size_t linesPerUid = 100;
        std::size_t refusalsTogether = 100;
    };
    using Later = std::function<void(double delaySeconds, std::function<void()> task)>;

    // `log` says what was left out as a window ends.
    PeerLineLimit(Logger log, Budget budget, Later later);

    // Writes the line through `log` unless the uid's budget is spent.
    void log(const Logger& log, LogLevel level, std::uint32_t uid, const std::string& message);
    // The same for the refusal of a peer, which draws on the budget of every refusal as well.
    void refusal(const Logger& log, LogLevel level, std::uint32_t uid, const std::string& message);

    const Budget& budget() const { return budget_; }

  private:
    struct Window {
        std::size_t written = 0;
        std::size_t leftOut = 0;
    };
    // Whether a line of the key may go out, and when not, counts it as left out. A key's first
    // line opens its window; `opened` then tells to bring its end. mutex_ held.
    bool admitLocked(const std::string& key, std::size_t most, bool& opened);
    void bringEnd(const std::string& key);
    void windowEnded(const std::string& key);

    Logger log_;
    Budget budget_;
    Later later_;
    std::mutex mutex_;
    // By "uid N", and "refused" for the refusals of all uids together.
    std::map<std::string, Window> windows_;
};

// The line within the uid's budget where there is a limit; as it is where there is none.
void logForPeer(const std::shared_ptr<PeerLineLimit>& limit, const Logger& log, LogLevel level,
                std::uint32_t uid, const std::string& message);

}  // namespace velantrix

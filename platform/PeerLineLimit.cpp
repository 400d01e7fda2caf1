/*
 * Limits log lines per peer uid within timed windows. The first line of a key opens its window,
 * and the Later callback ends it after windowSeconds; the window is then forgotten, and the lines
 * it left out are counted in one notice. Counts live in windows_ under mutex_, while logging and
 * scheduling happen outside the lock. Refusals pass first through one window shared by all refused
 * peers, then through the uid's own.
 */
#include "platform/PeerLineLimit.hpp"

#include <sstream>
#include <utility>

namespace velantrix {

namespace {

const std::string kRefused = "refused";

std::string keyOf(std::uint32_t uid) {
    return "uid " + std::to_string(uid);
}

}  // namespace

PeerLineLimit::PeerLineLimit(Logger log, Budget budget, Later later)
    : log_(std::move(log)), budget_(budget), later_(std::move(later)) {}

bool PeerLineLimit::admitLocked(const std::string& key, std::size_t most, bool& opened) {
    // try_emplace leaves an existing window untouched; isNew tells the caller to schedule this
    // window's end, once per window.
    auto [window, isNew] = windows_.try_emplace(key);
    opened = isNew;
    // With most at 3, the fourth line in a window is not written and raises leftOut to 1.
    if (window->second.written < most) {
        ++window->second.written;
        return true;
    }
    ++window->second.leftOut;
    return false;
}

void PeerLineLimit::bringEnd(const std::string& key) {
    // The callback holds only a weak pointer, so a limit destroyed before the window ends logs no
    // summary for it.
    later_(budget_.windowSeconds, [weak = weak_from_this(), key] {
        if (auto self = weak.lock())
            self->windowEnded(key);
    });
}

void PeerLineLimit::log(const Logger& log, LogLevel level, std::uint32_t uid,
                        const std::string& message) {
    const std::string key = keyOf(uid);
    bool opened = false;
    bool admitted = false;
    {
        std::lock_guard lock(mutex_);
        admitted = admitLocked(key, budget_.linesPerUid, opened);
    }
    if (opened)
        bringEnd(key);
    if (admitted)
        log.log(level, message);
}

void PeerLineLimit::refusal(const Logger& log, LogLevel level, std::uint32_t uid,
                            const std::string& message) {
    // All refusals together first: past their budget, no window of a uid is opened for them.
    bool opened = false;
    bool admitted = false;
    {
        std::lock_guard lock(mutex_);
        admitted = admitLocked(kRefused, budget_.refusalsTogether, opened);
    }
    if (opened)
        bringEnd(kRefused);
    if (!admitted)
        return;
    // An admitted refusal still needs room in the uid's own budget, and past it is counted in that
    // uid's summary.
    this->log(log, level, uid, message);
}

void PeerLineLimit::windowEnded(const std::string& key) {
    std::size_t leftOut = 0;
    {
        std::lock_guard lock(mutex_);
        const auto window = windows_.find(key);
        if (window == windows_.end())
            return;
        leftOut = window->second.leftOut;
        windows_.erase(window);
    }
    if (leftOut == 0)
        return;
    std::ostringstream seconds;
    seconds << budget_.windowSeconds;
    // Example: one line left out for uid 1000 in a 60 s window gives "… 1 line of uid 1000 left
    // out in the last 60 s".
    log_.notice("… " + std::to_string(leftOut) + (leftOut == 1 ? " line of " : " lines of ") +
                (key == kRefused ? std::string("refused peers") : key) + " left out in the last " +
                seconds.str() + " s");
}

void logForPeer(const std::shared_ptr<PeerLineLimit>& limit, const Logger& log, LogLevel level,
                std::uint32_t uid, const std::string& message) {
    // Without a limit, every line is logged as it comes.
    if (limit)
        limit->log(log, level, uid, message);
    else
        log.log(level, message);
}

}  // namespace velantrix

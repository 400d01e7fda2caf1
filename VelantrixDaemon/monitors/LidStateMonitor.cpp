#include "VelantrixDaemon/monitors/LidStateMonitor.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {
namespace {

constexpr const char* kInputDevice = "the lid's input device";

}  // namespace

LidStateMonitor::LidStateMonitor(std::unique_ptr<LidSensor> sensor,
                                 std::vector<std::unique_ptr<LidNotices>> notices,
                                 Scheduler& scheduler, BackgroundWork& work)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "LidMonitor"),
      sensor_(std::move(sensor)),
      notices_(std::move(notices)),
      pollTimer_(scheduler),
      // The switch lives as long as a read that still runs after the monitor has gone.
      reading_(
          work, scheduler, log_, "lid switch", 2 * pollInterval,
          [sensor = sensor_] { return sensor->read(); },
          [this](LidReading reading, bool late) { arrived(reading, late); }, [this] { stalled(); }),
      relay_(scheduler) {
    // Read at once, before the daemon serves anyone: the first state is the one it starts with.
    const LidReading first = sensor_->read();
    if (first.position == LidReading::Position::noLid) {
        log_.info("no lid switch — the lid counts as open");
        return;
    }
    hasLid_ = true;
    apply(first, Reading::first);

    // Every source is in place before the first of them can report.
    sources_.resize(1 + notices_.size());
    sources_[0].name = kInputDevice;
    for (std::size_t i = 0; i < notices_.size(); ++i)
        sources_[i + 1].name = notices_[i]->name();

    const auto moved = relay_.posting([this] { refresh(); });
    try {
        sources_[0].watch = sensor_->watch(
            moved, relay_.posting([this](std::string why) { availability(0, false, why); }));
        availability(0, true, {});
    } catch (const std::exception& e) {
        availability(0, false, e.what());
    }
    for (std::size_t i = 0; i < notices_.size(); ++i)
        sources_[i + 1].watch = notices_[i]->watch(
            moved, relay_.posting([this, index = i + 1](bool available, std::string why) {
                availability(index, available, why);
            }));
}

// The watches go first (their threads are joined), then the relay, then the rest.
LidStateMonitor::~LidStateMonitor() {
    sources_.clear();
}

bool LidStateMonitor::hasNotices() const {
    return std::any_of(sources_.begin(), sources_.end(),
                       [](const Source& source) { return source.available; });
}

void LidStateMonitor::refresh() {
    const Reading kind =
        following_ && !reading_.stalled() ? Reading::asItHappened : Reading::afterAGap;
    if (!reading_.reading()) {
        readingKind_ = kind;
        reading_.request();
        return;
    }
    // The read under way may have missed what this one is asked for.
    nextKind_ = nextKind_ == Reading::afterAGap ? Reading::afterAGap : kind;
}

void LidStateMonitor::arrived(const LidReading& reading, bool late) {
    // A read that stalled comes back after a time in which the lid was not followed.
    apply(reading, late ? Reading::afterAGap : readingKind_);
    // What apply() set off may have started a read already; the next one then waits for it.
    if (nextKind_ && !reading_.reading()) {
        readingKind_ = *std::exchange(nextKind_, std::nullopt);
        reading_.request();
    }
}

void LidStateMonitor::apply(const LidReading& reading, Reading kind) {
    problems_.note(reading.problem);
    unreadable_ = !reading.problem.empty();
    const bool closed = reading.position == LidReading::Position::closed;
    if (closed == isLidClosed_)
        return;
    if (kind == Reading::afterAGap)
        return found(closed, std::string("lid found ") + (closed ? "CLOSED" : "OPEN") +
                                 " after a time it was not watched");
    isLidClosed_ = closed;
    log_.notice(std::string("lid ") + (closed ? "CLOSED" : "OPENED"));
    if (kind == Reading::asItHappened && onChange)
        onChange(closed);
}

void LidStateMonitor::found(bool closed, const std::string& line) {
    isLidClosed_ = closed;
    log_.notice(line);
    if (onStateFound)
        onStateFound(closed);
}

void LidStateMonitor::stalled() {
    if (isLidClosed_)
        found(false, "lid counts as OPEN while its switch does not answer");
    // A notice meanwhile: its read starts now, behind the one that stalled.
    if (nextKind_ && !reading_.reading()) {
        nextKind_.reset();
        readingKind_ = Reading::afterAGap;
        reading_.request();
    }
}

void LidStateMonitor::availability(std::size_t index, bool available, const std::string& why) {
    Source& source = sources_[index];
    if (source.told && source.available == available)
        return;
    const bool hadNotices = hasNotices();
    source.told = true;
    source.available = available;
    if (available) {
        log_.info("lid change notices from " + source.name);
        pollingLogged_ = false;
    } else {
        log_.info("no lid change notices from " + source.name + " (" + why + ")");
    }
    // The last source gone: a change may have gone with it.
    if (hadNotices && !hasNotices())
        refresh();
    updateWatching();
}

void LidStateMonitor::setStateMatters(bool matters) {
    if (matters == stateMatters_)
        return;
    stateMatters_ = matters;
    updateWatching();
}

void LidStateMonitor::updateWatching() {
    if (!hasLid_)
        return;
    const bool notices = hasNotices();
    const bool poll = !notices && stateMatters_;
    if (poll && !pollTimer_.isActive()) {
        if (!pollingLogged_)
            log_.notice("no lid change notices — re-reading the lid every 5 s while it matters");
        pollingLogged_ = true;
        pollTimer_.every(pollInterval, [this] { refresh(); });
        refresh();
        following_ = true;
        return;
    }
    if (!poll)
        pollTimer_.cancel();
    if (notices && !following_) {
        // Watched again after a gap: what the switch says now is the state, not a change.
        refresh();
        following_ = true;
    }
    if (!notices && !poll)
        following_ = false;
}

}  // namespace velantrix

#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VelantrixDaemon/monitors/BackgroundReading.hpp"
#include "VelantrixDaemon/monitors/MainLoopRelay.hpp"
#include "VelantrixDaemon/monitors/ProblemLog.hpp"
#include "platform/BackgroundWork.hpp"
#include "platform/LidNotices.hpp"
#include "platform/LidSensor.hpp"
#include "platform/Logger.hpp"
#include "platform/Scheduler.hpp"

namespace velantrix {

// Whether the lid is closed, and every change of it. Reads the switch once while being built,
// then reads it again whenever a source of change notices says the lid moved: the switch's own
// input device where it is readable, and the system services that watch it for every user
// (logind, UPower). While no source gives notices it re-reads the switch every pollInterval
// seconds, but only while the position matters (setStateMatters: the computer is kept awake, a
// safety cutout is latched, or the user is away); otherwise it keeps no timer at all.
// A change seen while the lid was being watched calls onChange. A position found after a time in
// which nobody watched calls onStateFound instead: the state to take over, not a close or an
// open that happened now. A computer without a lid reads as open for the whole run. After the
// reading while being built, the switch is read on the background work (its ACPI state waits for
// the embedded controller, which a wedged firmware holds for seconds), one read at a time; a
// reading is handled when it comes back, and a notice meanwhile makes one more read after it. A
// read out for two poll intervals leaves the position unknown, which counts as open, as a switch
// that cannot be read: onStateFound is told, and what the switch says once it answers again is
// found, not a change. Main loop only.
class LidStateMonitor {
  public:
    static constexpr double pollInterval = 5.0;

    LidStateMonitor(std::unique_ptr<LidSensor> sensor,
                    std::vector<std::unique_ptr<LidNotices>> notices, Scheduler& scheduler,
                    BackgroundWork& work);
    ~LidStateMonitor();
    LidStateMonitor(const LidStateMonitor&) = delete;
    LidStateMonitor& operator=(const LidStateMonitor&) = delete;

    // The last position read (true: closed).
    bool isLidClosed() const { return isLidClosed_; }
    // The lid's switch exists but its position is not known (a read stalled, or the switch could
    // not be read): it counts as open. False on a computer without a lid.
    bool isUnreadable() const { return reading_.stalled() || unreadable_; }

    // Set once by the coordinator; neither is called for the position read while being built.
    std::function<void(bool closed)> onChange;
    std::function<void(bool closed)> onStateFound;

    // Whether the position matters now; drives the re-reads while no notices come.
    void setStateMatters(bool matters);
    bool stateMatters() const { return stateMatters_; }
    bool isPolling() const { return pollTimer_.isActive(); }
    // Whether some source gives change notices now.
    bool hasNotices() const;
    // A read of the switch is under way (and has not stalled).
    bool isReading() const { return reading_.reading(); }
    int readsOut() const { return reading_.readsOut(); }

  private:
    struct Source {
        std::string name;
        bool available = false;
        bool told = false;  // its availability has been logged
        std::unique_ptr<Subscription> watch;
    };

    // The reading at start, one while the lid was watched, or one after a time it was not.
    enum class Reading { first, asItHappened, afterAGap };

    // Asks for a reading of the switch, handled as a change or as found after a gap by whether
    // the lid has been followed until now.
    void refresh();
    void arrived(const LidReading& reading, bool late);
    void apply(const LidReading& reading, Reading kind);
    // Takes a position as it stands, not as a change that happened now.
    void found(bool closed, const std::string& line);
    void stalled();
    void availability(std::size_t index, bool available, const std::string& why);
    void updateWatching();

    Logger log_;
    std::shared_ptr<LidSensor> sensor_;
    std::vector<std::unique_ptr<LidNotices>> notices_;
    bool hasLid_ = false;
    bool isLidClosed_ = false;
    bool stateMatters_ = false;
    // Every change since the last reading would have been seen: a source gave notices or the
    // switch was re-read all along.
    bool following_ = false;
    // The last reading that came back could not read the switch.
    bool unreadable_ = false;
    bool pollingLogged_ = false;
    ProblemLog problems_{log_};
    ScopedTimer pollTimer_;
    BackgroundReading<LidReading> reading_;
    // How the read under way is taken, and how the one asked for after it is (found after a gap
    // when any of those who asked for it came after one).
    Reading readingKind_ = Reading::asItHappened;
    std::optional<Reading> nextKind_;
    MainLoopRelay relay_;
    std::vector<Source> sources_;
};

}  // namespace velantrix

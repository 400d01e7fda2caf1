/*
 * Decides when agent sessions are waiting by polling their status files while the daemon blocks or
 * a session is parked. A tick starts one read on the background work, which sorts and parses the
 * files; the result is posted back to the main loop, where malformed files are logged,
 * assertionSource supplies the current assertions, and the evaluator turns both into actions for
 * onActions. Every callback that outlives a call holds a weak pointer to self_, so it finds no
 * monitor once the monitor is destroyed. assertionSource must be set before ticks do anything, and
 * reading_ keeps at most one read out.
 */
#include "VelantrixDaemon/monitors/SessionStatusMonitor.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

#include "platform/FileSystem.hpp"
#include "shared/model/CLIRequestValidator.hpp"
#include "shared/model/Text.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {
namespace {

// A time as "2026-01-31 18:04:05 +0000" (UTC).
std::string dateText(double secondsSince2001) {
    // Shifts the 2001-based time by kReferenceDateOffset to Unix seconds and drops the fraction;
    // NaN or an infinite input gives "?".
    const double unix = std::floor(secondsSince2001 + kReferenceDateOffset);
    if (!std::isfinite(unix))
        return "?";
    const auto t = static_cast<std::time_t>(unix);
    std::tm parts{};
    // gmtime_r fills the caller's own tm, so formatting does not share the static buffer that
    // gmtime uses.
    if (gmtime_r(&t, &parts) == nullptr)
        return "?";
    char text[64];
    // strftime returns the number of bytes written, or 0 when the text does not fit, so the string
    // never takes unwritten bytes from the buffer.
    const auto length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S +0000", &parts);
    return std::string(text, length);
}

}  // namespace

SessionStatusMonitor::SessionStatusMonitor(Scheduler& scheduler, const Clock& clock,
                                           std::string sessionsDirectory, BackgroundWork& work,
                                           LivenessProbe isProcessAlive)
    : log_(std::string(VelantrixConstants::daemonIdentifier), "SessionStatus"),
      scheduler_(scheduler),
      clock_(clock),
      work_(work),
      sessionsDirectory_(std::move(sessionsDirectory)),
      isProcessAlive_(std::move(isProcessAlive)),
      timer_(scheduler) {}

void SessionStatusMonitor::start() {
    updateTimer();
}

void SessionStatusMonitor::setIsBlocking(bool blocking) {
    if (blocking == isBlocking_)
        return;
    isBlocking_ = blocking;
    updateTimer();
}

void SessionStatusMonitor::updateTimer() {
    // Ticks are wanted while blocking or while the evaluator still holds parked sessions, which
    // need checking even after blocking ends.
    const bool wanted = isBlocking_ || evaluator_.hasParked();
    // The timer is started only when it is idle, so a repeated call does not restart its 10 s
    // period.
    if (wanted && !timer_.isActive())
        timer_.every(tickSeconds, [this] { tick(); });
    else if (!wanted && timer_.isActive())
        timer_.cancel();
}

std::vector<std::string> SessionStatusMonitor::sessionFileNames(const std::string& directory) {
    // The most recently changed files, kept in a heap whose top is the oldest of them; ties go
    // by name, so that the choice does not depend on the listing's order.
    using Entry = std::pair<std::filesystem::file_time_type, std::string>;
    // Orders later write times first and, at equal times, the smaller name first; as the heap's
    // comparator this puts the oldest kept entry at the front, and at equal times the one with the
    // larger name.
    const auto newer = [](const Entry& a, const Entry& b) {
        return a.first != b.first ? a.first > b.first : a.second < b.second;
    };
    std::vector<Entry> newest;
    std::error_code error;
    std::filesystem::directory_iterator entries(directory, error);
    // A listing error stops the loop and keeps what was gathered so far; a folder that cannot be
    // opened gives no names.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        std::string name = entries->path().filename().string();
        if (!ClaudeSessionStatus::isSessionFileName(name))
            continue;
        std::error_code unchanged;
        const auto changed = entries->last_write_time(unchanged);
        // A file whose write time cannot be read ranks as the oldest, so it is the first one
        // dropped once the cap is reached.
        Entry entry{unchanged ? std::filesystem::file_time_type::min() : changed, std::move(name)};
        // At the cap a new entry replaces the front only when it is newer. For example, with 1024
        // files kept, a file older than the oldest of them is skipped.
        if (newest.size() == maxSessionFiles) {
            if (!newer(entry, newest.front()))
                continue;
            // pop_heap moves the oldest entry to the back, where it is overwritten, and the
            // push_heap below restores the heap order.
            std::pop_heap(newest.begin(), newest.end(), newer);
            newest.back() = std::move(entry);
        } else {
            newest.push_back(std::move(entry));
        }
        std::push_heap(newest.begin(), newest.end(), newer);
    }
    // Directory order is not defined: the files are read in name order.
    std::vector<std::string> names;
    names.reserve(newest.size());
    for (auto& entry : newest)
        names.push_back(std::move(entry.second));
    std::sort(names.begin(), names.end());
    return names;
}

SessionStatusMonitor::SessionFiles SessionStatusMonitor::readSessionFiles(
    const std::string& directory) {
    SessionFiles files;
    for (const auto& name : sessionFileNames(directory)) {
        // A file that cannot be read as a regular file within the size cap is skipped without
        // being counted as malformed.
        const auto bytes = readRegularFile(directory + "/" + name, maxStatusFileBytes);
        if (!bytes)
            continue;
        auto status = ClaudeSessionStatus::parse(*bytes);
        if (!status) {
            files.malformed.insert(name);
            continue;
        }
        // Such a status is dropped silently: it is not counted as malformed.
        if (status->sessionID.size() > CLIRequestValidator::maxKeyBytes)
            continue;
        if (status->waitingFor)
            status->waitingFor =
                std::string(text::prefixWithinBytes(*status->waitingFor, maxWaitingForBytes));
        files.statuses.push_back(std::move(*status));
    }
    return files;
}

std::vector<ClaudeSessionStatus> SessionStatusMonitor::readStatuses() {
    SessionFiles files = readSessionFiles(sessionsDirectory_);
    // Runs on the calling thread and updates malformedReported_, as a tick's completion does on
    // the main loop.
    noteMalformed(std::move(files.malformed));
    return std::move(files.statuses);
}

void SessionStatusMonitor::noteMalformed(std::set<std::string> malformed) {
    // Said once for as long as a file stays malformed: the files are read every 10 s. A few are
    // named in one read, the rest counted, so that a folder full of new ones at every read does
    // not flood the log.
    std::size_t unnamed = 0;
    std::size_t named = 0;
    for (const auto& name : malformed) {
        // Only names not reported by the last read count as new. For example, 5 new malformed
        // files give 3 named lines and "and 2 more".
        if (malformedReported_.count(name) != 0)
            continue;
        if (named == maxMalformedNamedPerRead) {
            ++unnamed;
            continue;
        }
        log_.error("session file " + name + " is not a session status — skipped");
        ++named;
    }
    if (unnamed > 0)
        log_.error("and " + std::to_string(unnamed) + " more session files are not session " +
                   "statuses — skipped");
    // The reported set becomes exactly this read's malformed files, counted ones included. A
    // counted file is never named later, a file that leaves the set is forgotten, and a file that
    // breaks again is reported again.
    malformedReported_ = std::move(malformed);
}

void SessionStatusMonitor::tick() {
    // Nothing happens before the coordinator has set assertionSource. A tick that comes while a
    // read is still out is dropped rather than queued.
    if (!assertionSource || reading_)
        return;
    reading_ = true;
    // The job captures only a weak pointer, the scheduler and a copy of the folder path, so the
    // background thread touches no member of the monitor.
    work_.run([self = std::weak_ptr<SessionStatusMonitor*>(self_), scheduler = &scheduler_,
               directory = sessionsDirectory_] {
        auto files = std::make_shared<SessionFiles>(readSessionFiles(directory));
        // The result goes back to the main loop. If the monitor has been destroyed by then, the
        // lock fails and the result is dropped.
        scheduler->post([self, files] {
            if (auto monitor = self.lock())
                (*monitor)->filesRead(std::move(*files));
        });
    });
}

void SessionStatusMonitor::filesRead(SessionFiles files) {
    // reading_ is cleared before anything can return early, so a later tick can always start a new
    // read.
    reading_ = false;
    noteMalformed(std::move(files.malformed));
    // Checked again because assertionSource may have been cleared while the read was out.
    if (!assertionSource)
        return;
    std::weak_ptr<SessionStatusMonitor*> self = self_;
    // The assertions may come later, so the callback carries the statuses with it and finds the
    // monitor only through the weak pointer.
    assertionSource(
        [self, statuses = std::move(files.statuses)](std::vector<Assertion> assertions) {
            if (auto monitor = self.lock())
                (*monitor)->evaluate(assertions, statuses);
        });
}

void SessionStatusMonitor::evaluate(const std::vector<Assertion>& assertions,
                                    const std::vector<ClaudeSessionStatus>& statuses) {
    // The policy and grace period are taken as they stand when the evaluation runs, not as they
    // stood when the tick began.
    const SessionWaitEvaluator::Config config{policy_, graceSeconds_};
    Actions actions =
        evaluator_.evaluate(assertions, statuses, clock_.now(), config, isProcessAlive_);
    for (const auto& action : actions)
        logAction(action);
    // With no actions, or no handler to take them, the timer is updated at once. Otherwise it
    // waits for done, so that ticking follows the parked state after the actions have been
    // applied.
    if (actions.empty() || !onActions) {
        updateTimer();
        return;
    }
    std::weak_ptr<SessionStatusMonitor*> self = self_;
    onActions(std::move(actions), [self] {
        if (auto monitor = self.lock())
            (*monitor)->updateTimer();
    });
}

void SessionStatusMonitor::logAction(const SessionWaitEvaluator::Action& action) const {
    using E = SessionWaitEvaluator;
    // Each kind of action gets its own notice line; any other kind is not logged.
    if (const auto* park = std::get_if<E::Park>(&action))
        log_.notice("session waiting — grace TTL until " + dateText(park->expiresAt) + " on '" +
                    park->key + "'");
    else if (const auto* release = std::get_if<E::Release>(&action))
        log_.notice("session waiting — releasing '" + release->key + "' (policy: sleep)");
    else if (const auto* restore = std::get_if<E::Restore>(&action))
        log_.notice("session resumed — restoring '" + restore->key + "'");
    else if (const auto* reacquire = std::get_if<E::Reacquire>(&action))
        log_.notice("session resumed after its hold was released — re-acquiring '" +
                    reacquire->assertion.key + "'");
}

}  // namespace velantrix

/*
 * Holds keep-awake assertions in a map ordered by key, and turns each mutation into a version
 * bump. The table-changing calls (upsert, remove, restore, removeAll) then run
 * publishStateChanges. That function yields on a stream only when emptiness or wantsDisplay
 * differs from the last value yielded. touch, setExpiry and setWaitingFor skip publishing because
 * they change neither fact. Readers get copies from snapshot, or scan the map for counts and the
 * earliest expiry.
 */
#include "shared/model/AssertionRegistry.hpp"

#include <algorithm>

namespace velantrix {

// Delegates so that each stream and its continuation come from one make() call and share one
// state.
AssertionRegistry::AssertionRegistry(const Clock& clock)
    : AssertionRegistry(clock, AsyncStream<bool>::make(), AsyncStream<bool>::make()) {}

AssertionRegistry::AssertionRegistry(
    const Clock& clock, std::pair<AsyncStream<bool>, AsyncStream<bool>::Continuation> blocking,
    std::pair<AsyncStream<bool>, AsyncStream<bool>::Continuation> display)
    : clock_(clock),
      blockingStream_(std::move(blocking.first)),
      blockingContinuation_(std::move(blocking.second)),
      displayStream_(std::move(display.first)),
      displayContinuation_(std::move(display.second)) {}

bool AssertionRegistry::wantsDisplay() const {
    return std::any_of(assertions_.begin(), assertions_.end(),
                       [](const auto& entry) { return entry.second.holdsDisplay; });
}

std::vector<Assertion> AssertionRegistry::snapshot() const {
    std::vector<Assertion> out;
    out.reserve(assertions_.size());
    for (const auto& [key, assertion] : assertions_)
        out.push_back(assertion);
    // The map yields entries in key order, and stable_sort keeps that order among equal
    // acquiredAt, so ties come out by ascending key.
    std::stable_sort(out.begin(), out.end(), [](const Assertion& a, const Assertion& b) {
        return a.acquiredAt < b.acquiredAt;
    });
    return out;
}

AssertionRegistry::VersionedSnapshot AssertionRegistry::snapshotWithVersion() const {
    return {snapshot(), version_};
}

std::size_t AssertionRegistry::count(std::int32_t pid) const {
    std::size_t n = 0;
    for (const auto& [key, assertion] : assertions_)
        if (assertion.pid == pid)
            ++n;
    return n;
}

// Example: with expiries absent, 50 and 20 the result is 20; if no assertion has an expiry the
// result stays empty.
std::optional<double> AssertionRegistry::earliestExpiry() const {
    std::optional<double> earliest;
    for (const auto& [key, assertion] : assertions_)
        if (assertion.expiresAt && (!earliest || *assertion.expiresAt < *earliest))
            earliest = assertion.expiresAt;
    return earliest;
}

Assertion* AssertionRegistry::find(std::string_view key) {
    auto it = assertions_.find(key);
    return it == assertions_.end() ? nullptr : &it->second;
}

bool AssertionRegistry::upsert(const Assertion& incoming) {
    bool isNew = false;
    if (Assertion* old = find(incoming.key)) {
        // Built field by field; fields not named keep the stored value.
        if (incoming.reason)
            old->reason = incoming.reason;
        // pid, processName and processStartTime are replaced together and only for a pid above 0,
        // so a merge never pairs one process's pid with another's name.
        if (incoming.pid > 0) {
            old->pid = incoming.pid;
            old->processName = incoming.processName;
            old->processStartTime = incoming.processStartTime;
        }
        old->lastActivityAt = clock_.now();
        if (incoming.expiresAt)
            old->expiresAt = incoming.expiresAt;
        // ORed rather than assigned: once any upsert of the key asked for the display, later ones
        // without it do not drop it.
        old->holdsDisplay = old->holdsDisplay || incoming.holdsDisplay;
        old->waitingFor.reset();
    } else {
        assertions_.emplace(incoming.key, incoming);
        isNew = true;
    }
    bumpVersion();
    publishStateChanges();
    return isNew;
}

bool AssertionRegistry::remove(std::string_view key) {
    auto it = assertions_.find(key);
    if (it == assertions_.end())
        return false;
    assertions_.erase(it);
    bumpVersion();
    publishStateChanges();
    return true;
}

std::size_t AssertionRegistry::removeAll(std::int32_t pid) {
    if (pid < 1)
        return 0;
    const std::size_t removed =
        std::erase_if(assertions_, [pid](const auto& entry) { return entry.second.pid == pid; });
    if (removed > 0)
        bumpVersion();
    // Runs even when nothing was removed; publishStateChanges then finds both facts unchanged and
    // yields nothing.
    publishStateChanges();
    return removed;
}

void AssertionRegistry::removeAll() {
    assertions_.clear();
    bumpVersion();
    publishStateChanges();
}

void AssertionRegistry::restore(const std::vector<Assertion>& assertions) {
    // Built aside and then move-assigned, so the old table is replaced as a whole rather than
    // merged into.
    std::map<std::string, Assertion, std::less<>> table;
    for (const Assertion& assertion : assertions)
        table.insert_or_assign(assertion.key, assertion);
    assertions_ = std::move(table);
    bumpVersion();
    publishStateChanges();
}

void AssertionRegistry::touch(std::string_view key) {
    if (Assertion* assertion = find(key)) {
        assertion->lastActivityAt = clock_.now();
        bumpVersion();
    }
}

void AssertionRegistry::setExpiry(std::string_view key, std::optional<double> expiresAt) {
    if (Assertion* assertion = find(key)) {
        assertion->expiresAt = expiresAt;
        bumpVersion();
    }
}

void AssertionRegistry::setWaitingFor(std::string_view key, std::optional<std::string> waitingFor) {
    if (Assertion* assertion = find(key)) {
        assertion->waitingFor = std::move(waitingFor);
        bumpVersion();
    }
}

void AssertionRegistry::publishStateChanges() {
    // Blocking is checked and yielded before display, so when the first assertion arrives holding
    // the display, both streams yield true with blocking first. wasBlocking_ and
    // wasWantingDisplay_ start false, so an empty table yields nothing.
    const bool blocking = !assertions_.empty();
    if (blocking != wasBlocking_) {
        wasBlocking_ = blocking;
        blockingContinuation_.yield(blocking);
    }
    const bool display = wantsDisplay();
    if (display != wasWantingDisplay_) {
        wasWantingDisplay_ = display;
        displayContinuation_.yield(display);
    }
}

}  // namespace velantrix

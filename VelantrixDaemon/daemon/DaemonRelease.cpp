// Release by key, release-all and pause.
#include <charconv>

#include "VelantrixDaemon/daemon/Daemon.hpp"
#include "shared/model/CLIRequestValidator.hpp"
#include "shared/model/Text.hpp"

namespace velantrix {

namespace {

// The process id at the end of a sniffed key ("sniffed:<tool>:<pid>"), when it reads as one.
std::optional<std::int32_t> sniffedPid(std::string_view key) {
    // Splits on ':' and keeps the last non-empty field. "sniffed:claude:4321" yields "4321", and a
    // trailing colon is skipped, so "a:12:" still yields "12".
    std::string_view last;
    std::size_t start = 0;
    while (start <= key.size()) {
        const std::size_t end = std::min(key.find(':', start), key.size());
        if (end > start)
            last = key.substr(start, end - start);
        start = end + 1;
    }
    std::int32_t pid = 0;
    // The whole field must parse: "12x" and an empty field both give nullopt.
    const auto [rest, error] = std::from_chars(last.data(), last.data() + last.size(), pid);
    if (last.empty() || error != std::errc() || rest != last.data() + last.size())
        return std::nullopt;
    return pid;
}

}  // namespace

void Daemon::releaseAssertion(std::string key, Completion<bool> done) {
    const bool removed = releaseNow(key);
    // The removal is done synchronously; only the answer waits on answerOnceStored, and an empty
    // done is skipped.
    answerOnceStored([removed, done = std::move(done)] {
        if (done)
            done(removed);
    });
}

bool Daemon::releaseNow(const std::string& key) {
    lastReleaseCause_ = ReleaseCause::workComplete;
    if (!registry_.remove(key)) {
        log_.info("Release for unknown key '" + key + "' — no-op");
        return false;
    }
    // The PID is remembered so that sniffAgentProcesses does not at once re-acquire for a process
    // the user released.
    if (text::startsWith(key, CLIRequestValidator::sniffedPrefix))
        if (const auto pid = sniffedPid(key))
            sniffSuppressedPids_.insert(*pid);
    log_.info("release key='" + key + "' existed=true -> " + std::to_string(registry_.count()) +
              " active");
    recordChange(DaemonEvent::released);
    return true;
}

void Daemon::forceReleaseAll(Done done) {
    lastReleaseCause_ = ReleaseCause::userAction;
    registry_.removeAll();
    recordChange(DaemonEvent::released);
    // The answer waits until the helper has been told the new blocking state.
    helperClient_.setSleepBlocked(registry_.isBlocking(), guarded([this, done = std::move(done)] {
                                      answerOnceStored(done);
                                  }));
}

void Daemon::setPaused(bool paused, Done done) {
    // Asking for the state already in effect changes nothing but is still answered.
    if (paused == isPaused_) {
        answerOnceStored(std::move(done));
        return;
    }
    isPaused_ = paused;
    // Resuming only records the change; nothing is held yet, so the helper is not called.
    if (!paused) {
        log_.notice("Resumed — agents can keep the computer awake again");
        recordChange(std::nullopt);
        answerOnceStored(std::move(done));
        return;
    }
    log_.notice("Paused — releasing all assertions and ignoring agent acquires until resumed");
    lastReleaseCause_ = ReleaseCause::userAction;
    registry_.removeAll();
    recordChange(DaemonEvent::released);
    helperClient_.setSleepBlocked(registry_.isBlocking(), guarded([this, done = std::move(done)] {
                                      answerOnceStored(done);
                                  }));
}

}  // namespace velantrix

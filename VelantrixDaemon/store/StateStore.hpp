#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/BackgroundWork.hpp"
#include "shared/model/Assertion.hpp"
#include "shared/model/PersistedDaemonState.hpp"

namespace velantrix {

// Reads and writes state.json: the assertions held and the paused flag. Keeps no copy and
// reports no failure: an unreadable file loads as nothing, a failed write keeps the old file.
//
// Given a background worker, save() hands the state to it and returns at once: the file is
// written (and flushed to disk) away from the caller, one write at a time, and a state saved
// while a write runs replaces any state still waiting, so the file always ends at the latest
// one. flush() waits until that has been written, and whenWritten() tells when without waiting.
// Without a worker, save() writes at once.
class StateStore {
  public:
    using Done = std::function<void()>;

    explicit StateStore(std::string path, std::shared_ptr<BackgroundWork> work = nullptr);
    // Waits for a write still under way.
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    // The stored state (the current form, or the older bare list read as not paused), or absent
    // when the file is missing, unreadable or holds neither form. A file that is there but gives
    // no state is kept for whoever wants to look at it until there is something to store: saves
    // of nothing held and not paused leave it as it is.
    std::optional<PersistedDaemonState> load();
    // Replaces the file atomically (a temporary file beside it, then a rename): a reader sees
    // the old state or the new one, never a mix, and a failed write leaves the old file.
    void save(std::vector<Assertion> assertions, bool paused);
    // Returns once every state saved so far is written (at once without a worker).
    void flush();
    // Runs done once every state saved so far has been written or has failed to be: at once when
    // no write is waiting or under way, else on the worker's thread right after the write that
    // carries the latest of them.
    void whenWritten(Done done);

    const std::string& path() const { return path_; }

  private:
    struct Writer {
        std::mutex mutex;
        std::condition_variable idle;
        std::optional<PersistedDaemonState> pending;  // guarded by mutex
        std::vector<Done> pendingWaiters;             // answered by the write of pending
        std::vector<Done> writingWaiters;             // answered by the write under way
        bool running = false;                         // guarded by mutex
    };
    static void write(const std::string& path, const PersistedDaemonState& state);
    static void drain(const std::string& path, Writer& writer);

    std::string path_;
    std::shared_ptr<BackgroundWork> work_;
    // The last load found a file that gave no state, and nothing has been stored since.
    bool keepUnreadFile_ = false;
    std::shared_ptr<Writer> writer_ = std::make_shared<Writer>();
};

}  // namespace velantrix

#include "VelantrixDaemon/store/StateStore.hpp"

#include <exception>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "VelantrixDaemon/monitors/ProblemLog.hpp"
#include "platform/FileSystem.hpp"
#include "platform/Logger.hpp"

namespace velantrix {

StateStore::StateStore(std::string path, std::shared_ptr<BackgroundWork> work)
    : path_(std::move(path)), work_(std::move(work)) {}

StateStore::~StateStore() {
    flush();
}

std::optional<PersistedDaemonState> StateStore::load() {
    const auto bytes = readWholeFile(path_);
    auto state = bytes ? PersistedDaemonState::decode(*bytes) : std::nullopt;
    std::error_code error;
    keepUnreadFile_ = !state && std::filesystem::symlink_status(path_, error).type() !=
                                    std::filesystem::file_type::not_found;
    return state;
}

void StateStore::save(std::vector<Assertion> assertions, bool paused) {
    if (keepUnreadFile_) {
        // Nothing to store yet: the file that could not be read is no worse than an empty one.
        if (assertions.empty() && !paused)
            return;
        keepUnreadFile_ = false;
    }
    PersistedDaemonState state{std::move(assertions), paused};
    if (!work_) {
        write(path_, state);
        return;
    }
    {
        std::lock_guard lock(writer_->mutex);
        writer_->pending = std::move(state);
        if (writer_->running)
            return;  // the running write takes it next
        writer_->running = true;
    }
    work_->run([path = path_, writer = writer_] { drain(path, *writer); });
}

void StateStore::drain(const std::string& path, Writer& writer) {
    for (;;) {
        PersistedDaemonState next;
        {
            std::unique_lock lock(writer.mutex);
            if (!writer.pending) {
                writer.running = false;
                // Waiters that came while the last ones were answered wait for nothing more.
                std::vector<Done> late;
                late.swap(writer.writingWaiters);
                writer.idle.notify_all();
                lock.unlock();
                for (auto& waiter : late)
                    waiter();
                return;
            }
            next = std::move(*writer.pending);
            writer.pending.reset();
            // Whoever waited for a state this one replaced is answered by this write.
            for (auto& waiter : writer.pendingWaiters)
                writer.writingWaiters.push_back(std::move(waiter));
            writer.pendingWaiters.clear();
        }
        write(path, next);
        std::vector<Done> written;
        {
            std::lock_guard lock(writer.mutex);
            written.swap(writer.writingWaiters);
        }
        for (auto& waiter : written)
            waiter();
    }
}

void StateStore::whenWritten(Done done) {
    {
        std::lock_guard lock(writer_->mutex);
        if (writer_->pending) {
            writer_->pendingWaiters.push_back(std::move(done));
            return;
        }
        if (writer_->running) {
            writer_->writingWaiters.push_back(std::move(done));
            return;
        }
    }
    done();
}

void StateStore::flush() {
    std::unique_lock lock(writer_->mutex);
    writer_->idle.wait(lock, [&] { return !writer_->running; });
}

void StateStore::write(const std::string& path, const PersistedDaemonState& state) {
    // A full or read-only folder fails every write in the same way: said once, until a write
    // succeeds again.
    static const Logger log("morvane.velantrix.daemon", "Daemon");
    static ProblemLog problems(log);
    static std::mutex problemsMutex;
    const auto note = [&](const std::string& problem) {
        std::lock_guard lock(problemsMutex);
        problems.note(problem);
    };
    std::string bytes;
    try {
        bytes = state.encode();
    } catch (const std::exception& error) {
        note(std::string("Failed to encode the state file: ") + error.what());
        return;
    }
    try {
        // Not flushed to disk: the answers wait for this write, and the file only has to outlive
        // the daemon's process, which the rename gives at once; what it holds after a power
        // failure would be dropped at the next start anyway, as acquired before the boot.
        writeFileAtomically(path, bytes, {}, false);
        note("");
    } catch (const std::exception& error) {
        // The previous file stays; the next change writes again.
        note("Failed to write the state file at " + path + ": " + error.what());
    }
}

}  // namespace velantrix

/*
 * Runs the daemon's system bus connection on a thread of its own. Public calls hand closures to a
 * mutex-guarded queue and wake the thread through an eventfd. Each round of the thread's loop runs
 * the queued closures, handles up to 64 bus messages, and then polls the eventfd and the bus
 * descriptor, with a timeout taken from sd-bus or from the next retry. Watchers live in entries_
 * by id: they get their slots on every new connection and are told once about each loss. When the
 * loop ends, end() runs what is still queued and drops every watcher before setting ended_, so
 * post refuses from then on.
 */
#include "platform/bus/SystemBusConnection.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <future>
#include <system_error>
#include <utility>

namespace velantrix {
namespace {

// Messages handled in one go before the posted jobs get their turn again.
constexpr int kMostMessagesAtOnce = 64;

// Microseconds on the monotonic clock, the clock and unit of the absolute deadline that
// sd_bus_get_timeout gives.
std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u +
           static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

// Rounds up, so that poll does not wake just before the deadline and go round again. For example,
// 1500 µs left gives (1500 + 999) / 1000 = 2 ms. A deadline that has passed gives 0, and the value
// is capped at INT_MAX for poll's int.
int millisecondsUntil(std::uint64_t deadlineMicroseconds) {
    const std::uint64_t now = monotonicMicroseconds();
    if (deadlineMicroseconds <= now)
        return 0;
    const std::uint64_t ms = (deadlineMicroseconds - now + 999) / 1000;
    return static_cast<int>(std::min<std::uint64_t>(ms, INT_MAX));
}

}  // namespace

// Holds the connection through a shared_ptr, so the destructor can still unwatch it. Unwatching
// waits until the bus thread has removed the entry.
class SystemBusConnection::Watch final : public Subscription {
  public:
    Watch(std::shared_ptr<SystemBusConnection> connection, std::uint64_t id)
        : connection_(std::move(connection)), id_(id) {}
    ~Watch() override { connection_->unwatch(id_); }

  private:
    std::shared_ptr<SystemBusConnection> connection_;
    std::uint64_t id_;
};

SystemBusConnection::SystemBusConnection(Options options)
    : options_(options), retryDelay_(options.firstRetry) {
    // Non-blocking, so that the drain in loop() returns at once when nothing was written. On
    // failure the constructor throws before any thread exists.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_ < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    thread_ = std::thread([this] { loop(); });
}

// stopping_ is only seen by runPosted once the queue is empty, so work posted before the
// destructor still runs. Then end() runs, and only after that does join return.
SystemBusConnection::~SystemBusConnection() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    thread_.join();
    ::close(wake_);
}

// The ended_ check and the push happen under the same lock as end()'s final emptiness check. A
// task is therefore either run by the thread or refused here, never lost. The eventfd counter adds
// up, so several posts may cause one wake.
bool SystemBusConnection::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (ended_)
            return false;
        posted_.push_back(std::move(task));
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
    return true;
}

std::string SystemBusConnection::endedWhy() {
    std::lock_guard lock(mutex_);
    return endedWhy_;
}

std::unique_ptr<Subscription> SystemBusConnection::watch(Watcher watcher) {
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        // The id is taken now, so the Watch can name the entry even before the bus thread has made
        // it. The removal is posted after the add, so it runs after it.
        id = nextId_++;
    }
    // Kept in a shared_ptr outside the task, so that if post refuses and drops the task, the
    // watcher is still here to be told on the caller's thread.
    auto handed = std::make_shared<Watcher>(std::move(watcher));
    const bool posted = post([this, id, handed] {
        Entry& entry = entries_[id];
        entry.watcher = std::move(*handed);
        if (bus_) {
            entry.slots = entry.watcher.connected(bus_);
        } else {
            // Marked as told, so that tellDisconnected does not tell it a second time for the same
            // time without a connection.
            entry.toldDisconnected = true;
            entry.watcher.disconnected(failure_);
        }
    });
    if (!posted)
        handed->disconnected(endedWhy());
    return std::make_unique<Watch>(shared_from_this(), id);
}

void SystemBusConnection::unwatch(std::uint64_t id) {
    // What is posted always runs, also when the thread is on its way out (end()); once it has
    // ended, the watcher is gone with it and there is nothing to wait for.
    auto removed = std::make_shared<std::promise<void>>();
    const bool posted = post([this, id, removed] {
        auto found = entries_.find(id);
        if (found != entries_.end()) {
            dropSlots(found->second);
            entries_.erase(found);
        }
        removed->set_value();
    });
    if (posted)
        removed->get_future().wait();
}

void SystemBusConnection::run(Job job) {
    auto handed = std::make_shared<Job>(std::move(job));
    const bool posted = post([this, handed] {
        // Tries at once instead of waiting for the retry time, but not while end() is running. The
        // job still gets null and failure_ when that attempt fails.
        if (!bus_ && !ending_)
            tryConnect();
        (*handed)(bus_, bus_ ? std::string() : failure_);
    });
    if (!posted)
        (*handed)(nullptr, endedWhy());
}

void SystemBusConnection::loop() {
    // The first attempt happens before the loop. After a failure, the poll timeout comes from
    // retryAt_.
    if (!tryConnect())
        scheduleRetry();
    std::string why = "the system bus connection was closed";
    while (runPosted()) {
        if (bus_)
            process();
        pollfd fds[2] = {{wake_, POLLIN, 0}, {-1, 0, 0}};
        nfds_t count = 1;
        if (bus_) {
            const int events = sd_bus_get_events(bus_);
            const int fd = sd_bus_get_fd(bus_);
            if (events >= 0 && fd >= 0) {
                fds[1] = {fd, static_cast<short>(events), 0};
                count = 2;
            }
        }
        // EINTR only goes round again. Any other poll failure ends the thread, and that failure
        // becomes the reason every watcher and later caller is told.
        if (options_.poll(fds, count, pollTimeoutMs()) < 0 && errno != EINTR) {
            why = std::string("the system bus is not watched any more (poll: ") +
                  std::strerror(errno) + ")";
            break;
        }
        std::uint64_t drained;
        [[maybe_unused]] const ssize_t n = ::read(wake_, &drained, sizeof drained);
        // A retry happens only without a bus and once its time has come. Any wake earlier than
        // that, such as a post, just goes round again.
        if (!bus_ && retryAt_ && std::chrono::steady_clock::now() >= *retryAt_) {
            retryAt_.reset();
            if (!tryConnect())
                scheduleRetry();
        }
    }
    end(why);
}

void SystemBusConnection::end(const std::string& why) {
    // Set first, so that a job run by the drain below does not open a new connection.
    ending_ = true;
    retryAt_.reset();
    if (bus_) {
        // Answers still awaited are told that the connection closed.
        dropConnection(why);
    } else {
        tellDisconnected(why);
    }
    // Whatever was posted before the end runs (a job without a connection, a watch that is told
    // so), and the watchers go before the end is known, so that a subscription that ends later
    // has nothing to wait for.
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            // ended_ is set only when both the queue and the entries are empty, under the lock, so
            // any later post is refused. A task run in a round may add an entry, which the next
            // pass drops.
            if (posted_.empty() && entries_.empty()) {
                ended_ = true;
                endedWhy_ = why;
                return;
            }
            tasks.swap(posted_);
        }
        for (auto& task : tasks)
            task();
        for (auto& [id, entry] : entries_)
            dropSlots(entry);
        entries_.clear();
    }
}

bool SystemBusConnection::runPosted() {
    // Loops until the queue is empty, so tasks posted by tasks run in the same round.
    for (;;) {
        std::deque<std::function<void()>> tasks;
        {
            std::lock_guard lock(mutex_);
            if (posted_.empty())
                return !stopping_;
            tasks.swap(posted_);
        }
        for (auto& task : tasks)
            task();
    }
}

int SystemBusConnection::pollTimeoutMs() const {
    if (bus_) {
        std::uint64_t deadline = 0;
        // A result above zero means a deadline exists, and UINT64_MAX means none. -1 makes poll
        // wait for a descriptor only.
        if (sd_bus_get_timeout(bus_, &deadline) > 0 && deadline != UINT64_MAX)
            return millisecondsUntil(deadline);
        return -1;
    }
    if (!retryAt_)
        return -1;
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*retryAt_ - std::chrono::steady_clock::now());
    // Rounded up and kept at 0 or more, so a retry whose time has passed makes poll return at
    // once.
    return static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
}

bool SystemBusConnection::tryConnect() {
    sd_bus* bus = nullptr;
    // Connects without waiting: the bus's answer to our greeting is handled like any other.
    const int r = sd_bus_open_system(&bus);
    if (r < 0) {
        tellDisconnected(std::string("no system bus (") + std::strerror(-r) + ")");
        return false;
    }
    bus_ = bus;
    // Reset so that process() can tell a failed greeting from a lost connection. Each watcher's
    // toldDisconnected is cleared, so it hears about the next loss.
    answered_ = false;
    retryAt_.reset();
    for (auto& [id, entry] : entries_) {
        entry.toldDisconnected = false;
        entry.slots = entry.watcher.connected(bus_);
    }
    return true;
}

void SystemBusConnection::scheduleRetry() {
    retryAt_ = std::chrono::steady_clock::now() + retryDelay_;
    // With the defaults the delays go 1 s, 2 s, 4 s … 32 s, then 60 s from then on.
    retryDelay_ = std::min(retryDelay_ * 2, options_.longestRetry);
}

void SystemBusConnection::process() {
    for (int i = 0; i < kMostMessagesAtOnce; ++i) {
        const int r = sd_bus_process(bus_, nullptr);
        if (r < 0) {
            dropConnection(answered_ ? "the system bus connection was lost"
                                     : std::string("the system bus did not answer (") +
                                           std::strerror(-r) + ")");
            scheduleRetry();
            return;
        }
        // sd_bus_process returns 0 when it has nothing more to do. Above zero, more may be
        // waiting, up to the cap per round.
        if (r == 0)
            break;
    }
    // Readiness means the bus answered our greeting. The backoff then starts over at firstRetry.
    if (!answered_ && sd_bus_is_ready(bus_) > 0) {
        answered_ = true;
        retryDelay_ = options_.firstRetry;
    }
}

void SystemBusConnection::dropConnection(const std::string& why) {
    // The slots are released while their bus still exists, and before the watchers hear of the
    // loss.
    for (auto& [id, entry] : entries_)
        dropSlots(entry);
    tellDisconnected(why);
    // Not flushed: a bus that does not read must not hold up this thread.
    sd_bus_close_unref(bus_);
    bus_ = nullptr;
}

void SystemBusConnection::tellDisconnected(const std::string& why) {
    // failure_ is kept for jobs and new watchers while there is no connection.
    failure_ = why;
    for (auto& [id, entry] : entries_)
        if (!entry.toldDisconnected) {
            entry.toldDisconnected = true;
            entry.watcher.disconnected(why);
        }
}

void SystemBusConnection::dropSlots(Entry& entry) {
    for (sd_bus_slot* slot : entry.slots)
        sd_bus_slot_unref(slot);
    entry.slots.clear();
}

}  // namespace velantrix

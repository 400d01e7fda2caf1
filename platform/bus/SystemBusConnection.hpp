#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Subscription.hpp"

struct sd_bus;
struct sd_bus_slot;

namespace velantrix {

// The daemon's one connection to the system bus (DBUS_SYSTEM_BUS_ADDRESS may move it), served on
// a thread of its own, so that nobody ever waits for the bus: matches and calls go out with
// sd-bus's asynchronous calls and their answers are handled on that thread. A connection that
// cannot be made, or is lost, is made again after a pause (firstRetry, doubling up to
// longestRetry; back to firstRetry once a connection has answered), and every watcher adds its
// matches to the new one. While the bus answers and nothing is asked, the thread sleeps.
// Should the thread end before the connection (its wait for the bus failed), every watcher is
// told that no connection serves it, and from then on nothing waits for the thread: a job runs at
// once on the caller's thread without a connection, a new watcher is told so at once, and ending
// a subscription returns at once.
// Every public member may be called from any thread but the bus thread; hold it in a shared_ptr.
class SystemBusConnection : public std::enable_shared_from_this<SystemBusConnection> {
  public:
    using Poll = std::function<int(pollfd* fds, nfds_t count, int timeoutMs)>;

    struct Options {
        std::chrono::milliseconds firstRetry{1000};
        std::chrono::milliseconds longestRetry{60000};
        // How the thread waits for the bus and for work, as poll(2) (a test may make it fail).
        Poll poll = [](pollfd* fds, nfds_t count, int timeoutMs) {
            return ::poll(fds, count, timeoutMs);
        };
    };

    // What a standing subscription does, on the bus thread.
    struct Watcher {
        // Adds the watcher's matches to a connection just made (asynchronously: the bus may not
        // have answered yet). The slots it gives back are dropped when that connection goes or
        // the watch ends, before the watcher itself.
        std::function<std::vector<sd_bus_slot*>(sd_bus* bus)> connected;
        // No connection serves the watcher: none could be made, or the one it had was lost.
        // Said once for each time without a connection.
        std::function<void(const std::string& why)> disconnected;
    };

    // Runs on the bus thread with the connection (not necessarily answering yet), or with null
    // and why there is none.
    using Job = std::function<void(sd_bus* bus, const std::string& why)>;

    explicit SystemBusConnection(Options options);
    SystemBusConnection() : SystemBusConnection(Options{}) {}
    // Tells the bus thread to end and joins it (at once when it has ended already): it never
    // waits for the bus.
    ~SystemBusConnection();
    SystemBusConnection(const SystemBusConnection&) = delete;
    SystemBusConnection& operator=(const SystemBusConnection&) = delete;

    // Keeps the watcher's matches on every connection until the subscription is destroyed;
    // after its destructor returns, nothing of the watcher runs any more.
    std::unique_ptr<Subscription> watch(Watcher watcher);

    // Runs the job on the bus thread. Without a connection, one is tried at once first. Once the
    // bus thread has ended, runs it at once on the calling thread, without a connection.
    void run(Job job);

  private:
    class Watch;
    struct Entry {
        Watcher watcher;
        std::vector<sd_bus_slot*> slots;
        bool toldDisconnected = false;
    };

    // Hands the task to the bus thread, which runs it; false (the task dropped) once the thread
    // has ended.
    bool post(std::function<void()> task);
    // Why there is no connection once the thread has ended.
    std::string endedWhy();
    void unwatch(std::uint64_t id);
    void loop();
    // Bus thread, on its way out: drops the connection, tells the watchers why, and runs what
    // was posted until nothing more is.
    void end(const std::string& why);
    // Bus thread only, from here on.
    bool runPosted();
    bool tryConnect();
    void scheduleRetry();
    void process();
    void dropConnection(const std::string& why);
    // Keeps why as the failure, and tells it to every watcher not yet told.
    void tellDisconnected(const std::string& why);
    void dropSlots(Entry& entry);
    int pollTimeoutMs() const;

    const Options options_;

    std::mutex mutex_;
    std::deque<std::function<void()>> posted_;  // guarded by mutex_
    bool stopping_ = false;                     // guarded by mutex_
    bool ended_ = false;                        // guarded by mutex_: nothing posted runs any more
    std::string endedWhy_;                      // guarded by mutex_
    std::uint64_t nextId_ = 1;                  // guarded by mutex_
    int wake_ = -1;

    std::map<std::uint64_t, Entry> entries_;
    sd_bus* bus_ = nullptr;
    bool ending_ = false;    // the thread is on its way out: no connection is made any more
    bool answered_ = false;  // the current connection has answered once
    std::chrono::milliseconds retryDelay_;
    std::optional<std::chrono::steady_clock::time_point> retryAt_;
    std::string failure_ = "not connected yet";

    std::thread thread_;
};

}  // namespace velantrix

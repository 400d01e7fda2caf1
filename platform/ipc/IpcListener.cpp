#include "platform/ipc/IpcListener.hpp"

#include <grp.h>
#include <sys/fsuid.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include <asio/post.hpp>

#include "platform/AsioScheduler.hpp"
#include "platform/IntervalLog.hpp"
#include "platform/LocalSocket.hpp"
#include "platform/Paths.hpp"
#include "platform/PeerLineLimit.hpp"

namespace velantrix {

using asio::local::stream_protocol;

namespace {

constexpr double kRefusalLogInterval = 60.0;

// Sets the process umask for the lifetime of the guard.
class UmaskGuard {
  public:
    explicit UmaskGuard(mode_t mask) : previous_(::umask(mask)) {}
    ~UmaskGuard() { ::umask(previous_); }
    UmaskGuard(const UmaskGuard&) = delete;
    UmaskGuard& operator=(const UmaskGuard&) = delete;

  private:
    mode_t previous_;
};

// Sets the calling thread's file-system group for the lifetime of the guard.
class FileSystemGroup {
  public:
    explicit FileSystemGroup(gid_t group) : previous_(static_cast<gid_t>(::setfsgid(group))) {}
    ~FileSystemGroup() { ::setfsgid(previous_); }
    FileSystemGroup(const FileSystemGroup&) = delete;
    FileSystemGroup& operator=(const FileSystemGroup&) = delete;

  private:
    gid_t previous_;
};

}  // namespace

// Connections counted against the limits, shared with the connections and the checks still
// running, which may end after the listener.
struct IpcListener::Counts {
    std::mutex mutex;
    std::size_t total = 0;
    std::map<std::uint32_t, std::size_t> perUid;
    std::map<std::int32_t, std::size_t> perPid;
    IntervalLog refusals{kRefusalLogInterval};
};

namespace {

template <typename Key>
void countDown(std::map<Key, std::size_t>& counts, Key key) {
    if (--counts[key] == 0)
        counts.erase(key);
}

}  // namespace

// One counted connection: released when the last of its holders (the connection's end, the
// peer check's return) lets go.
struct IpcListener::Slot {
    std::shared_ptr<Counts> counts;
    std::uint32_t uid;
    std::int32_t pid;
    ~Slot() {
        std::lock_guard lock(counts->mutex);
        --counts->total;
        countDown(counts->perUid, uid);
        countDown(counts->perPid, pid);
    }
};

// The caller checks running on threads of their own. A thread hands its connection to the main
// loop together with its verdict, so the connection is never destroyed on the thread; and it posts
// only while the listener, and so the loop it serves, is still there. The listener waits a little
// for running checks when it goes; a check still stuck after that leaves its connection to the
// process's end instead of touching a loop that may be gone.
struct IpcListener::CheckThreads {
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;
    asio::io_context* io = nullptr;  // cleared when the listener goes
};

namespace {

// Keeps a connection whose loop may be gone alive until the process ends: destroying it would
// reach into that loop.
void abandonConnection(std::shared_ptr<IpcConnection> connection) {
    static std::mutex mutex;
    static auto* abandoned = new std::vector<std::shared_ptr<IpcConnection>>();
    std::lock_guard lock(mutex);
    abandoned->push_back(std::move(connection));
}

}  // namespace

IpcListener::IpcListener(asio::io_context& io, IpcConnection::Options options)
    : io_(io),
      acceptor_(io),
      options_(std::move(options)),
      counts_(std::make_shared<Counts>()),
      checkThreads_(std::make_shared<CheckThreads>()),
      log_(options_.logSubsystem, "IPC") {
    if (options_.scheduler == nullptr)
        ownScheduler_ = std::make_unique<AsioScheduler>(io);
    // Every connection it accepts draws on the same budget for what waits to be sent.
    if (options_.maxQueuedBytesTotal > 0 && !options_.queueBudget)
        options_.queueBudget = std::make_shared<ByteBudget>(options_.maxQueuedBytesTotal);
    checkThreads_->io = &io;
}

IpcListener::~IpcListener() {
    std::unique_lock lock(checkThreads_->mutex);
    checkThreads_->finished.wait_for(
        lock, std::chrono::duration<double>(options_.peerCheckDeadlineSeconds + 1),
        [this] { return checkThreads_->running == 0; });
    checkThreads_->io = nullptr;
}

Scheduler& IpcListener::scheduler() {
    return options_.scheduler != nullptr ? *options_.scheduler : *ownScheduler_;
}

std::shared_ptr<IpcListener> IpcListener::bind(asio::io_context& io, const std::string& path,
                                               unsigned mode, IpcConnection::Options options) {
    return bindAs(io, path, mode, std::nullopt, std::move(options));
}

std::shared_ptr<IpcListener> IpcListener::bind(asio::io_context& io, const IpcEndpoint& endpoint,
                                               IpcConnection::Options options) {
    std::optional<unsigned> gid;
    if (!endpoint.group.empty()) {
        const group* entry = ::getgrnam(endpoint.group.c_str());
        if (entry == nullptr)
            throw std::runtime_error("no group named " + endpoint.group);
        gid = entry->gr_gid;
    }
    return bindAs(io, endpoint.path, endpoint.mode, gid, std::move(options));
}

std::shared_ptr<IpcListener> IpcListener::bindAs(asio::io_context& io, const std::string& path,
                                                 unsigned mode, std::optional<unsigned> group,
                                                 IpcConnection::Options options) {
    auto listener = std::shared_ptr<IpcListener>(new IpcListener(io, std::move(options)));
    listener->path_ = path;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode))
            throw std::runtime_error(path + " exists and is not a socket");
        // Asked without waiting: a server whose queue is full (its loop held up, or one that
        // takes nobody) still listens, and a connect would wait for it as long as it likes.
        if (localSocketListening(path))
            throw std::runtime_error("another process is listening on " + path);
        ::unlink(path.c_str());
    }
    stream_protocol::endpoint endpoint(path);
    listener->acceptor_.open(endpoint.protocol());
    {
        // The socket file is born with its final mode and group: there is no moment in which it
        // is wider, and no later change by path that a swapped file could redirect. The file
        // takes this thread's file-system group.
        UmaskGuard umask(static_cast<mode_t>(~mode & 0777));
        std::optional<FileSystemGroup> asGroup;
        if (group)
            asGroup.emplace(static_cast<gid_t>(*group));
        listener->acceptor_.bind(endpoint);
    }
    if (group) {
        struct stat made {};
        if (::lstat(path.c_str(), &made) != 0 || made.st_gid != static_cast<gid_t>(*group))
            throw std::runtime_error("cannot give " + path + " to group " + std::to_string(*group));
    }
    listener->acceptor_.listen(SOMAXCONN);
    return listener;
}

std::shared_ptr<IpcListener> IpcListener::adopt(asio::io_context& io, int listeningFd,
                                                IpcConnection::Options options) {
    auto listener = std::shared_ptr<IpcListener>(new IpcListener(io, std::move(options)));
    listener->acceptor_.assign(stream_protocol(), listeningFd);
    listener->path_ = listener->acceptor_.local_endpoint().path();
    return listener;
}

void IpcListener::setAcceptCheck(AcceptCheck check) {
    check_ = std::move(check);
}

void IpcListener::setPeerCheck(PeerCheck check) {
    peerCheck_ = std::move(check);
}

void IpcListener::resume() {
    stopped_ = false;
    acceptNext();
}

void IpcListener::stop() {
    stopped_ = true;
    asio::error_code ignored;
    acceptor_.cancel(ignored);
    scheduler().cancel(retryTimer_);
    retryTimer_ = 0;
}

void IpcListener::acceptNext() {
    // The pending accept holds the listener weakly: held, it would make the listener outlive its
    // owner, up to the destruction of the io_context, where a check's thread would post to a
    // loop being taken apart.
    acceptor_.async_accept(
        [weak = weak_from_this()](const asio::error_code& error, stream_protocol::socket socket) {
            auto self = weak.lock();
            if (!self || self->stopped_ || error == asio::error::operation_aborted)
                return;
            if (error && error != asio::error::connection_aborted) {
                self->acceptFailed(error);
                return;
            }
            if (!error) {
                self->retryDelay_ = 0;
                try {
                    self->accepted(std::move(socket));
                } catch (const std::exception& e) {
                    self->log_.error(std::string("accept failed: ") + e.what());
                }
            }
            self->acceptNext();
        });
}

// Out of descriptors or memory, accepting again at once would only fail again: wait, longer
// each time, and leave the main loop to the connections already admitted meanwhile.
void IpcListener::acceptFailed(const asio::error_code& error) {
    retryDelay_ = retryDelay_ == 0 ? options_.acceptRetryInitialSeconds
                                   : std::min(retryDelay_ * 2, options_.acceptRetryMaxSeconds);
    log_.error("accept failed: " + error.message() + " — next try in " +
               std::to_string(retryDelay_) + "s");
    std::weak_ptr<IpcListener> weak = weak_from_this();
    retryTimer_ = scheduler().after(retryDelay_, [weak] {
        auto self = weak.lock();
        if (!self || self->stopped_)
            return;
        self->retryTimer_ = 0;
        self->acceptNext();
    });
}

std::shared_ptr<IpcListener::Slot> IpcListener::takeSlot(std::uint32_t uid, std::int32_t pid) {
    const char* limit = nullptr;
    {
        std::lock_guard lock(counts_->mutex);
        const auto ofUid = counts_->perUid.find(uid);
        const auto ofPid = counts_->perPid.find(pid);
        if (counts_->total >= options_.maxConnections)
            limit = "connections in total";
        else if (ofUid != counts_->perUid.end() && ofUid->second >= options_.maxConnectionsPerUid)
            limit = "connections of that user";
        else if (ofPid != counts_->perPid.end() && ofPid->second >= options_.maxConnectionsPerPid)
            limit = "connections of that process";
        if (limit == nullptr) {
            ++counts_->total;
            ++counts_->perUid[uid];
            ++counts_->perPid[pid];
            return std::shared_ptr<Slot>(new Slot{counts_, uid, pid});
        }
        if (!options_.peerLines &&
            !counts_->refusals.admit(std::to_string(uid), scheduler().monotonicNow()))
            return nullptr;
    }
    const std::string refusal = "refused connection from uid " + std::to_string(uid) + " (pid " +
                                std::to_string(pid) + "): too many " + limit;
    if (options_.peerLines)
        options_.peerLines->refusal(log_, LogLevel::error, uid, refusal);
    else
        log_.error(refusal + " (further refusals of this uid are not logged for a minute)");
    return nullptr;
}

void IpcListener::accepted(stream_protocol::socket socket) {
    PeerProcess peer = PeerProcess::ofSocket(socket.native_handle());
    auto slot = takeSlot(peer.uid(), peer.pid());
    if (!slot)
        return;  // the socket closes here, unread
    auto connection = IpcConnection::accepted(io_, std::move(socket), std::move(peer), options_);
    connection->setClosedHandler([slot] {});
    if (peerCheck_)
        checkPeer(connection, std::move(slot));
    else
        finishAdmission(connection, true);
}

// The check reads the peer's files, which may sit on a slow or hostile file system: it runs on a
// thread of its own, and the main loop refuses the peer at the deadline whatever the thread is
// doing. The thread keeps its slot until it returns, so stuck checks count against the limits.
void IpcListener::checkPeer(const std::shared_ptr<IpcConnection>& connection,
                            std::shared_ptr<Slot> slot) {
    auto decided = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<IpcListener> weak = weak_from_this();
    const auto deadline =
        scheduler().after(options_.peerCheckDeadlineSeconds, [weak, connection, decided] {
            if (decided->exchange(true))
                return;
            if (auto self = weak.lock()) {
                const std::string refusal =
                    "caller check of pid " + std::to_string(connection->peer().pid()) +
                    " did not finish within " +
                    std::to_string(self->options_.peerCheckDeadlineSeconds) + "s — refused";
                if (self->options_.peerLines)
                    self->options_.peerLines->refusal(self->log_, LogLevel::error,
                                                      connection->peer().uid(), refusal);
                else
                    self->log_.error(refusal);
            }
            connection->invalidate();
        });
    {
        std::lock_guard lock(checkThreads_->mutex);
        ++checkThreads_->running;
    }
    // The connection is captured as a copy of its own (not of the const reference, whose copy
    // would stay const and so could not be moved out): the thread must keep no hold on it once
    // it has handed it over.
    std::thread([weak, threads = checkThreads_, connection = std::shared_ptr(connection), decided,
                 deadline, check = peerCheck_, slot = std::move(slot)]() mutable {
        bool cleared = false;
        try {
            cleared = check(connection->peer());
        } catch (...) {
            cleared = false;
        }
        slot.reset();
        std::lock_guard lock(threads->mutex);
        if (threads->io != nullptr) {
            asio::post(*threads->io,
                       [weak, connection = std::move(connection), decided, deadline, cleared] {
                           if (decided->exchange(true)) {
                               connection->releasePeerHandle();
                               return;
                           }
                           auto self = weak.lock();
                           if (!self) {
                               connection->invalidate();
                               return;
                           }
                           self->scheduler().cancel(deadline);
                           self->finishAdmission(connection, cleared);
                       });
        } else {
            abandonConnection(std::move(connection));
        }
        --threads->running;
        threads->finished.notify_all();
    }).detach();
}

void IpcListener::finishAdmission(const std::shared_ptr<IpcConnection>& connection, bool cleared) {
    bool admitted = false;
    if (cleared) {
        try {
            admitted = check_ && check_(connection);
        } catch (const std::exception& e) {
            log_.error(std::string("accept check failed: ") + e.what());
        }
    }
    // Nothing asks about the peer process any more: its handle need not stay open.
    connection->releasePeerHandle();
    if (admitted)
        connection->resume();
    else
        connection->invalidate();
}

std::optional<int> inheritedListeningSocket() {
    auto pid = environmentVariable("LISTEN_PID");
    auto fds = environmentVariable("LISTEN_FDS");
    if (!pid || !fds)
        return std::nullopt;
    if (std::atol(pid->c_str()) != static_cast<long>(::getpid()) || std::atoi(fds->c_str()) < 1)
        return std::nullopt;
    constexpr int kFirstFd = 3;  // SD_LISTEN_FDS_START
    int type = 0;
    socklen_t length = sizeof type;
    if (getsockopt(kFirstFd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return std::nullopt;
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    return kFirstFd;
}

}  // namespace velantrix

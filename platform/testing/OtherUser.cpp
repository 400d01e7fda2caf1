/*
 * Forks helper processes for tests, optionally as another user and inside a fresh cgroup v2 group.
 * ForkedWorker forks a child that keeps only two pipes, raises its descriptor limit, changes user
 * and runs a work function. The child sends the work's 16-bit result back on the ready pipe, then
 * runs an optional keep function and waits until the stop pipe closes. OtherUserSockets,
 * OtherUserClient, AnsweringServer and UnixPairAgent each pair a work function with a keep
 * function. Work hands state to keep through file-scope variables, of which each forked child
 * holds its own copy.
 */
#include "platform/testing/OtherUser.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <string>

#include "platform/linux/MountTable.hpp"

namespace velantrix::testing {
namespace {

constexpr int kStopFd = 3;

[[noreturn]] void runChild(int ready, int stop, pid_t parent, bool asOtherUser, uid_t uid,
                           ForkedWorker::Work work, const void* context, ForkedWorker::Keep keep,
                           const char* groupProcesses) {
    // Only the pipes stay open: the stop pipe as descriptor 3, the ready pipe as 4.
    // Moved out of the way first, so that neither lands on the other.
    stop = ::fcntl(stop, F_DUPFD, 10);
    ready = ::fcntl(ready, F_DUPFD, 10);
    // close_range then shuts every descriptor from 5 up. This and each later failure exits with 1,
    // which the parent sees as end of file on the ready pipe.
    if (stop < 0 || ready < 0 || ::dup2(stop, kStopFd) < 0 || ::dup2(ready, kStopFd + 1) < 0 ||
        ::syscall(SYS_close_range, kStopFd + 2, ~0U, 0) != 0)
        ::_exit(1);
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        ::_exit(1);
    if (groupProcesses != nullptr) {
        // "0" moves the process writing it.
        const int procs = ::open(groupProcesses, O_WRONLY | O_CLOEXEC);
        if (procs < 0 || ::write(procs, "0", 1) != 1)
            ::_exit(1);
        ::close(procs);
    }
    // The soft limit is raised to the hard limit, and the raised value is the limit that work is
    // told it may use.
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        ::_exit(1);
    // setgroups and setgid come before setuid, because a process that is no longer privileged
    // would be refused them; the uid is also used as the gid.
    if (asOtherUser && (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0))
        ::_exit(1);
    // Set after the change of user, which clears it.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(1);
    std::uint16_t value = 0;
    if (!work(context, static_cast<std::size_t>(limit.rlim_cur), value))
        ::_exit(1);
    // These two bytes become the parent's value_.
    if (::write(kStopFd + 1, &value, sizeof value) != sizeof value)
        ::_exit(1);
    ::close(kStopFd + 1);
    if (keep)
        keep(context, kStopFd);
    char ignored;
    // Blocks until the parent closes its end of the stop pipe; only an error, such as an
    // interrupt, makes it read again.
    while (::read(kStopFd, &ignored, 1) < 0) {
    }
    ::_exit(0);
}

// A listener on 127.0.0.1 with a port of its own; -1 when it cannot be made.
int listenOnLoopback(sockaddr_in& address) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port zero lets the kernel choose; the large backlog lets connects complete before accept
    // runs.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener, 4096) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return listener;
}

// Opens the number of sockets in context (pairs of connected sockets, each connection with a
// listener of its own every 10,000), keeping some descriptors spare.
bool openSockets(const void* context, std::size_t descriptorLimit, std::uint16_t&) {
    const std::size_t wanted = *static_cast<const std::size_t*>(context);
    // With a descriptor limit of 1,000, at most 936 sockets may be asked for.
    if (wanted + 64 > descriptorLimit)
        return false;
    sockaddr_in address{};
    int listener = -1;
    // Each pass opens two descriptors, the client and the accepted end, so a listener starts when
    // opened is 0, 20,000, 40,000 and so on. An odd count is rounded up by the last pass. No
    // descriptor is closed; they last as long as the process.
    for (std::size_t opened = 0; opened < wanted; opened += 2) {
        if (opened % 20000 == 0 && (listener = listenOnLoopback(address)) < 0)
            return false;
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (client < 0 ||
            ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::accept(listener, nullptr, nullptr) < 0)
            return false;
    }
    return true;
}

}  // namespace

OwnControlGroup::OwnControlGroup() {
    // Uses the first cgroup2 mount whose root is "/"; when there is none or mkdir fails, path_
    // stays empty and workers join no group.
    const auto mounts = MountTable::read("/proc/self/mountinfo");
    if (!mounts)
        return;
    for (const MountEntry& mount : mounts->entries()) {
        if (mount.fileSystemType != "cgroup2" || mount.root != "/")
            continue;
        // The pid, together with a counter shared by every instance, keeps each directory name
        // distinct.
        static std::atomic<int> made{0};
        const std::string path = mount.mountPoint + "/velantrix-test-" +
                                 std::to_string(::getpid()) + "-" + std::to_string(made++);
        if (::mkdir(path.c_str(), 0755) == 0)
            path_ = path;
        return;
    }
}

OwnControlGroup::~OwnControlGroup() {
    if (path_.empty())
        return;
    // Its processes have been waited for, but the group may take a moment to see them go.
    for (int attempt = 0; attempt < 100 && ::rmdir(path_.c_str()) != 0 && errno == EBUSY; ++attempt)
        ::usleep(10000);
}

ForkedWorker::ForkedWorker(bool asOtherUser, Work work, const void* context, Keep keep,
                           const std::string& controlGroup, uid_t uid) {
    // Built before the fork so that the child only uses a pointer into memory it already has.
    const std::string groupProcesses =
        controlGroup.empty() ? std::string() : controlGroup + "/cgroup.procs";
    int ready[2];
    int stop[2];
    if (::pipe2(ready, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        throw std::runtime_error("cannot make a pipe");
    }
    const pid_t parent = ::getpid();
    // A failed fork leaves pid_ at -1, which fails the ready check below and so reaches end().
    pid_ = ::fork();
    if (pid_ == 0)
        runChild(ready[1], stop[0], parent, asOtherUser, uid, work, context, keep,
                 groupProcesses.empty() ? nullptr : groupProcesses.c_str());
    ::close(ready[1]);
    ::close(stop[0]);
    // Closing this end later is how the child is told to stop.
    stop_ = stop[1];
    pollfd entry{ready[0], POLLIN, 0};
    // The parent has already closed its copy of the write end, so a child that exits early gives
    // end of file at once rather than a 60 s wait.
    const bool isReady = pid_ > 0 && ::poll(&entry, 1, 60000) == 1 &&
                         ::read(ready[0], &value_, sizeof value_) == sizeof value_;
    ::close(ready[0]);
    if (!isReady) {
        end();
        throw std::runtime_error("the forked process did not get ready");
    }
}

ForkedWorker::~ForkedWorker() {
    end();
}

// Closes the stop pipe first, then kills and reaps the child regardless; both fields are reset, so
// a second call does nothing.
void ForkedWorker::end() {
    if (stop_ >= 0)
        ::close(stop_);
    stop_ = -1;
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    pid_ = -1;
}

OtherUserSockets::OtherUserSockets(std::size_t sockets) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_max < 1024)
        throw std::runtime_error("cannot read the descriptor limit");
    // An even number of sockets in each process, with room to spare.
    const std::size_t each = std::min<std::size_t>(limit.rlim_max - 64, 200000) & ~std::size_t{1};
    static_assert(sizeof(std::size_t) <= 8);
    // Every count is stored before any address is taken, so the vector's storage does not move
    // afterwards.
    std::vector<std::size_t> counts;
    // Each process takes a full share, or the remainder rounded up to an even number: 450,001
    // sockets with shares of 200,000 give 200,000, 200,000 and 50,002.
    for (std::size_t left = sockets; left > 0;) {
        const std::size_t count = std::min(each, (left + 1) & ~std::size_t{1});
        counts.push_back(count);
        left -= std::min(left, count);
    }
    // The counts outlive each process's start, the only time its work reads them.
    for (const std::size_t& count : counts)
        processes_.push_back(
            std::make_unique<ForkedWorker>(true, openSockets, &count, nullptr, group_.path()));
}

namespace {

// The client's connection, in the other user's process.
int clientFd = -1;

bool connectAndAsk(const void* context, std::size_t, std::uint16_t&) {
    const auto* target = static_cast<const OtherUserClient::Target*>(context);
    clientFd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(target->port);
    // The first request goes out as soon as the connection is made; keepAsking sends the rest.
    return clientFd >= 0 &&
           ::connect(clientFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
           ::write(clientFd, "request", 7) == 7;
}

void keepAsking(const void* context, int stop) {
    const auto* target = static_cast<const OtherUserClient::Target*>(context);
    timespec last{};
    ::clock_gettime(CLOCK_MONOTONIC, &last);
    int reading = clientFd;
    for (;;) {
        // poll ignores a negative descriptor, so once the server has closed, only the stop pipe
        // and the 50 ms timeout wake the loop.
        pollfd entries[2] = {{stop, POLLIN, 0}, {reading, POLLIN, 0}};
        if (::poll(entries, 2, 50) < 0 && errno != EINTR)
            return;
        if (entries[0].revents != 0)
            return;
        char answer[4096];
        if (entries[1].revents != 0 && ::read(clientFd, answer, sizeof answer) <= 0)
            reading = -1;  // the server closed its end
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        const double since = static_cast<double>(now.tv_sec - last.tv_sec) +
                             static_cast<double>(now.tv_nsec - last.tv_nsec) / 1e9;
        // With a period of 0.5, a request goes out every 0.5 s, checked at least every 50 ms; a
        // period of zero or less sends only the first request.
        if (target->period > 0 && since >= target->period) {
            last = now;
            if (::write(clientFd, "request", 7) != 7)
                return;
        }
    }
}

}  // namespace

OtherUserClient::OtherUserClient(std::uint16_t port, double period)
    : target_{port, period},
      process_(std::make_unique<ForkedWorker>(true, connectAndAsk, &target_, keepAsking)) {}

namespace {

// The server's listener, in its process.
int serverListener = -1;

bool listenForRequests(const void*, std::size_t, std::uint16_t& port) {
    sockaddr_in address{};
    serverListener = listenOnLoopback(address);
    // The chosen port becomes the worker's value, so the parent learns it through the ready pipe.
    port = ntohs(address.sin_port);
    return serverListener >= 0;
}

// Takes connections and answers each request it reads; waits for nothing else.
void answerRequests(const void*, int stop) {
    constexpr int kMaxConnections = 16;
    pollfd entries[2 + kMaxConnections];
    entries[0] = {stop, POLLIN, 0};
    entries[1] = {serverListener, POLLIN, 0};
    int connections = 0;
    for (;;) {
        if (::poll(entries, static_cast<nfds_t>(2 + connections), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (entries[0].revents != 0)
            return;
        // Past 16 connections the listener is no longer accepted from, and the slots of closed
        // connections stay at -1 rather than being reused.
        if (entries[1].revents != 0 && connections < kMaxConnections) {
            const int taken = ::accept(serverListener, nullptr, nullptr);
            if (taken >= 0)
                entries[2 + connections++] = {taken, POLLIN, 0};
        }
        for (int i = 0; i < connections; ++i) {
            pollfd& entry = entries[2 + i];
            if (entry.fd < 0 || entry.revents == 0)
                continue;
            char request[4096];
            // One read may hold several requests, which still get a single answer; a connection
            // that closes or fails is closed here.
            if (::read(entry.fd, request, sizeof request) <= 0 ||
                ::write(entry.fd, "answer", 6) != 6) {
                ::close(entry.fd);
                entry.fd = -1;
            }
        }
    }
}

}  // namespace

AnsweringServer::AnsweringServer()
    : process_(std::make_unique<ForkedWorker>(false, listenForRequests, nullptr, answerRequests)) {}

namespace {

// A socket pair, one end kept and the other with a child that ends with this process.
bool startChildOnASocketPair(const void*, std::size_t, std::uint16_t&) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0)
        return false;
    const pid_t child = ::fork();
    // The grandchild inherits both ends of the pair and pauses until the worker's death kills it.
    if (child == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        for (;;)
            ::pause();
    }
    return child > 0;
}

}  // namespace

// There is no keep function, so the worker waits on its stop pipe right after the pair is made.
UnixPairAgent::UnixPairAgent()
    : process_(std::make_unique<ForkedWorker>(false, startChildOnASocketPair, nullptr)) {}

}  // namespace velantrix::testing

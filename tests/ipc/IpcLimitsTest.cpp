// Each limit of the IPC layer against a peer that tries to pass it.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "platform/LocalSocket.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ManualClock.hpp"
#include "platform/testing/ManualScheduler.hpp"
#include "tests/ipc/IpcFixture.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix::testing {
namespace {

using json::Json;
namespace fs = std::filesystem;

// Holds every call's reply until the test answers it.
class HoldingObject final : public XPCExportedObject {
  public:
    bool handleCall(const std::string&, const Json& args, XPCReply reply) override {
        std::lock_guard lock(mutex_);
        if (answerAtOnce) {
            reply(args);
        } else {
            held_.push_back(std::move(reply));
        }
        received.add();
        return true;
    }
    bool handleOneway(const std::string&, const Json&) override { return true; }
    void answerOne() {
        std::lock_guard lock(mutex_);
        held_.front()(Json::array({"answered"}));
        held_.erase(held_.begin());
    }
    void answerAll() {
        std::lock_guard lock(mutex_);
        for (auto& r : held_)
            r(Json::array({"answered"}));
        held_.clear();
    }

    Events received;
    std::atomic<bool> answerAtOnce{true};

  private:
    std::mutex mutex_;
    std::vector<XPCReply> held_;
};

class IpcLimitsTest : public ::testing::Test {
  protected:
    ScopedLogCapture capture;
    IoThread server;
    IoThread client;
    TempDir dir;
    std::string path = dir.str() + "/service.sock";
    ManualClock clock;
    ManualScheduler scheduler{clock};
    std::shared_ptr<HoldingObject> object = std::make_shared<HoldingObject>();
    std::shared_ptr<IpcListener> listener;
    std::mutex mutex;
    std::vector<std::shared_ptr<IpcConnection>> admitted;
    Events invalidations;

    void listen(IpcOptions options) {
        options.scheduler = &scheduler;
        server.run([&] {
            listener = IpcListener::bind(server.io(), path, 0600, options);
            listener->setAcceptCheck([this](const std::shared_ptr<IpcConnection>& c) {
                c->setExportedObject(object);
                c->setInvalidationHandler([this] { invalidations.add(); });
                std::lock_guard lock(mutex);
                admitted.push_back(c);
                return true;
            });
            listener->resume();
        });
    }
    std::size_t admittedCount() {
        std::lock_guard lock(mutex);
        return admitted.size();
    }
    // Moves the listener's time on, on its own thread.
    void advance(double seconds) {
        server.run([&] { scheduler.advance(seconds); });
    }
    // A plain client socket connected to the service.
    std::unique_ptr<LocalStreamSocket> connectedSocket() {
        auto socket = std::make_unique<LocalStreamSocket>();
        EXPECT_EQ(socket->open().value, 0);
        EXPECT_EQ(socket->connect(path).value, 0);
        return socket;
    }
    // True when the server closed the socket unread.
    static bool closedByServer(LocalStreamSocket& socket) {
        char byte;
        // The server either closes (end of stream) or sends its admission frame.
        return socket.read(&byte, 1).value == 0;
    }
    // A plain client that sends three calls at once, waits until the server has taken
    // `received` of them and closes, leaving the server's answers unread.
    void callThreeTimesAndClose(int received) {
        LocalStreamSocket peer;
        ASSERT_EQ(peer.open().value, 0);
        ASSERT_EQ(peer.connect(path).value, 0);
        std::string calls;
        for (int id = 1; id <= 3; ++id)
            calls += CLIFraming::frame(R"({"kind":"call","id":)" + std::to_string(id) +
                                       R"(,"sel":"echo:reply:","args":[]})");
        ASSERT_EQ(peer.write(calls.data(), calls.size()).value, static_cast<long>(calls.size()));
        ASSERT_FALSE(closedByServer(peer));
        ASSERT_TRUE(object->received.waitFor(received));
    }
    int linesContaining(const std::string& fragment) {
        int n = 0;
        for (const auto& line : capture.sink().lines())
            n += line.message.find(fragment) != std::string::npos;
        return n;
    }
    void TearDown() override {
        object->answerAll();
        server.run([&] {
            if (listener)
                listener->stop();
        });
        std::vector<std::shared_ptr<IpcConnection>> connections;
        {
            std::lock_guard lock(mutex);
            connections = admitted;
        }
        for (auto& c : connections)
            c->invalidate();
        server.settle();
        client.settle();
    }
};

struct Answer {
    Events replies, errors;
    std::mutex mutex;
    std::optional<DomainError> error;
};

void callInto(const std::shared_ptr<IpcConnection>& c, Json args, Answer& answer) {
    c->call(
        "echo:reply:", std::move(args), [&answer](Json) { answer.replies.add(); },
        [&answer](const DomainError& e) {
            {
                std::lock_guard lock(answer.mutex);
                answer.error = e;
            }
            answer.errors.add();
        });
}

TEST_F(IpcLimitsTest, AFrameOverTheServicesLimitIsRefusedInBothDirections) {
    IpcOptions options;
    options.maxFrameBytes = 1024;
    listen(options);
    auto connection = IpcConnection::connect(client.io(), path);
    Events interrupted;
    connection->setInterruptionHandler([&] { interrupted.add(); });
    connection->resume();
    Answer small;
    callInto(connection, Json::array({std::string(900, 'a')}), small);
    ASSERT_TRUE(small.replies.waitFor(1));

    // Over the server's limit: the peer is dropped before the body is read.
    Answer large;
    callInto(connection, Json::array({std::string(1100, 'a')}), large);
    ASSERT_TRUE(large.errors.waitFor(1));
    ASSERT_TRUE(interrupted.waitFor(1));
    // The server hears of the dropped peer on its own thread, possibly after the client does.
    ASSERT_TRUE(invalidations.waitFor(1));
    EXPECT_EQ(invalidations.count(), 1);
    EXPECT_EQ(object->received.count(), 1);

    // A sender with the same limit refuses to send such a frame at all.
    auto limited = IpcConnection::connect(client.io(), path, options);
    limited->resume();
    Answer refused;
    callInto(limited, Json::array({std::string(1100, 'a')}), refused);
    ASSERT_TRUE(refused.errors.waitFor(1));
    EXPECT_EQ(refused.error->code(), IpcErrors::tooLarge);
    limited->invalidate();
    connection->invalidate();
}

// Counts the one-way messages a client receives, and their bytes.
class OnewayCounter final : public XPCExportedObject {
  public:
    bool handleCall(const std::string&, const Json&, XPCReply) override { return false; }
    bool handleOneway(const std::string&, const Json& args) override {
        bytes += json::dump(args).size();
        received.add();
        return true;
    }
    std::atomic<std::size_t> bytes{0};
    Events received;
};

TEST_F(IpcLimitsTest, AServiceWithSmallRequestsReadsNoMoreOfAPeerThanARequestCanBe) {
    IpcOptions options;
    options.maxFrameBytes = 64 * 1024;
    options.maxInboundFrameBytes = 1024;
    listen(options);
    auto counter = std::make_shared<OnewayCounter>();
    auto connection = IpcConnection::connect(client.io(), path);
    connection->setExportedObject(counter);
    connection->resume();
    Answer small;
    callInto(connection, Json::array({std::string(900, 'a')}), small);
    ASSERT_TRUE(small.replies.waitFor(1));

    // The service still sends large frames: a push of 32 KiB arrives whole.
    std::shared_ptr<IpcConnection> served;
    {
        std::lock_guard lock(mutex);
        served = admitted.at(0);
    }
    served->send("push:", Json::array({std::string(32 * 1024, 'p')}));
    ASSERT_TRUE(counter->received.waitFor(1));
    EXPECT_GT(counter->bytes.load(), 32u * 1024);

    // A request over the smaller limit ends the connection unread.
    Answer large;
    callInto(connection, Json::array({std::string(1100, 'a')}), large);
    ASSERT_TRUE(large.errors.waitFor(1));
    ASSERT_TRUE(invalidations.waitFor(1));
    EXPECT_EQ(object->received.count(), 1);
    connection->invalidate();
}

TEST_F(IpcLimitsTest, OneProcessGetsNoMorePlacesThanItsShare) {
    IpcOptions options;
    options.maxConnectionsPerUid = 8;
    options.maxConnectionsPerPid = 2;
    listen(options);
    std::vector<std::unique_ptr<LocalStreamSocket>> sockets;
    for (int i = 0; i < 2; ++i) {
        sockets.push_back(connectedSocket());
        ASSERT_FALSE(closedByServer(*sockets.back()));
    }
    EXPECT_TRUE(closedByServer(*connectedSocket()));
    EXPECT_EQ(linesContaining("too many connections of that process"), 1);

    // Another process of the same user still gets in.
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        LocalStreamSocket mine;
        const bool admitted =
            mine.open().value == 0 && mine.connect(path).value == 0 && !closedByServer(mine);
        const char verdict = admitted ? 'y' : 'n';
        (void)!::write(report[1], &verdict, 1);
        ::_exit(0);
    }
    ::close(report[1]);
    char verdict = '?';
    EXPECT_EQ(::read(report[0], &verdict, 1), 1);
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_EQ(verdict, 'y');
}

TEST_F(IpcLimitsTest, WhatWaitsForAllSlowReadersTogetherIsBounded) {
    IpcOptions options;
    options.maxQueuedBytes = 1u << 20;
    options.maxQueuedBytesTotal = 1u << 20;
    options.queueAllowanceBytes = 0;
    listen(options);
    // Two peers that are admitted and then never read.
    std::vector<std::unique_ptr<LocalStreamSocket>> stalled;
    for (int i = 0; i < 2; ++i)
        stalled.push_back(connectedSocket());
    ASSERT_TRUE(eventually([&] { return admittedCount() == 2; }));
    std::vector<std::shared_ptr<IpcConnection>> served;
    {
        std::lock_guard lock(mutex);
        served = admitted;
    }
    // Each alone stays under its own limit; together they pass the total.
    const Json push = Json::array({std::string(64 * 1024, 'p')});
    for (int round = 0; round < 12 && invalidations.count() == 0; ++round) {
        for (const auto& connection : served)
            connection->send("push:", push);
        server.settle();
    }
    ASSERT_TRUE(invalidations.waitFor(1));
    EXPECT_EQ(linesContaining("outgoing queues of all peers together over their limit"), 1);
    EXPECT_EQ(linesContaining("outgoing queue over its limit"), 0);
}

TEST_F(IpcLimitsTest, AFloodOfMessagesNobodyServesIsLoggedOnceAMinute) {
    listen(IpcOptions{});
    // A client that serves nothing, as the daemon's connection to the helper.
    ManualScheduler clientTime{clock};
    IpcOptions clientOptions;
    clientOptions.scheduler = &clientTime;
    auto connection = IpcConnection::connect(client.io(), path, clientOptions);
    connection->resume();
    Answer first;
    callInto(connection, Json::array({1}), first);
    ASSERT_TRUE(first.replies.waitFor(1));
    std::shared_ptr<IpcConnection> served;
    {
        std::lock_guard lock(mutex);
        served = admitted.at(0);
    }
    // The other side sends one-way messages as fast as it can; a reply after them shows the
    // client has taken every one.
    auto flood = [&](int round) {
        for (int i = 0; i < 5000; ++i)
            served->send("flood" + std::to_string(i % 7) + ":", Json::array());
        Answer after;
        callInto(connection, Json::array({round}), after);
        ASSERT_TRUE(after.replies.waitFor(1));
    };
    flood(1);
    EXPECT_EQ(linesContaining("is not served here"), 1);
    client.run([&] { clientTime.advance(59); });
    flood(2);
    EXPECT_EQ(linesContaining("is not served here"), 1);
    client.run([&] { clientTime.advance(2); });
    flood(3);
    EXPECT_EQ(linesContaining("is not served here"), 2);
    connection->invalidate();
}

TEST_F(IpcLimitsTest, APeerWithTheMostCallsInFlightIsNotReadUntilAReplyGoesOut) {
    IpcOptions options;
    options.maxCallsInFlight = 4;
    listen(options);
    object->answerAtOnce = false;
    auto connection = IpcConnection::connect(client.io(), path);
    connection->resume();
    std::vector<std::unique_ptr<Answer>> answers;
    for (int i = 0; i < 10; ++i) {
        answers.push_back(std::make_unique<Answer>());
        callInto(connection, Json::array({i}), *answers.back());
    }
    ASSERT_TRUE(object->received.waitFor(4));
    // Every call has been handed to the server's socket; one that read on would see them.
    Events flushed;
    connection->whenFlushed([&] { flushed.add(); });
    ASSERT_TRUE(flushed.waitFor(1));
    server.settle();
    EXPECT_EQ(object->received.count(), 4);

    object->answerOne();
    ASSERT_TRUE(object->received.waitFor(5));
    server.settle();
    EXPECT_EQ(object->received.count(), 5);

    object->answerAtOnce = true;
    object->answerAll();
    for (auto& a : answers)
        ASSERT_TRUE(a->replies.waitFor(1));
    EXPECT_EQ(object->received.count(), 10);
    connection->invalidate();
}

TEST_F(IpcLimitsTest,
       ConnectionsPastTheTotalOrPerUserLimitAreClosedAtAcceptAndLoggedOncePerMinute) {
    struct Case {
        std::size_t total;
        std::size_t perUid;
        std::size_t expectAdmitted;
    };
    for (const Case c : {Case{64, 3, 3}, Case{2, 8, 2}}) {
        SCOPED_TRACE(c.total);
        TearDown();
        {
            std::lock_guard lock(mutex);
            admitted.clear();
        }
        IpcOptions options;
        options.maxConnections = c.total;
        options.maxConnectionsPerUid = c.perUid;
        listen(options);
        const int logged = linesContaining("refused connection from uid");

        std::vector<std::unique_ptr<LocalStreamSocket>> sockets;
        for (std::size_t i = 0; i < c.expectAdmitted; ++i) {
            sockets.push_back(connectedSocket());
            ASSERT_FALSE(closedByServer(*sockets.back()));
        }
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(closedByServer(*connectedSocket()));
        EXPECT_EQ(admittedCount(), c.expectAdmitted);
        EXPECT_EQ(linesContaining("refused connection from uid"), logged + 1);

        // A minute on, a refusal is logged again; a connection that ended frees its place.
        advance(61);
        LocalStreamSocket late;
        ASSERT_EQ(late.open().value, 0);
        ASSERT_EQ(late.connect(path).value, 0);
        EXPECT_TRUE(closedByServer(late));
        EXPECT_EQ(linesContaining("refused connection from uid"), logged + 2);

        // Counted before the close: the server may hear of it before the count is read.
        const int ended = invalidations.count();
        sockets.front()->close();
        ASSERT_TRUE(invalidations.waitFor(ended + 1));
        LocalStreamSocket again;
        ASSERT_EQ(again.open().value, 0);
        ASSERT_EQ(again.connect(path).value, 0);
        EXPECT_FALSE(closedByServer(again));
        fs::remove(path);
    }
}

// A peer that sends its calls and closes at once has had them taken all the same: until they
// are answered they hold its place, or a peer could leave any number of calls waiting by
// connecting again and again.
TEST_F(IpcLimitsTest, APeerThatClosesKeepsItsPlaceUntilItsCallsAreAnswered) {
    IpcOptions options;
    options.maxConnectionsPerUid = 1;
    listen(options);
    object->answerAtOnce = false;
    callThreeTimesAndClose(3);
    ASSERT_TRUE(invalidations.waitFor(1));

    LocalStreamSocket run;
    ASSERT_EQ(run.open().value, 0);
    ASSERT_EQ(run.connect(path).value, 0);
    EXPECT_TRUE(closedByServer(run));

    object->answerAll();
    LocalStreamSocket next;
    ASSERT_EQ(next.open().value, 0);
    ASSERT_EQ(next.connect(path).value, 0);
    EXPECT_FALSE(closedByServer(next));
}

// A peer that sends its requests and closes before the first answer could reach it: the
// answer's failed send only stops the writing. Every request the peer brought is still read and
// taken (the last one may be the one that lifts a block), and the connection ends once the
// reading finds the peer gone.
TEST_F(IpcLimitsTest, AFailedSendToAPeerThatClosedStillTakesTheRequestsItSent) {
    IpcOptions options;
    options.maxCallsInFlight = 1;  // the second request is read only once the first is answered
    listen(options);
    object->answerAtOnce = false;
    callThreeTimesAndClose(1);
    server.settle();
    ASSERT_EQ(object->received.count(), 1);
    ASSERT_EQ(invalidations.count(), 0);

    object->answerAtOnce = true;
    object->answerOne();  // sent to nobody: the peer has closed
    EXPECT_TRUE(object->received.waitFor(3));
    EXPECT_TRUE(invalidations.waitFor(1));
    server.settle();
    EXPECT_EQ(object->received.count(), 3);
    EXPECT_EQ(invalidations.count(), 1);
}

int openDescriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

// Fills the descriptor table up to a lowered limit for the life of the guard.
class ExhaustedDescriptors {
  public:
    ExhaustedDescriptors() {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit tight = saved_;
        tight.rlim_cur = static_cast<rlim_t>(openDescriptors() + 64);
        ::setrlimit(RLIMIT_NOFILE, &tight);
        for (;;) {
            const int fd = ::dup(0);
            if (fd < 0)
                break;
            fds_.push_back(fd);
        }
    }
    ~ExhaustedDescriptors() {
        for (int fd : fds_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

  private:
    rlimit saved_{};
    std::vector<int> fds_;
};

TEST_F(IpcLimitsTest, FailedAcceptsBackOffFromATenthOfASecondDoublingToTwoSeconds) {
    listen(IpcOptions{});
    LocalStreamSocket waiting;
    ASSERT_EQ(waiting.open().value, 0);
    std::vector<double> delays;
    // The sanitizers check an object's type behind a virtual call the first time through a pipe
    // of their own: let that happen for the log sink and the timers while descriptors are there.
    Logger("test", "IPC").notice("before the descriptors run out");
    server.run([&] {
        Scheduler& timers = scheduler;
        timers.cancel(timers.after(timers.monotonicNow(), [] {}));
        clock.advance(0);
    });
    {
        ExhaustedDescriptors exhausted;
        // Connecting needs no new descriptor here; accepting it does, and fails.
        ASSERT_EQ(waiting.connect(path).value, 0);
        ASSERT_TRUE(eventually([&] { return linesContaining("accept failed") == 1; }));
        for (int i = 0; i < 7; ++i) {
            double next = -1;
            server.run([&] { next = scheduler.nextDueIn(); });
            delays.push_back(std::round(next * 1000) / 1000);
            const int before = linesContaining("accept failed");
            advance(next);
            // One more try per wait, never a spin.
            ASSERT_TRUE(eventually([&] { return linesContaining("accept failed") == before + 1; }));
        }
        server.settle();
        EXPECT_EQ(linesContaining("accept failed"), 8);
    }
    EXPECT_EQ(delays, (std::vector<double>{0.1, 0.2, 0.4, 0.8, 1.6, 2.0, 2.0}));
    double next = -1;
    server.run([&] { next = scheduler.nextDueIn(); });
    advance(next);
    EXPECT_FALSE(closedByServer(waiting));
    EXPECT_EQ(admittedCount(), 1u);
}

int pidHandles() {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        const auto target = fs::read_symlink(entry.path(), error);
        n += !error && target.string() == "anon_inode:[pidfd]";
    }
    return n;
}

TEST_F(IpcLimitsTest, TheHandleOnAPeerProcessIsClosedOnceItsChecksAreDone) {
    std::atomic<int> checked{0};
    listen(IpcOptions{});
    server.run([&] {
        listener->setPeerCheck([&](const PeerProcess& peer) {
            checked += peer.isAlive();
            return true;
        });
    });
    const int before = pidHandles();
    std::vector<std::unique_ptr<LocalStreamSocket>> sockets;
    for (int i = 0; i < 3; ++i) {
        sockets.push_back(std::make_unique<LocalStreamSocket>());
        ASSERT_EQ(sockets.back()->open().value, 0);
        ASSERT_EQ(sockets.back()->connect(path).value, 0);
        ASSERT_FALSE(closedByServer(*sockets.back()));
    }
    EXPECT_EQ(checked, 3);
    EXPECT_EQ(admittedCount(), 3u);
    EXPECT_EQ(pidHandles(), before);
}

// A peer whose check hangs (its executable on a file system that never answers, say) is
// refused at the deadline, and the main loop serves everyone else meanwhile.
TEST_F(IpcLimitsTest, APeerWhoseCheckOutlastsTheDeadlineIsRefusedWhileOthersAreServed) {
    listen(IpcOptions{});
    std::mutex gate;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> first{true};
    Events entered;
    const int handlesBefore = pidHandles();
    server.run([&] {
        listener->setPeerCheck([&](const PeerProcess&) {
            if (first.exchange(false)) {
                entered.add();
                std::unique_lock lock(gate);
                opened.wait(lock, [&] { return open; });
            }
            return true;
        });
    });
    LocalStreamSocket stuck;
    ASSERT_EQ(stuck.open().value, 0);
    ASSERT_EQ(stuck.connect(path).value, 0);
    ASSERT_TRUE(entered.waitFor(1));

    LocalStreamSocket other;
    ASSERT_EQ(other.open().value, 0);
    ASSERT_EQ(other.connect(path).value, 0);
    EXPECT_FALSE(closedByServer(other));

    advance(1.9);
    EXPECT_EQ(linesContaining("did not finish within"), 0);
    advance(0.1);
    EXPECT_TRUE(closedByServer(stuck));
    EXPECT_EQ(linesContaining("did not finish within 2.000000s"), 1);
    EXPECT_EQ(admittedCount(), 1u);
    {
        std::lock_guard lock(gate);
        open = true;
    }
    opened.notify_all();
    // The late answer changes nothing, and the handle on that peer is let go all the same.
    EXPECT_TRUE(eventually([&] { return pidHandles() == handlesBefore; }));
    server.settle();
    EXPECT_EQ(admittedCount(), 1u);
}

// A check whose copy on the check's own thread waits for the test when it goes: that thread is
// then held at its very end, after it handed its verdict over.
class CheckHeldAtItsEnd {
  public:
    struct Shared {
        std::thread::id loop;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        Events waiting;
    };
    explicit CheckHeldAtItsEnd(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    CheckHeldAtItsEnd(const CheckHeldAtItsEnd&) = default;
    ~CheckHeldAtItsEnd() {
        if (shared_ && std::this_thread::get_id() != shared_->loop) {
            shared_->waiting.add();
            shared_->released.wait();
        }
    }
    bool operator()(const PeerProcess&) const { return true; }

  private:
    std::shared_ptr<Shared> shared_;
};

// The check's thread hands its connection to the main loop together with the verdict and keeps
// no hold on it: the connection ends on the main loop, even while that thread has not ended yet
// (it may outlive the loop, and a connection let go there would reach into a loop that is gone).
TEST_F(IpcLimitsTest, TheCheckThreadKeepsNoHoldOnTheConnectionItHandedOver) {
    listen(IpcOptions{});
    auto shared = std::make_shared<CheckHeldAtItsEnd::Shared>();
    std::weak_ptr<IpcConnection> handedOver;
    server.run([&] {
        shared->loop = std::this_thread::get_id();
        listener->setPeerCheck(CheckHeldAtItsEnd(shared));
        listener->setAcceptCheck([&](const std::shared_ptr<IpcConnection>& c) {
            handedOver = c;
            return false;
        });
    });
    LocalStreamSocket socket;
    ASSERT_EQ(socket.open().value, 0);
    ASSERT_EQ(socket.connect(path).value, 0);
    EXPECT_TRUE(closedByServer(socket));
    ASSERT_TRUE(shared->waiting.waitFor(1));
    server.settle();
    EXPECT_TRUE(eventually([&] { return handedOver.expired(); }, std::chrono::seconds(2)));
    shared->release.set_value();
}

}  // namespace
}  // namespace velantrix::testing

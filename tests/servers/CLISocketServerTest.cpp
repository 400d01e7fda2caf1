#include "VelantrixDaemon/servers/CLISocketConnection.hpp"
#include "VelantrixDaemon/servers/CLISocketServer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <asio/buffer.hpp>
#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>
#include <asio/write.hpp>

#include "platform/PrivateFolder.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ManualClock.hpp"
#include "platform/testing/ManualScheduler.hpp"
#include "platform/testing/ScopedNoNewDescriptors.hpp"
#include "platform/testing/ScopedUmask.hpp"
#include "shared/model/CLIFraming.hpp"
#include "tests/support/FakeDaemonOperations.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

namespace fs = std::filesystem;
using asio::local::stream_protocol;
using testing::FakeDaemonOperations;

// One client of the command socket on the test's own loop: sends what the test says and
// collects every byte until the server closes. What it collects outlives it, for the read that
// is still pending when it goes.
class Client {
  public:
    Client(asio::io_context& io, const std::string& path) : Client(io) { connect(path); }
    // A socket not yet connected (it already holds its descriptor).
    explicit Client(asio::io_context& io) : socket_(io) { socket_.open(); }
    void connect(const std::string& path) {
        socket_.connect(stream_protocol::endpoint(path));
        readMore(state_);
    }
    void send(std::string_view bytes) { asio::write(socket_, asio::buffer(bytes)); }
    void leave() { socket_.close(); }
    // Sends nothing more (the server reads the end of the stream).
    void finishSending() { socket_.shutdown(stream_protocol::socket::shutdown_send); }

    bool ended() const { return state_->ended; }
    const std::string& received() const { return state_->received; }
    CLIResponse response() const {
        std::size_t at = 0;
        const std::string body = CLIFraming::readFrame([&](std::size_t n) {
            std::string piece = received().substr(std::min(at, received().size()), n);
            at += piece.size();
            return piece;
        });
        return CLIResponse::decode(body);
    }

  private:
    struct State {
        std::array<char, 4096> buffer{};
        std::string received;
        bool ended = false;
    };

    void readMore(const std::shared_ptr<State>& state) {
        socket_.async_read_some(asio::buffer(state->buffer),
                                [this, state](const asio::error_code& error, std::size_t n) {
                                    if (error) {
                                        state->ended = true;
                                        return;
                                    }
                                    state->received.append(state->buffer.data(), n);
                                    readMore(state);
                                });
    }

    stream_protocol::socket socket_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::string requestFrame(CLIRequest::Op op) {
    CLIRequest request;
    request.op = op;
    if (op == CLIRequest::Op::acquire) {
        request.key = "claude-code:s1";
        request.tool = "claude-code";
    }
    return CLIFraming::encode(request);
}

class CLISocketServerTest : public ::testing::Test {
  protected:
    void SetUp() override { server = startServer(path); }

    std::unique_ptr<CLISocketServer> startServer(
        const std::string& at, std::size_t bufferedLimit = CLISocketServer::bufferedBytesLimit) {
        auto made =
            std::make_unique<CLISocketServer>(io, scheduler, clock, daemon, at, bufferedLimit);
        made->start();
        return made;
    }

    // Runs the loop (socket events and posted tasks, never the clock) until the condition holds.
    // The wall-clock bound only keeps a broken test from hanging.
    bool runUntil(const std::function<bool()>& condition) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            scheduler.runDue();
            io.run_one_for(std::chrono::milliseconds(5));
        }
        return true;
    }
    // Runs the loop until the server has closed every one of the clients.
    bool runUntilAllEnded(const std::vector<std::unique_ptr<Client>>& clients) {
        return runUntil([&] {
            for (const auto& client : clients)
                if (!client->ended())
                    return false;
            return true;
        });
    }
    // Runs whatever the loop has ready now.
    void runReady() {
        for (int i = 0; i < 20; ++i) {
            io.poll();
            scheduler.runDue();
        }
    }
    // Connects and lets the server accept (a full backlog would block the next connect).
    std::unique_ptr<Client> connect() {
        auto client = std::make_unique<Client>(io, path);
        runReady();
        return client;
    }

    CLIResponse roundTrip(const std::string& frame) {
        Client client(io, path);
        client.send(frame);
        EXPECT_TRUE(runUntil([&] { return client.ended(); }));
        return client.response();
    }
    void expectAnAcquireIsServed() {
        const auto before = daemon.acquired().size();
        const CLIResponse response = roundTrip(requestFrame(CLIRequest::Op::acquire));
        EXPECT_TRUE(response.ok);
        EXPECT_EQ(daemon.acquired().size(), before + 1);
    }

    testing::ScopedLogCapture logs;
    testing::TempDir dir;
    std::string path = dir.str() + "/cli.sock";
    testing::ManualClock clock;
    testing::ManualScheduler scheduler{clock};
    FakeDaemonOperations daemon;
    asio::io_context io;
    std::unique_ptr<CLISocketServer> server;
};

TEST_F(CLISocketServerTest, ARequestReachesTheCoordinatorInATaskOnTheMainLoop) {
    ASSERT_TRUE(server->isListening());
    EXPECT_TRUE(logs.sink().contains("CLI socket listening at " + path));

    Client client(io, path);
    client.send(requestFrame(CLIRequest::Op::acquire));
    ASSERT_TRUE(runUntil([&] { return scheduler.pendingPosts() > 0; }));
    EXPECT_TRUE(daemon.acquired().empty());  // read, but the coordinator is called in its task
    ASSERT_TRUE(runUntil([&] { return client.ended(); }));
    EXPECT_TRUE(client.response().ok);
    EXPECT_EQ(daemon.acquired().size(), 1u);
}

// The descriptors that a program started now would inherit.
std::set<int> inheritableDescriptors() {
    std::set<int> found;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) == 0)
            found.insert(fd);
    }
    return found;
}

TEST_F(CLISocketServerTest, NoProgramTheDaemonStartsInheritsAClientsConnection) {
    Client client(io);  // the client's own descriptor is the test's, not the server's
    const std::set<int> before = inheritableDescriptors();
    client.connect(path);
    runReady();
    EXPECT_EQ(inheritableDescriptors(), before);
    client.send(requestFrame(CLIRequest::Op::acquire));
    ASSERT_TRUE(runUntil([&] { return client.ended(); }));
    EXPECT_TRUE(client.response().ok);
}

TEST_F(CLISocketServerTest, TheSocketFileIsTheOwnersAloneWhateverTheUmask) {
    server.reset();
    testing::ScopedUmask permissive(0);
    std::ofstream(path) << "left over by an earlier daemon";
    server = startServer(path);
    ASSERT_TRUE(server->isListening());
    EXPECT_TRUE(fs::is_socket(path));
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The process's own mask is as it was: a new file still gets every permission asked for.
    const std::string probe = dir.str() + "/probe";
    std::ofstream(probe) << "x";
    EXPECT_EQ(fs::status(probe).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
    expectAnAcquireIsServed();
}

// The support folder is checked once and then held. Should anyone put another folder at its path
// since (one who may rename entries of a folder above it), the socket is still made in the held
// folder, and nothing at the path is removed, bound or changed: not even through a link there.
TEST_F(CLISocketServerTest, TheSocketIsMadeInTheHeldFolderWhateverStandsAtItsPathSince) {
    const std::string support = dir.str() + "/support";
    fs::create_directory(support);
    fs::permissions(support, fs::perms::owner_all);
    const PrivateFolder held = PrivateFolder::open(support);
    fs::rename(support, dir.str() + "/moved");
    fs::create_directory(support);
    const std::string victim = dir.str() + "/victim";
    std::ofstream(victim) << "a file of the user's";
    fs::permissions(victim, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::others_read);
    fs::create_symlink(victim, support + "/cli.sock");

    CLISocketServer inHeld(io, scheduler, clock, daemon, held, "cli.sock");
    EXPECT_EQ(inHeld.start(), CLISocketServer::StartOutcome::listening);
    EXPECT_TRUE(logs.sink().contains("CLI socket listening at " + support + "/cli.sock"));
    EXPECT_TRUE(fs::is_socket(dir.str() + "/moved/cli.sock"));
    EXPECT_TRUE(fs::is_symlink(support + "/cli.sock"));
    EXPECT_EQ(fs::status(victim).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                  fs::perms::others_read);

    Client client(io, dir.str() + "/moved/cli.sock");
    client.send(requestFrame(CLIRequest::Op::acquire));
    ASSERT_TRUE(runUntil([&] { return client.ended(); }));
    EXPECT_TRUE(client.response().ok);
}

// A second daemon must not take over the socket of one that runs: the first would be left
// unreachable, still holding its assertions. A socket file nobody listens on any more is an
// earlier daemon's and is replaced.
TEST_F(CLISocketServerTest, ASocketAnotherDaemonListensOnIsLeftAloneAndAStaleOneReplaced) {
    EXPECT_TRUE(CLISocketServer::anotherServerListens(path));
    CLISocketServer second(io, scheduler, clock, daemon, path);
    EXPECT_EQ(second.start(), CLISocketServer::StartOutcome::anotherServerListens);
    EXPECT_FALSE(second.isListening());
    EXPECT_TRUE(logs.sink().contains("Another Velantrix daemon already answers at " + path +
                                     " — its socket is left alone"));
    expectAnAcquireIsServed();

    // The first one's socket file stays behind when it is gone, as after a kill.
    server.reset();
    ASSERT_TRUE(fs::is_socket(path));
    EXPECT_FALSE(CLISocketServer::anotherServerListens(path));
    CLISocketServer next(io, scheduler, clock, daemon, path);
    EXPECT_EQ(next.start(), CLISocketServer::StartOutcome::listening);
    EXPECT_TRUE(next.isListening());
    expectAnAcquireIsServed();

    EXPECT_FALSE(CLISocketServer::anotherServerListens(dir.str() + "/none.sock"));
    std::ofstream(dir.str() + "/plain") << "not a socket";
    EXPECT_FALSE(CLISocketServer::anotherServerListens(dir.str() + "/plain"));
}

TEST_F(CLISocketServerTest, ASocketPathOf102BytesIsUsedAndOneOf103IsRefused) {
    const std::string base = dir.str() + "/";
    ASSERT_LT(base.size(), 90u);
    const std::string fits = base + std::string(102 - base.size(), 'a');
    const std::string tooLong = base + std::string(103 - base.size(), 'b');

    EXPECT_TRUE(startServer(fits)->isListening());
    EXPECT_FALSE(startServer(tooLong)->isListening());
    EXPECT_TRUE(
        logs.sink().contains("Socket path too long for sockaddr_un (104 bytes) — CLI socket "
                             "disabled"));
    EXPECT_FALSE(fs::exists(tooLong));
}

TEST_F(CLISocketServerTest, AFailedBindIsLoggedAndLeavesNoListener) {
    const auto missing = startServer(dir.str() + "/no-such-folder/cli.sock");
    EXPECT_FALSE(missing->isListening());
    EXPECT_TRUE(logs.sink().contains("bind() failed: No such file or directory"));
}

TEST_F(CLISocketServerTest, MalformedFramesAreClosedWithoutAnAnswer) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"2^31-byte frame", std::string("\x80\x00\x00\x00", 4)},
        {"2^24-byte frame", std::string("\x01\x00\x00\x00", 4)},
        {"closed in the header", std::string("\x00\x00", 2)},
        {"closed mid-body", std::string("\x00\x00\x00\x0a{\"op\"", 9)},
        {"not JSON", CLIFraming::frame("not json")},
        {"empty body", CLIFraming::frame("")},
        {"unknown op", CLIFraming::frame(R"({"op":"shutdown"})")},
        {"not an object", CLIFraming::frame("[1]")},
    };
    for (const auto& c : cases) {
        Client client(io, path);
        client.send(c.bytes);
        client.finishSending();
        ASSERT_TRUE(runUntil([&] { return client.ended(); })) << c.name;
        EXPECT_EQ(client.received(), "") << c.name;
    }
    runReady();
    EXPECT_TRUE(daemon.acquired().empty());
    EXPECT_EQ(daemon.statusRequests(), 0);
    expectAnAcquireIsServed();
}

TEST_F(CLISocketServerTest, AnOversizedFrameIsRefusedBeforeAnyBodyIsRead) {
    Client client(io, path);
    client.send(std::string("\x7f\xff\xff\xff", 4));
    ASSERT_TRUE(runUntil([&] { return client.ended(); }));
    EXPECT_TRUE(client.received().empty());
    EXPECT_TRUE(daemon.acquired().empty());
    EXPECT_EQ(daemon.statusRequests(), 0);
}

TEST_F(CLISocketServerTest, ARequestFrameIsBoundedByWhatARequestCanBe) {
    // The largest request body is read and answered; one byte more is refused unread.
    const std::string open = R"({"op":"ping","pad":")";
    const std::string close = R"("})";
    const std::string largest =
        open + std::string(CLIFraming::maxRequestBodyLength - open.size() - close.size(), 'x') +
        close;
    ASSERT_EQ(largest.size(), CLIFraming::maxRequestBodyLength);
    EXPECT_TRUE(roundTrip(CLIFraming::frame(largest)).ok);

    for (const std::uint32_t length : {CLIFraming::maxRequestBodyLength + 1, 16u << 20}) {
        std::string header(4, '\0');
        for (int i = 0; i < 4; ++i)
            header[i] = static_cast<char>((length >> (24 - 8 * i)) & 0xFF);
        Client client(io, path);
        client.send(header + "{\"op\":\"status\"}");
        ASSERT_TRUE(runUntil([&] { return client.ended(); })) << length;
        EXPECT_EQ(client.received(), "") << length;
    }
    EXPECT_EQ(daemon.statusRequests(), 0);
    EXPECT_EQ(server->bufferedBytes(), 0u);
    expectAnAcquireIsServed();
}

TEST_F(CLISocketServerTest, UnfinishedRequestsHoldNoMoreThanTheBudgetBeyondTheirOwnBytes) {
    constexpr std::size_t limit = 64 * 1024;
    server.reset();
    server = startServer(path, limit);
    // Each announces the largest request and sends all of it but its last byte.
    std::vector<std::unique_ptr<Client>> unfinished;
    for (int i = 0; i < 10; ++i) {
        unfinished.push_back(connect());
        unfinished.back()->send(std::string("\x00\x00\x40\x00", 4) + std::string(16383, '{'));
        runReady();
    }
    ASSERT_TRUE(runUntil([&] {
        int ended = 0;
        for (const auto& client : unfinished)
            ended += client->ended() ? 1 : 0;
        return ended >= 6;
    }));
    EXPECT_LE(server->bufferedBytes(), limit);
    EXPECT_TRUE(logs.sink().contains("command-socket clients hold"));
    // An ordinary request needs no more than a connection's own bytes: it is still served.
    expectAnAcquireIsServed();
    scheduler.advance(CLISocketConnection::ioTimeoutSeconds);
    ASSERT_TRUE(runUntilAllEnded(unfinished));
    EXPECT_EQ(server->bufferedBytes(), 0u);
}

#if defined(__SANITIZE_ADDRESS__)
// The heap in use, as the address sanitizer's allocator counts it (exact, unlike the resident
// size).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();

TEST_F(CLISocketServerTest, ClientsThatNeverTakeTheirAnswersHoldNoMoreThanTheBudget) {
    constexpr std::size_t limit = 2u << 20;
    server.reset();
    server = startServer(path, limit);
    // A status of about 0.5 MiB, 0.7 MiB as the answer's Base64.
    DaemonStatus large;
    for (int i = 0; i < 500; ++i)
        large.assertions.push_back(Assertion::make("k" + std::to_string(i), "codex",
                                                   std::string(1000, 'r'), -1, "codex", 1,
                                                   std::nullopt, AssertionOrigin::hook, false));
    daemon.setStatus(large);
    expectAnAcquireIsServed();
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    constexpr int clients = 12;
    // They send their request and never read.
    std::vector<stream_protocol::socket> sockets;
    for (int i = 0; i < clients; ++i) {
        sockets.emplace_back(io);
        sockets.back().connect(stream_protocol::endpoint(path));
        asio::write(sockets.back(), asio::buffer(requestFrame(CLIRequest::Op::status)));
        runReady();
    }
    ASSERT_TRUE(runUntil([&] { return daemon.statusRequests() == clients; }));
    runReady();
    const std::size_t after = __sanitizer_get_current_allocated_bytes();
    EXPECT_LE(server->bufferedBytes(), limit);
    // The limit, and the answer being built when the budget was found spent.
    EXPECT_LT(after - std::min(after, before), limit + (1u << 20));
    EXPECT_TRUE(logs.sink().contains("command-socket clients hold"));
    expectAnAcquireIsServed();
    scheduler.advance(CLISocketConnection::ioTimeoutSeconds);
    runReady();
    EXPECT_EQ(server->bufferedBytes(), 0u);
}

// Clients that announce the largest request the server takes and then send a few bytes of it,
// or none, take room only for what they sent while they wait out their time.
TEST_F(CLISocketServerTest, ABodyTakesRoomOnlyForTheBytesThatCame) {
    constexpr int clients = 20;
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < clients; ++i)
        waiting.push_back(connect());
    runReady();
    const std::size_t before = __sanitizer_get_current_allocated_bytes();
    for (int i = 0; i < clients; ++i)
        waiting[i]->send(std::string("\x00\x00\x40\x00", 4) + std::string(i % 2 * 10, '{'));
    runReady();
    const std::size_t after = __sanitizer_get_current_allocated_bytes();
    EXPECT_LT(after - std::min(after, before), clients * 1024u);
    // The frames are still being waited for, and cut off at the time limit.
    for (const auto& client : waiting)
        EXPECT_FALSE(client->ended());
    scheduler.advance(CLISocketConnection::ioTimeoutSeconds);
    ASSERT_TRUE(runUntilAllEnded(waiting));
    expectAnAcquireIsServed();
}
#endif

TEST_F(CLISocketServerTest, SilentAndTricklingClientsAreCutOffWhileARealRequestIsServed) {
    std::vector<std::unique_ptr<Client>> silent;
    for (int i = 0; i < 200; ++i)
        silent.push_back(connect());
    auto trickling = connect();
    auto halfFrame = connect();
    halfFrame->send(std::string("\x00\x00\x01\x00{\"op\":", 10));  // announces 256, sends 6
    runReady();

    // The others cost the real request nothing: it is answered without the clock moving.
    expectAnAcquireIsServed();

    const std::string frame = requestFrame(CLIRequest::Op::ping);
    for (int second = 0; second < 5; ++second) {
        trickling->send(frame.substr(static_cast<std::size_t>(second), 1));
        runReady();
        EXPECT_FALSE(trickling->ended()) << second;
        scheduler.advance(1);
    }
    runReady();
    EXPECT_TRUE(trickling->ended());
    EXPECT_TRUE(trickling->received().empty());
    EXPECT_TRUE(halfFrame->ended());
    EXPECT_TRUE(halfFrame->received().empty());
    for (const auto& client : silent) {
        EXPECT_TRUE(client->ended());
        EXPECT_TRUE(client->received().empty());
    }
    expectAnAcquireIsServed();
}

TEST_F(CLISocketServerTest, TheCoordinatorsWorkHasNoTimeLimit) {
    daemon.holdAnswers(true);
    Client client(io, path);
    client.send(requestFrame(CLIRequest::Op::releaseAll));
    ASSERT_TRUE(runUntil([&] { return daemon.releaseAllCount() == 1; }));
    scheduler.advance(30);
    runReady();
    EXPECT_FALSE(client.ended());
    daemon.answerHeld();
    ASSERT_TRUE(runUntil([&] { return client.ended(); }));
    EXPECT_TRUE(client.response().ok);
}

TEST_F(CLISocketServerTest, AClientThatLeftBeforeItsAnswerLeavesTheDaemonServing) {
    daemon.holdAnswers(true);
    for (auto op : {CLIRequest::Op::releaseAll, CLIRequest::Op::status}) {
        Client client(io, path);
        client.send(requestFrame(op));
        ASSERT_TRUE(runUntil([&] { return daemon.heldAnswers() == 1; }));
        client.leave();
        runReady();
        // The answer goes to a closed peer: the write fails (no broken-pipe signal ends us).
        daemon.answerHeld();
        runReady();
    }
    daemon.holdAnswers(false);
    expectAnAcquireIsServed();
}

TEST_F(CLISocketServerTest, APeerThatDoesNotReadItsAnswerIsCutOffAfterTheSendTimeOut) {
    // A status far larger than the socket's buffers.
    DaemonStatus large;
    for (int i = 0; i < 1500; ++i)
        large.assertions.push_back(Assertion::make("k" + std::to_string(i), "codex",
                                                   std::string(1000, 'r'), -1, "codex", 1,
                                                   std::nullopt, AssertionOrigin::hook, false));
    daemon.setStatus(large);
    stream_protocol::socket lazy(io);
    lazy.connect(stream_protocol::endpoint(path));
    asio::write(lazy, asio::buffer(requestFrame(CLIRequest::Op::status)));
    ASSERT_TRUE(runUntil([&] { return daemon.statusRequests() == 1; }));
    runReady();
    scheduler.advance(5);
    runReady();

    // The server closed its end: what it sent stops short of the whole answer.
    std::string got;
    asio::error_code error;
    std::array<char, 65536> buffer{};
    while (!error)
        got.append(buffer.data(), lazy.read_some(asio::buffer(buffer), error));
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_LT(got.size(), large.encode().size());
    expectAnAcquireIsServed();
}

TEST_F(CLISocketServerTest, AcceptBacksOffWhileDescriptorsRunOut) {
    // One request and a tick of the clock first, so the sanitizers have checked the types on
    // this road before they cannot open a descriptor for a check.
    expectAnAcquireIsServed();
    scheduler.advance(1);
    std::vector<std::unique_ptr<Client>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(std::make_unique<Client>(io));
    // Checked after the limit is lifted: reporting a failure needs descriptors too.
    std::vector<double> waits;
    std::vector<std::size_t> attempts;
    std::vector<std::size_t> idle;
    testing::ScopedNoNewDescriptors exhausted;
    ASSERT_TRUE(exhausted.active());
    for (const auto& client : waiting) {
        client->connect(path);
        client->send(requestFrame(CLIRequest::Op::acquire));
    }
    runReady();
    waits.push_back(scheduler.nextDueIn());
    // Nothing spins: each retry is one failed accept, then the loop is idle until the next.
    idle.push_back(io.poll());
    for (int retry = 0; retry < 6; ++retry) {
        scheduler.advance(scheduler.nextDueIn());
        attempts.push_back(io.poll());
        idle.push_back(io.poll());
        waits.push_back(scheduler.nextDueIn());
    }
    exhausted.restore();
    const std::vector<double> expectedWaits{0.1, 0.2, 0.4, 0.8, 1.6, 2, 2};
    ASSERT_EQ(waits.size(), expectedWaits.size());
    for (std::size_t i = 0; i < waits.size(); ++i)
        EXPECT_NEAR(waits[i], expectedWaits[i], 1e-9) << i;
    EXPECT_EQ(attempts, std::vector<std::size_t>(6, 1));
    EXPECT_EQ(idle, std::vector<std::size_t>(7, 0));
    scheduler.advance(2);
    ASSERT_TRUE(runUntil([&] {
        for (const auto& client : waiting)
            if (!client->ended())
                return false;
        return true;
    }));
    for (const auto& client : waiting)
        EXPECT_TRUE(client->response().ok);
    EXPECT_TRUE(logs.sink().contains("accept() failed"));
}

}  // namespace
}  // namespace velantrix

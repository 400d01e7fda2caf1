/*
 * Tests DaemonSocketClient::send against a scripted FakeCommandDaemon: one request goes out as one
 * frame, and the answer comes back decoded. Failures such as no daemon, a plain file, an over-long
 * path, a hang-up, silence, a full listen queue, a cut or malformed reply, an oversized request
 * and a folder not the user's own each surface as a set error kind and message. The one-argument
 * send reaches the daemon that CLITestHome starts (none when it is built with false). Tests that
 * need their own socket path or time-outs use the three-argument form. clientError turns a thrown
 * ClientError into its kind and text, while other exception types pass through to the test.
 */
#include "cli/DaemonSocketClient.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "shared/model/CLIFraming.hpp"
#include "shared/model/CLIRequestValidator.hpp"
#include "shared/model/DomainError.hpp"
#include "tests/cli/CLITestSupport.hpp"
#include "tests/support/HostilePlaces.hpp"

namespace velantrix::testing {
namespace {

using ClientError = DaemonSocketClient::ClientError;
using Reply = FakeCommandDaemon::Reply;

// A minimal request with only the op set, used wherever the test cares about the transport and not
// the request's content.
CLIRequest ping() {
    CLIRequest request;
    request.op = CLIRequest::Op::ping;
    return request;
}

// Runs the call and returns the description of the ClientError it throws.
template <typename Call>
std::pair<ClientError::Kind, std::string> clientError(Call call) {
    // Only ClientError is caught here; DomainError and json::EncodingError escape to the caller,
    // which is how the oversized-frame and encoder tests see them.
    try {
        call();
    } catch (const ClientError& error) {
        return {error.kind(), error.what()};
    }
    ADD_FAILURE() << "no ClientError thrown";
    // The returned pair is only a placeholder after the recorded failure, so the caller's checks
    // still compile and run.
    return {ClientError::Kind::io, ""};
}

TEST(DaemonSocketClient, SendsOneFrameAndDecodesTheAnswer) {
    CLITestHome home;
    CLIResponse answer;
    answer.ok = true;
    answer.holdKey = "hold:0a1b2c3d";
    answer.appliedTTLSeconds = 1800;
    // The daemon answers the single connection with this response; send must return it equal,
    // field by field, after decoding.
    home.daemon().script({Reply::respond(answer)});

    CLIRequest request;
    request.op = CLIRequest::Op::hold;
    request.reason = "path/with/slashes";
    request.ttlSeconds = 1800;
    EXPECT_EQ(DaemonSocketClient::send(request), answer);
    // Exactly one request reached the daemon, so send makes one connection per call and does not
    // retry.
    ASSERT_EQ(home.daemon().requests().size(), 1u);
    EXPECT_EQ(home.daemon().requests().front(), request);
    // The body is the request's own encoding, "/" escaped as the daemon expects.
    EXPECT_EQ(home.daemon().requestBodies().front(), request.encode());
}

TEST(DaemonSocketClient, NoDaemonIsReportedAsUnreachable) {
    CLITestHome home(false);
    // With no daemon started, the error kind and its user-facing sentence are both fixed text that
    // callers may print.
    const auto [kind, text] = clientError([] { DaemonSocketClient::send(ping()); });
    EXPECT_EQ(kind, ClientError::Kind::daemonUnreachable);
    EXPECT_EQ(text, "Velantrix daemon is not running.");
}

TEST(DaemonSocketClient, APlainFileAtTheSocketPathIsUnreachable) {
    CLITestHome home(false);
    // A regular file at the socket path makes the connect fail, and this is reported like an
    // absent daemon rather than as an I/O error.
    std::ofstream(home.socketPath()) << "not a socket";
    EXPECT_EQ(clientError([] { DaemonSocketClient::send(ping()); }).first,
              ClientError::Kind::daemonUnreachable);
}

TEST(DaemonSocketClient, SocketPathsUpTo102BytesConnect) {
    TempDir dir;
    std::string folder = dir.str() + "/";
    // Pads the folder so that folder plus "/s.sock" is exactly 102 bytes; for example, a 40-byte
    // temp dir gives a 41-byte folder, padding 102 - 41 - 7 = 54, and a 102-byte path.
    const std::size_t padding = 102 - folder.size() - std::string("/s.sock").size();
    folder += std::string(padding, 'p');
    std::filesystem::create_directories(folder);
    const std::string fits = folder + "/s.sock";
    ASSERT_EQ(fits.size(), 102u);
    FakeCommandDaemon daemon(fits);
    EXPECT_TRUE(DaemonSocketClient::send(ping(), fits, {}).ok);

    // One byte more than the path that fits; the client must refuse it itself, which the zero
    // connection count on the listening daemon confirms.
    const std::string tooLong = folder + "/s.sockx";
    ASSERT_EQ(tooLong.size(), 103u);
    FakeCommandDaemon other(tooLong);
    const auto [kind, text] = clientError([&] { DaemonSocketClient::send(ping(), tooLong, {}); });
    EXPECT_EQ(kind, ClientError::Kind::io);
    EXPECT_EQ(text, "Socket I/O failed: Socket path too long");
    EXPECT_EQ(other.connectionCount(), 0u);
}

TEST(DaemonSocketClient, ADaemonThatHangsUpIsAnIOError) {
    CLITestHome home;
    // The daemon reads the request and closes without answering, which is an io error and not a
    // decode error.
    home.daemon().script({Reply::closeAfterRead()});
    const auto [kind, text] = clientError([] { DaemonSocketClient::send(ping()); });
    EXPECT_EQ(kind, ClientError::Kind::io);
    EXPECT_EQ(text, "Socket I/O failed: connection closed by daemon");
}

TEST(DaemonSocketClient, ASilentDaemonEndsInAReadFailureNotAHang) {
    CLITestHome home;
    home.daemon().script({Reply::stayOpen()});
    const auto [kind, text] = clientError([&] {
        // The second time-out, 0.05 s, bounds the wait for the answer, as the message shows; the
        // daemon keeps the socket open, so only that time-out ends the call.
        DaemonSocketClient::send(ping(), home.socketPath(), {0.25, 0.05});
    });
    EXPECT_EQ(kind, ClientError::Kind::unanswered);
    EXPECT_EQ(text, "Socket I/O failed: timed out after 0.05 s waiting for the daemon's answer");
}

TEST(DaemonSocketClient, TheTimeToAnswerCoversTheWholeAnswerNotEachRead) {
    CLITestHome home;
    // A whole answer, one byte every 0.1 s: each read gets a byte well within the time-out, but
    // the answer as a whole takes 4 s.
    CLIResponse answer;
    answer.ok = true;
    answer.warning = std::string(30, 'w');
    const std::string frame = CLIFraming::encode(answer);
    ASSERT_GE(frame.size(), 40u);
    home.daemon().script({Reply::trickle(frame, 0.1)});
    const auto start = std::chrono::steady_clock::now();
    const auto [kind, text] = clientError([&] {
        DaemonSocketClient::send(ping(), home.socketPath(), {0.25, 0.5});
    });
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(kind, ClientError::Kind::unanswered);
    EXPECT_EQ(text, "Socket I/O failed: timed out after 0.5 s waiting for the daemon's answer");
    // Bounds the whole call, including connect, so a time-out reset on every byte would fail here.
    EXPECT_LT(took, 1.5);
}

TEST(DaemonSocketClient, ADaemonThatTakesNoMoreConnectionsHasTimedOutAndIsNotCalledDown) {
    TempDir dir;
    const std::string path = dir.str() + "/busy.sock";
    // A daemon whose main loop is held up: it listens, but takes no connection off the queue.
    const LocalListenResult listening = listenOnOwnerOnlyPath(path, 0);
    ASSERT_GE(listening.fd, 0);
    std::vector<std::unique_ptr<LocalStreamSocket>> queued;
    bool full = false;
    // Connects until one times out, at most 8 times; each socket is kept in queued so that its
    // place in the queue stays taken until the test ends.
    for (int i = 0; i < 8 && !full; ++i) {
        auto socket = std::make_unique<LocalStreamSocket>();
        ASSERT_EQ(socket->open().value, 0);
        socket->setTimeouts(0.05, 0.05);
        full = socket->connect(path).timedOut();
        queued.push_back(std::move(socket));
    }
    ASSERT_TRUE(full) << "the queue of waiting connections never filled";

    // With default time-outs, the client's connect waits 0.25 s and gives up with an io error, not
    // the unanswered kind used when a connection exists but no answer comes.
    const auto [kind, text] = clientError([&] { DaemonSocketClient::send(ping(), path, {}); });
    EXPECT_EQ(kind, ClientError::Kind::io);
    EXPECT_EQ(text,
              "Socket I/O failed: timed out after 0.25 s waiting for the daemon to take the "
              "connection");
    closeDescriptor(listening.fd);
}

TEST(DaemonSocketClient, AHalfAnsweredReplyIsAnIOError) {
    CLITestHome home;
    // A reply whose body ends before the length its header announces; the client sees end of
    // stream mid-frame and reports a hang-up.
    home.daemon().script({Reply::raw(std::string("\0\0\0\x0a{\"ok\":", 10))});
    EXPECT_EQ(clientError([] { DaemonSocketClient::send(ping()); }).second,
              "Socket I/O failed: connection closed by daemon");
}

TEST(DaemonSocketClient, AnOversizedFrameIsRefusedByTheFrameReader) {
    CLITestHome home;
    // A length header alone that the frame reader refuses, thrown as DomainError straight through
    // send rather than wrapped as a ClientError.
    home.daemon().script({Reply::raw(std::string("\x01\0\0\0", 4))});
    try {
        DaemonSocketClient::send(ping());
        ADD_FAILURE() << "no error";
    } catch (const DomainError& error) {
        EXPECT_EQ(error.description(), "Frame too large");
    }
}

TEST(DaemonSocketClient, AReplyWithoutOkIsADecodeError) {
    CLITestHome home;
    // A well-framed JSON object with no ok field; the decoder rejects it, and only the message
    // prefix is fixed, since the rest names the decoder's complaint.
    home.daemon().script({Reply::raw(std::string("\0\0\0\x0d{\"error\":\"x\"}", 17))});
    const auto [kind, text] = clientError([] { DaemonSocketClient::send(ping()); });
    EXPECT_EQ(kind, ClientError::Kind::decode);
    EXPECT_EQ(text.rfind("Bad response from daemon: ", 0), 0u) << text;
}

TEST(DaemonSocketClient, ARequestIsSentWithinWhatTheDaemonReads) {
    CLITestHome home;
    // An agent's reason of one letter with 1.5 million combining marks (3 MB): the hold is
    // still placed, with the reason cut to its byte bound after a whole code point.
    std::string huge = "e";
    for (int i = 0; i < 1'500'000; ++i)
        huge += "\xCC\x81";
    CLIRequest hold;
    hold.op = CLIRequest::Op::hold;
    hold.reason = huge;
    hold.tool = "claude-code";
    EXPECT_TRUE(DaemonSocketClient::send(hold).ok);
    ASSERT_EQ(home.daemon().requests().size(), 1u);
    const auto sent = home.daemon().requests().front().reason;
    ASSERT_TRUE(sent);
    // The daemon received a prefix of the original reason no longer than the validator's bound,
    // and the encoded body also fits the daemon's read limit.
    EXPECT_LE(sent->size(), CLIRequestValidator::maxReasonBytes);
    EXPECT_TRUE(huge.starts_with(*sent));
    EXPECT_LE(home.daemon().requestBodies().front().size(), CLIFraming::maxRequestBodyLength);

    // A key far beyond any bound: refused before a byte is sent.
    CLIRequest acquire;
    acquire.op = CLIRequest::Op::acquire;
    // The key alone is 6 + 20000 = 20006 bytes; the encoded body, 20046 bytes, exceeds the 16384
    // the daemon reads, and keys are refused rather than cut.
    acquire.key = "codex:" + std::string(20'000, 'k');
    acquire.tool = "codex";
    const auto [kind, text] = clientError([&] { DaemonSocketClient::send(acquire); });
    EXPECT_EQ(kind, ClientError::Kind::io);
    EXPECT_EQ(text,
              "Socket I/O failed: request too large (20046 bytes, the daemon reads at most "
              "16384)");
    // Still one body from the hold above: the refused acquire never wrote anything to the daemon.
    EXPECT_EQ(home.daemon().requestBodies().size(), 1u);
}

TEST(DaemonSocketClient, ARequestThatCannotBeWrittenAsJsonPropagatesTheEncoderError) {
    CLITestHome home;
    CLIRequest request;
    request.op = CLIRequest::Op::hold;
    // Infinity has no JSON number form, so encoding throws before any connection; the empty body
    // list shows nothing was sent.
    request.ttlSeconds = std::numeric_limits<double>::infinity();
    EXPECT_THROW(DaemonSocketClient::send(request), json::EncodingError);
    EXPECT_TRUE(home.daemon().requestBodies().empty());
}

// A support folder that is not the user's own may hold anyone's socket at cli.sock: the tool
// says so and never connects, so nobody else answers a hook in the daemon's place.
TEST(DaemonSocketClient, NeverTalksToASocketInASupportFolderThatIsNotTheUsersOwn) {
    // Each case damages the data folder one way; cases that need a file owned by someone else run
    // only where the test can change ownership.
    for (const SpoiledFolder& c : HostilePlaces::spoiledFolders()) {
        SCOPED_TRACE(c.what);
        if (c.needsAnotherOwner && !HostilePlaces::canGiveAway())
            continue;
        CLITestHome home;
        const std::string folder = home.dir().str() + "/data/Velantrix";
        c.spoil(folder);
        const auto [kind, text] = clientError([] { DaemonSocketClient::send(ping()); });
        EXPECT_EQ(kind, ClientError::Kind::folderRefused);
        EXPECT_EQ(text, "refusing the data folder " + folder + ": " + c.problem);
        // The client refused before connecting, so the daemon at cli.sock saw no connection at
        // all.
        EXPECT_EQ(home.daemon().connectionCount(), 0u);

        // The hook still exits 0, and says why nothing was held.
        const ProgramResult acquire =
            home.run({"acquire", "abc", "--tool", "codex"}, ProgramInput::none());
        EXPECT_EQ(acquire.exitStatus, 0);
        EXPECT_EQ(acquire.err, "velantrix: acquire failed (" + text + ") \u2014 ignored\n");
        // daemon-status reports the refusal as unreachable, with the same text, and also makes no
        // connection.
        const ProgramResult status = home.run({"daemon-status"}, ProgramInput::none());
        EXPECT_EQ(status.out, "daemon: unreachable (" + text + ")\n");
        EXPECT_EQ(home.daemon().connectionCount(), 0u);
    }
}

}  // namespace
}  // namespace velantrix::testing

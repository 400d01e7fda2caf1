#pragma once

#include <chrono>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/LocalSocket.hpp"
#include "platform/PrivateFolder.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/model/CLIResponse.hpp"

namespace velantrix {

// The tool's one way to reach the daemon: a new connection to the command socket per call,
// one framed request out, one framed response back. Every write is bounded in time, and the whole
// answer must arrive within receiveTimeoutSeconds however it is cut into pieces, so a hook never
// hangs on a daemon that accepted the connection but does not answer, or answers a byte at a
// time. A daemon that does not take the connection or answer in time is reported as timed out,
// never as not running.
struct DaemonSocketClient {
    DaemonSocketClient() = delete;

    static constexpr double sendTimeoutSeconds = 0.25;
    static constexpr double receiveTimeoutSeconds = 2.0;

    class ClientError : public std::runtime_error {
      public:
        // unanswered: the request went out whole and its answer did not come in time. The daemon
        // may be held up, not gone, and may still act on the request when it goes on.
        enum class Kind { io, decode, daemonUnreachable, folderRefused, unanswered };

        static ClientError io(const std::string& detail);
        static ClientError unanswered(double seconds);
        static ClientError decode(const std::string& detail);
        static ClientError daemonUnreachable();
        // The support folder is not the user's own: its socket is not the daemon's to trust.
        static ClientError folderRefused(const FolderRefused& refused);

        Kind kind() const { return kind_; }
        const std::string& detail() const { return detail_; }
        // The text shown to people; also what().
        std::string errorDescription() const { return what(); }

      private:
        ClientError(Kind kind, std::string detail, const std::string& description);
        Kind kind_;
        std::string detail_;
    };

    // What to tell of a request that went unanswered (ClientError::Kind::unanswered):
    // mayStill says what may still happen ("the hold may still be placed"). One sentence, with
    // how to see what is held and how to release it.
    static std::string unansweredText(std::string_view mayStill);
    // Whether error is ClientError::Kind::unanswered.
    static bool isUnanswered(const std::exception& error);
    // What to tell of a request that failed with error: unansweredText(mayStill) when it went
    // unanswered, else "<request> failed (<error>)<afterwards>", the error's control characters
    // escaped.
    static std::string failureText(const std::exception& error, std::string_view request,
                                   std::string_view mayStill, std::string_view afterwards = {});

    // Sends the request to the daemon's socket (the support folder's cli.sock, reached through
    // the support folder once it was found to be the user's own) and returns its answer. Throws
    // ClientError, or unchanged the frame encoder's or reader's error.
    static CLIResponse send(const CLIRequest& request);
    struct Timeouts {
        double sendSeconds = sendTimeoutSeconds;
        double receiveSeconds = receiveTimeoutSeconds;
    };
    // The same with an explicit socket path and time-outs; connectPath, when given, is what
    // is connected to in its place (an address of the same socket through its held folder).
    static CLIResponse send(const CLIRequest& request, const std::string& socketPath,
                            Timeouts timeouts, const std::string& connectPath = {});

    // When the answer must have arrived by, and how long it was given (for the message).
    struct AnswerDeadline {
        std::chrono::steady_clock::time_point end;
        double seconds;
        // Starts now.
        static AnswerDeadline in(double seconds);
        double remainingSeconds() const;
    };

    // Writes every byte, repeating interrupted writes. Throws ClientError::io.
    static void writeAll(LocalStreamSocket& socket, const std::string& bytes);
    // Returns exactly count bytes, repeating interrupted reads, each read waiting no longer than
    // what is left until the deadline. Throws ClientError::io, also when the daemon closes the
    // connection first or the deadline passes.
    static std::string readExact(LocalStreamSocket& socket, std::size_t count,
                                 const AnswerDeadline& deadline);
};

}  // namespace velantrix

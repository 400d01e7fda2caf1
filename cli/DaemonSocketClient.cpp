/*
 * Reaches the daemon over its local stream socket, one connection per request: send resolves the
 * support folder, encodes the request into a frame, writes it whole with writeAll and reads the
 * answer back through CLIFraming::readFrame, which pulls each piece through readExact against one
 * AnswerDeadline shared by every read. Failures come out as ClientError values whose kind
 * separates an unreachable daemon, a refused folder, an undecodable answer, a lapsed answer
 * deadline and other I/O. failureText and unansweredText turn them into the sentences commands
 * print.
 */
#include "cli/DaemonSocketClient.hpp"

#include <cstdio>
#include <optional>

#include "platform/EscapedText.hpp"
#include "shared/model/CLIFraming.hpp"
#include "shared/model/CLIRequestValidator.hpp"
#include "shared/model/Json.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

using ClientError = DaemonSocketClient::ClientError;

namespace {

// Seconds as in "2" or "0.25".
std::string secondsText(double seconds) {
    // %g keeps at most six significant digits and drops trailing zeros, so 2.0 gives "2" and 0.25
    // gives "0.25"; 32 bytes hold any double written this way.
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    return text;
}

}  // namespace

// detail keeps the bare reason for callers that inspect it, while description, which adds the
// kind's lead-in, becomes what().
ClientError::ClientError(Kind kind, std::string detail, const std::string& description)
    : std::runtime_error(description), kind_(kind), detail_(std::move(detail)) {}

ClientError ClientError::io(const std::string& detail) {
    return ClientError(Kind::io, detail, "Socket I/O failed: " + detail);
}

ClientError ClientError::unanswered(double seconds) {
    // The detail names the full time allowed; for 2.0 it reads "timed out after 2 s waiting for
    // the daemon's answer".
    const std::string detail =
        "timed out after " + secondsText(seconds) + " s waiting for the daemon's answer";
    return ClientError(Kind::unanswered, detail, "Socket I/O failed: " + detail);
}

// Always quotes the default receive time-out, not one passed to the explicit send overload.
std::string DaemonSocketClient::unansweredText(std::string_view mayStill) {
    return "The Velantrix daemon did not answer within " + secondsText(receiveTimeoutSeconds) +
           " s, so " + std::string(mayStill) +
           " when it does: `velantrix status` shows what is held, and `velantrix release --all` "
           "releases everything.";
}

bool DaemonSocketClient::isUnanswered(const std::exception& error) {
    // dynamic_cast to a pointer yields null for any other exception type, so errors from the frame
    // encoder or reader never count as unanswered.
    const auto* failure = dynamic_cast<const ClientError*>(&error);
    return failure != nullptr && failure->kind() == ClientError::Kind::unanswered;
}

std::string DaemonSocketClient::failureText(const std::exception& error, std::string_view request,
                                            std::string_view mayStill,
                                            std::string_view afterwards) {
    // An unanswered request gets that sentence alone; request and afterwards are not used for it.
    if (isUnanswered(error))
        return unansweredText(mayStill);
    // For example, request "release" gives "release failed (<escaped what()>)" followed directly
    // by afterwards.
    return std::string(request) + " failed (" + escapeControlCharacters(error.what()) + ")" +
           std::string(afterwards);
}

ClientError ClientError::decode(const std::string& detail) {
    return ClientError(Kind::decode, detail, "Bad response from daemon: " + detail);
}

ClientError ClientError::daemonUnreachable() {
    return ClientError(Kind::daemonUnreachable, "", "Velantrix daemon is not running.");
}

// The refusal's own text is both the detail and the end of the description.
ClientError ClientError::folderRefused(const FolderRefused& refused) {
    return ClientError(Kind::folderRefused, refused.what(),
                       std::string("refusing the data folder ") + refused.what());
}

CLIResponse DaemonSocketClient::send(const CLIRequest& request) {
    // Held in an optional because it is assigned inside the try; it lives until the inner send
    // returns, so the folder behind the connect address stays held during the connect.
    std::optional<PrivateFolder> folder;
    try {
        folder = VelantrixConstants::openSupportFolder();
    } catch (const FolderRefused& refused) {
        throw ClientError::folderRefused(refused);
    }
    // Connected to through the folder that was checked, so that a folder swapped in its place
    // meanwhile is never reached.
    const std::string name(VelantrixConstants::cliSocketFileName);
    // pathOf gives the path used for the length check, socketAddress the one actually connected
    // to.
    return send(request, folder->pathOf(name), Timeouts{sendTimeoutSeconds, receiveTimeoutSeconds},
                folder->socketAddress(name));
}

CLIResponse DaemonSocketClient::send(const CLIRequest& request, const std::string& socketPath,
                                     Timeouts timeouts, const std::string& connectPath) {
    LocalStreamSocket socket;
    // Each call opens its own socket; nothing is reused between requests.
    if (const SystemCallResult opened = socket.open(); opened.value < 0)
        throw ClientError::io("socket() failed: " + opened.errorText());
    // The receive time-out set here is replaced before every read in readExact by what remains of
    // the answer deadline.
    socket.setTimeouts(timeouts.sendSeconds, timeouts.receiveSeconds);

    // The length check is made on socketPath even when connectPath is what gets connected to.
    if (socketPath.size() > LocalStreamSocket::maxPathBytes)
        throw ClientError::io("Socket path too long");
    // A daemon whose queue of connections waiting to be taken is full (its main loop held up)
    // is there, only slow: the connect waits out the send time-out.
    if (const SystemCallResult connected =
            socket.connect(connectPath.empty() ? socketPath : connectPath);
        connected.value < 0)
        throw connected.timedOut()
            ? ClientError::io("timed out after " + secondsText(timeouts.sendSeconds) +
                              " s waiting for the daemon to take the connection")
            : ClientError::daemonUnreachable();

    // The daemon keeps no more of a reason than this and reads no larger request: a longer
    // reason (an agent's, through the MCP server) is cut here so that the hold is still placed,
    // and a request that is still too large is refused before anything is sent.
    CLIRequest bounded = request;
    // The caller's request is left untouched; only the copy that is sent carries the shortened
    // reason.
    bounded.reason = CLIRequestValidator::truncateReason(request.reason);
    const std::string frame = CLIFraming::encode(bounded);
    // frame.size() - 4 is taken as the body length, the frame's first four bytes not counted
    // against the daemon's limit.
    if (frame.size() - 4 > CLIFraming::maxRequestBodyLength)
        throw ClientError::io("request too large (" + std::to_string(frame.size() - 4) +
                              " bytes, the daemon reads at most " +
                              std::to_string(CLIFraming::maxRequestBodyLength) + ")");

    // The socket closes itself on every path out of here, errors included.
    writeAll(socket, frame);
    // One deadline for the whole answer, started once the request is written: every readExact call
    // made by readFrame checks the same end, so an answer split into many small pieces still has
    // receiveSeconds in all.
    const AnswerDeadline deadline = AnswerDeadline::in(timeouts.receiveSeconds);
    const std::string body = CLIFraming::readFrame(
        [&](std::size_t count) { return readExact(socket, count, deadline); });
    // Closed before decoding, so the connection is released whatever decoding then does.
    socket.close();
    try {
        // Only JSON decoding errors become ClientError::decode; any other exception from decode
        // passes through unchanged.
        return CLIResponse::decode(body);
    } catch (const json::DecodingError& error) {
        throw ClientError::decode(error.what());
    }
}

void DaemonSocketClient::writeAll(LocalStreamSocket& socket, const std::string& bytes) {
    std::size_t offset = 0;
    // A short write advances offset and writes the rest; a result that is neither positive nor
    // interrupted throws instead of looping.
    while (offset < bytes.size()) {
        const SystemCallResult written = socket.write(bytes.data() + offset, bytes.size() - offset);
        if (written.value > 0) {
            offset += static_cast<std::size_t>(written.value);
            continue;
        }
        if (written.interrupted())
            continue;
        throw ClientError::io("write failed: " + written.errorText());
    }
}

DaemonSocketClient::AnswerDeadline DaemonSocketClient::AnswerDeadline::in(double seconds) {
    // The double seconds are converted to nanoseconds before being added to now, e.g. 0.25 becomes
    // 250000000 ns; seconds is kept as given for the timed-out message.
    return {std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                   std::chrono::duration<double>(seconds)),
            seconds};
}

double DaemonSocketClient::AnswerDeadline::remainingSeconds() const {
    // Negative once end has passed; readExact treats zero or less as timed out.
    return std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
}

std::string DaemonSocketClient::readExact(LocalStreamSocket& socket, std::size_t count,
                                          const AnswerDeadline& deadline) {
    // Every time-out reports the deadline's full length, not what was left of it.
    const auto timedOut = [&] { return ClientError::unanswered(deadline.seconds); };
    // The buffer is sized up front and filled in place; a count of zero returns an empty string
    // without reading.
    std::string buffer(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        const double remaining = deadline.remainingSeconds();
        if (remaining <= 0)
            throw timedOut();
        // Each read may block only for the time left: with 2 s allowed and 1.6 s already spent on
        // earlier pieces, this read waits at most 0.4 s.
        socket.setReceiveTimeout(remaining);
        const SystemCallResult got = socket.read(buffer.data() + filled, count - filled);
        if (got.value > 0) {
            filled += static_cast<std::size_t>(got.value);
            continue;
        }
        // A read of zero bytes means the daemon closed the connection before count bytes arrived.
        if (got.value == 0)
            throw ClientError::io("connection closed by daemon");
        if (got.interrupted())
            continue;
        // A read that runs into the per-read time-out counts as unanswered, the same as the check
        // at the top of the loop.
        if (got.timedOut())
            throw timedOut();
        throw ClientError::io("read failed: " + got.errorText());
    }
    return buffer;
}

}  // namespace velantrix

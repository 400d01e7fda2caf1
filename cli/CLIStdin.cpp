/*
 * Reads a hook payload through a Source, so the same loop runs on a real descriptor with the
 * steady clock or on a test's own source. readData polls and reads 64 KiB chunks until the writer
 * ends, the first wait or the deadline runs out, the size limit is passed, or a JsonEndScanner
 * reports a closed top-level value that the JSON parser accepts. The session, agent-id and
 * positional helpers each call readData afresh, and sessionKeyOr reads only once, through
 * sessionKey.
 */
#include "cli/CLIStdin.hpp"

#include <chrono>
#include <cmath>
#include <memory>

#include "cli/JsonEndScanner.hpp"
#include "shared/model/HookPayload.hpp"
#include "shared/model/Json.hpp"
#include "shared/model/Text.hpp"

namespace velantrix {
namespace {

class DescriptorSource final : public CLIStdin::Source {
  public:
    explicit DescriptorSource(int fd) : fd_(fd) {}
    bool isTerminal() const override { return input::isTerminal(fd_); }
    input::PollOutcome pollReadable(int timeoutMilliseconds) override {
        return input::pollReadable(fd_, timeoutMilliseconds);
    }
    SystemCallResult read(char* buffer, std::size_t count) override {
        return input::read(fd_, buffer, count);
    }
    double now() const override {
        return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

  private:
    int fd_;
};

// The whole milliseconds until the deadline, truncated; 0 once it has passed.
int millisecondsLeft(double deadline, double now) {
    // For example, a deadline of 10.2 s with now at 10.0004 s gives 199.6 ms, truncated to 199. A
    // past deadline gives 0, which makes the poll return at once.
    const double left = std::trunc((deadline - now) * 1000);
    return left > 0 ? static_cast<int>(left) : 0;
}

}  // namespace

std::optional<std::string> CLIStdin::readData(int fd) {
    DescriptorSource source(fd);
    return readData(source);
}

std::optional<std::string> CLIStdin::readData(Source& source) {
    // Nothing is read at a terminal, so a person running the command by hand is not made to type a
    // payload.
    if (source.isTerminal())
        return std::nullopt;

    const double deadline = source.now() + deadlineSeconds;
    std::string buffer;
    // Left unfilled: zeroing 64 KiB would touch every page of it, in every hook run, for a payload
    // that takes a few hundred bytes of the first one.
    const auto chunk = std::make_unique_for_overwrite<char[]>(readSize);
    JsonEndScanner scanner;

    while (true) {
        // Before any byte arrives the wait is firstWaitMilliseconds (100 ms); after that it is
        // whatever remains of the 0.3 s deadline.
        const int timeout =
            buffer.empty() ? firstWaitMilliseconds : millisecondsLeft(deadline, source.now());
        const input::PollOutcome polled = source.pollReadable(timeout);
        // Stops on timeout or poll error, and when the descriptor is neither readable nor hung up.
        if (polled.ready < 1 || (!polled.readable && !polled.hungUp))
            break;
        const SystemCallResult got = source.read(chunk.get(), readSize);
        // 0 is end of file and a negative value is an error; either ends the loop with whatever
        // was gathered.
        if (got.value < 1)
            break;
        const std::string_view piece(chunk.get(), static_cast<std::size_t>(got.value));
        buffer.append(piece);

        // Parse the whole buffer only when its top-level value has just closed.
        if (scanner.feed(piece) == JsonEndScanner::State::candidate) {
            // A candidate that fails the full parse marks the scanner invalid, and reading
            // continues until end of input, the deadline or the size limit.
            if (json::Json::accept(buffer))
                return buffer;
            scanner.markInvalid();
        }
        // Past the deadline or beyond 4 MiB the bytes are returned as they are, complete JSON or
        // not.
        if (source.now() >= deadline || buffer.size() > sizeLimit)
            return buffer;
    }
    // An empty read, including an immediate end of file, is reported as absent rather than as an
    // empty string.
    if (buffer.empty())
        return std::nullopt;
    return buffer;
}

std::optional<std::string> CLIStdin::readPayload(int fd) {
    return readData(fd);
}

std::optional<std::string> CLIStdin::readField(const Extractor& extractor, int fd) {
    const std::optional<std::string> data = readData(fd);
    if (!data)
        return std::nullopt;
    return extractor(*data);
}

std::optional<std::string> CLIStdin::sessionKey(int fd) {
    return readField([](const std::string& payload) { return HookPayload::sessionID(payload); },
                     fd);
}

std::optional<std::string> CLIStdin::agentID(int fd) {
    return readField([](const std::string& payload) { return HookPayload::agentID(payload); }, fd);
}

std::optional<std::string> CLIStdin::sessionKeyOr(const std::optional<std::string>& positional,
                                                  int fd) {
    // The payload is read whether or not a positional key was given.
    if (auto session = sessionKey(fd))
        return session;
    if (positional) {
        std::string trimmed = text::trimWhitespaceAndNewlines(*positional);
        if (!trimmed.empty())
            return trimmed;
    }
    return std::nullopt;
}

}  // namespace velantrix

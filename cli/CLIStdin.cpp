#include "cli/CLIStdin.hpp"

#include <chrono>
#include <vector>

#include "cli/JsonEndScanner.hpp"
#include "shared/model/HookPayload.hpp"
#include "shared/model/Json.hpp"

namespace velantrix {
namespace {

using SteadyClock = std::chrono::steady_clock;

int millisecondsLeft(SteadyClock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

std::optional<std::string> CLIStdin::readData(int fd) {
    if (input::isTerminal(fd))
        return std::nullopt;

    const auto deadline = SteadyClock::now() + std::chrono::duration_cast<SteadyClock::duration>(
                                                   std::chrono::duration<double>(deadlineSeconds));
    std::string buffer;
    std::vector<char> chunk(readSize);
    JsonEndScanner scanner;

    while (true) {
        const int timeout = buffer.empty() ? firstWaitMilliseconds : millisecondsLeft(deadline);
        const input::PollOutcome polled = input::pollReadable(fd, timeout);
        if (polled.ready < 1 || (!polled.readable && !polled.hungUp))
            break;
        const SystemCallResult got = input::read(fd, chunk.data(), chunk.size());
        if (got.value < 1)
            break;
        const std::string_view piece(chunk.data(), static_cast<std::size_t>(got.value));
        buffer.append(piece);

        // Parse the whole buffer only when its top-level value has just closed.
        if (scanner.feed(piece) == JsonEndScanner::State::candidate) {
            if (json::Json::accept(buffer))
                return buffer;
            scanner.markInvalid();
        }
        if (SteadyClock::now() >= deadline || buffer.size() > sizeLimit)
            return buffer;
    }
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

}  // namespace velantrix

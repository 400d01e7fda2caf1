/*
 * Asks the daemon for status and prints it either as the daemon's raw JSON (--json) or as the text
 * from summary. An unreachable daemon prints "not running" in the chosen form and exits 1. Other
 * client errors propagate. A status that cannot be decoded prints a note and still exits 0.
 */
#include "cli/StatusCommand.hpp"

#include <cstdio>
#include <ostream>

#include "cli/DaemonSocketClient.hpp"
#include "cli/WholeNumbers.hpp"
#include "platform/Clock.hpp"
#include "platform/EscapedText.hpp"
#include "shared/model/ArgParser.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/model/DaemonStatus.hpp"
#include "shared/model/Text.hpp"

namespace velantrix {

std::string StatusCommand::summary(const DaemonStatus& status, double now) {
    // Blocking is what is wanted; without the helper's confirmation nothing blocks at all. What
    // only the helper can tell is not claimed until it has told it: the block asked for by an
    // acquire, right after a start or after a reconnect is not in place until the helper has
    // applied it.
    std::string text;
    // Headline checks run from most to least severe: a missing block, then an unconfirmed block,
    // then plain blocking, then another user's agents (only when the helper is connected), then
    // idle.
    if (status.missingBlockWarning())
        text = "Velantrix \u2014 blocking sleep wanted, but the block is NOT in place\n";
    else if (status.isBlocking && !status.blockInPlace())
        text =
            "Velantrix \u2014 blocking sleep wanted, waiting for the helper to put the block in "
            "place\n";
    else if (status.isBlocking)
        text = "Velantrix \u2014 blocking sleep\n";
    else if (status.anotherUserKeepsAwake && status.helperConnected)
        text = "Velantrix \u2014 idle, but " +
               std::string(DaemonStatus::anotherUserKeepsAwakeText) + "\n";
    else
        text = "Velantrix \u2014 idle\n";
    text += "  Assertions: " + std::to_string(status.assertions.size()) + "\n";
    for (const Assertion& assertion : status.assertions) {
        // For example, an age of 125.7 s shows as "2m 5s": 125.7 / 60 truncates to 2, and 125 % 60
        // is 5.
        const double age = now - assertion.acquiredAt;
        const std::int64_t minutes = wholeNumbers::truncated(age / 60);
        const std::int64_t seconds = wholeNumbers::truncated(age) % 60;
        // Tool, key, reason and warnings come from the daemon and are escaped so control
        // characters cannot alter the terminal output.
        text += "    \u2022 " + escapeControlCharacters(assertion.tool) + " [" +
                escapeControlCharacters(assertion.key) + "] \u2014 " + std::to_string(minutes) +
                "m " + std::to_string(seconds) + "s";
        if (assertion.reason)
            text += " \u2014 " + escapeControlCharacters(*assertion.reason);
        text += "\n";
    }
    text += status.lidClosed ? "  Lid: closed\n" : "  Lid: open\n";
    if (status.cpuTemperatureCelsius) {
        char degrees[64];
        // One decimal place, so 47.26 shows as "47.3°C". The 64-byte buffer holds any double
        // printed this way.
        std::snprintf(degrees, sizeof degrees, "%.1f", *status.cpuTemperatureCelsius);
        text += std::string("  CPU temp: ") + degrees + "\u00b0C\n";
    }
    text += status.helperConnected ? "  Helper: connected\n" : "  Helper: disconnected\n";
    for (const std::string& warning : status.warnings)
        text += "  Warning: " + escapeControlCharacters(warning) + "\n";
    return text;
}

int StatusCommand::run(const std::vector<std::string>& arguments, const CommandIO& io) {
    const bool asJSON = ArgParser(arguments).hasFlag("--json");

    CLIRequest request;
    request.op = CLIRequest::Op::status;
    CLIResponse response;
    try {
        response = DaemonSocketClient::send(request);
    } catch (const DaemonSocketClient::ClientError& error) {
        // Only an unreachable daemon is handled here; other client errors are rethrown to the
        // caller.
        if (error.kind() != DaemonSocketClient::ClientError::Kind::daemonUnreachable)
            throw;
        io.out() << (asJSON ? "{\"daemonRunning\":false}" : "Velantrix daemon is not running.")
                 << '\n';
        return 1;
    }

    if (asJSON) {
        // The daemon's JSON is passed through only when it is valid UTF-8; otherwise a placeholder
        // object still reports that the daemon is running.
        if (response.statusJSON && text::isValidUtf8(*response.statusJSON))
            io.out() << *response.statusJSON << '\n';
        else
            io.out() << "{\"daemonRunning\":true,\"statusUnavailable\":true}\n";
        return 0;
    }

    std::optional<DaemonStatus> status;
    if (response.statusJSON) {
        try {
            status = DaemonStatus::decode(*response.statusJSON);
        } catch (const std::exception&) {
        }
    }
    if (!status) {
        io.out() << "Daemon responded but status could not be decoded.\n";
        return 0;
    }
    io.out() << summary(*status, systemClock().now());
    return 0;
}

}  // namespace velantrix

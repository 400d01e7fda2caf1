/*
 * Places a manual hold for `velantrix hold`: the words are checked against a fixed option list,
 * the duration, process id, tool and reason go into a CLIRequest, and DaemonSocketClient sends it.
 * On success the hold key goes alone to standard output while a summary built with formatDuration,
 * plus any daemon warnings, goes to standard error. Bad options exit 2; send failures and refusals
 * by the daemon exit 1.
 */
#include "cli/HoldCommand.hpp"

#include <cmath>
#include <limits>
#include <optional>
#include <ostream>

#include "cli/CLILog.hpp"
#include "cli/CLIUsage.hpp"
#include "cli/CommandLineNumbers.hpp"
#include "cli/DaemonSocketClient.hpp"
#include "cli/StrictOptions.hpp"
#include "cli/WholeNumbers.hpp"
#include "platform/EscapedText.hpp"
#include "shared/model/ArgParser.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/policy/ManualHold.hpp"

namespace velantrix {
namespace {

// The --ttl text as seconds, or absent when it does not convert. An infinite value (also one
// too large to be finite) saturates to the largest finite number, which the daemon caps at its
// ceiling, so that the request can still be written as JSON; NaN counts as no number.
std::optional<double> parseTTL(const std::string& text) {
    // Text that does not convert gives no duration rather than an error, so the request goes out
    // without ttlSeconds, unlike --for, which rejects bad text with status 2.
    const std::optional<double> value = commandLineNumbers::parseDouble(text);
    if (!value || std::isnan(*value))
        return std::nullopt;
    if (std::isinf(*value))
        return std::copysign(std::numeric_limits<double>::max(), *value);
    return value;
}

}  // namespace

std::string HoldCommand::formatDuration(double seconds) {
    // Works on whole seconds: h and r split off hours, m is minutes within the hour, c seconds
    // within the minute. 5400 gives h 1, r 1800, m 30, "1h30m"; 3630 gives r 30, under a minute,
    // so "1h" with seconds dropped; 90 gives "1m30s"; 120 gives "2m".
    const std::int64_t s = wholeNumbers::rounded(seconds);
    const std::int64_t h = s / 3600;
    const std::int64_t r = s - 3600 * h;
    const std::int64_t m = r / 60;
    const std::int64_t c = s - 60 * (s / 60);
    if (s >= 3600)
        return r < 60 ? std::to_string(h) + "h" : std::to_string(h) + "h" + std::to_string(m) + "m";
    if (s < 60)
        return std::to_string(c) + "s";
    if (c < 1)
        return std::to_string(m) + "m";
    return std::to_string(m) + "m" + std::to_string(c) + "s";
}

int HoldCommand::run(const std::vector<std::string>& arguments, const CommandIO& io) {
    // A hold is placed for a person or a script, never for a hook that must not fail: a word it
    // does not know places nothing.
    static constexpr StrictOptions::Option known[] = {
        {"--reason", true}, {"--tool", true}, {"--for", true},
        {"--ttl", true},    {"--pid", true},  {"--display", false},
    };
    // Status 2 on an unknown word, before anything is parsed or sent.
    if (StrictOptions::refused("hold", arguments, known, CLIUsage::hold, io.err()))
        return 2;
    const ArgParser args(arguments);
    const std::optional<std::string> reason = args.option("--reason");
    const std::optional<std::string> tool = args.option("--tool");
    const bool display = args.hasFlag("--display");

    std::optional<double> duration;
    // --for takes precedence: when both are given, --ttl is never read.
    if (const auto forText = args.option("--for")) {
        duration = DurationParser::parse(*forText);
        // A duration too large to be a number is no more understood than a misspelt one.
        if (!duration || !std::isfinite(*duration)) {
            io.err() << "hold: could not understand duration '" << escapeControlCharacters(*forText)
                     << "' (try 30m, 2h, 1h30m)\n";
            return 2;
        }
    } else if (const auto ttlText = args.option("--ttl")) {
        duration = parseTTL(*ttlText);
    }

    std::optional<std::int32_t> pid;
    if (const auto pidText = args.option("--pid")) {
        pid = commandLineNumbers::parseInt32(*pidText);
        // parseInt32 rejects text that does not fit, and zero and negatives are refused too, so
        // the log's -1 below cannot clash with a given pid.
        if (!pid || *pid <= 0) {
            io.err() << "hold: --pid must be a positive process id\n";
            return 2;
        }
    }

    // The log shows the duration cut to whole seconds, e.g. 90.7 as 90, and "default" when none
    // was parsed, including an unreadable --ttl.
    cliLog().notice("hold reason='" + reason.value_or("") + "' ttl=" +
                    (duration ? std::to_string(wholeNumbers::truncated(*duration)) : "default") +
                    " pid=" + std::to_string(pid.value_or(-1)));

    CLIRequest request;
    request.op = CLIRequest::Op::hold;
    request.tool = tool;
    request.reason = reason;
    request.pid = pid;
    // The tool name is sent both as tool and as processName.
    request.processName = tool;
    request.ttlSeconds = duration;
    // display is only written when the flag was given.
    if (display)
        request.display = true;

    CLIResponse response;
    try {
        // Any exception is caught here, ClientError or not, and exits 1.
        response = DaemonSocketClient::send(request);
    } catch (const std::exception& error) {
        if (DaemonSocketClient::isUnanswered(error))
            io.err() << "hold: "
                     << DaemonSocketClient::unansweredText("the hold may still be placed") << '\n';
        else
            io.err() << "hold failed: " << escapeControlCharacters(error.what()) << '\n';
        return 1;
    }
    // An ok answer without a key is also a failure, since the key is what this command prints.
    if (!response.ok || !response.holdKey) {
        io.err() << "hold failed: "
                 << escapeControlCharacters(response.error.value_or("unknown error")) << '\n';
        return 1;
    }

    const std::string key = escapeControlCharacters(*response.holdKey);
    // The warning is flushed before the key is written, so on a shared terminal it appears first.
    if (display && !response.displayApplied) {
        io.err() << "hold: the running daemon predates --display \u2014 the system stays awake but "
                    "the display is NOT held. Update Velantrix.\n";
        io.err().flush();
    }
    // The key alone on its own line lets a script capture it from standard output.
    io.out() << key << '\n';
    io.out().flush();

    std::string summary = "Keeping your computer awake";
    if (pid)
        summary += " until process " + std::to_string(*pid) + " exits";
    // The daemon's applied duration is preferred over the one asked for, since the daemon may cap
    // it; with neither, the summary says 1h.
    if (const auto shown = response.appliedTTLSeconds ? response.appliedTTLSeconds : duration)
        summary += " for up to " + formatDuration(*shown);
    else
        summary += " for up to 1h";
    summary += " \u00b7 release with: velantrix release " + key;
    io.err() << summary << '\n';
    if (response.sleepBlockWarning)
        io.err() << "hold: " << escapeControlCharacters(*response.sleepBlockWarning) << '\n';
    if (response.displayHoldWarning)
        io.err() << "hold: " << escapeControlCharacters(*response.displayHoldWarning) << '\n';
    return 0;
}

}  // namespace velantrix

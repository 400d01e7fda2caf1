/*
 * Checks the text the command-line tool prints: HoldCommand::formatDuration turns seconds into
 * hour, minute and second text, commandLineNumbers parses a whole argument into a double or an
 * int32, and StatusCommand::summary builds the multi-line status from a DaemonStatus and a current
 * time. The summary tests build DaemonStatus values by hand. The assertion helper fills the few
 * fields the text shows. The tests compare either the full text or only its first line.
 */
#include <gtest/gtest.h>

#include <limits>

#include "cli/CommandLineNumbers.hpp"
#include "cli/HoldCommand.hpp"
#include "cli/StatusCommand.hpp"
#include "shared/model/DaemonStatus.hpp"

namespace velantrix {
namespace {

TEST(HoldCommand, FormatsDurations) {
    // Seconds are rounded to whole seconds first, so 59.5 gives 1m and 0.4 gives 0s. Once hours
    // show, leftover seconds are dropped: 3659 is 1h 0m 59s and prints 1h. A zero minute part is
    // left out.
    const std::vector<std::pair<double, std::string>> cases{
        {5400, "1h30m"}, {3725, "1h2m"}, {3600, "1h"}, {3659, "1h"}, {120, "2m"},    {90, "1m30s"},
        {45, "45s"},     {59.5, "1m"},   {0, "0s"},    {0.4, "0s"},  {86400, "24h"},
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ(HoldCommand::formatDuration(seconds), text) << seconds;
}

TEST(HoldCommand, DurationsBeyondWholeNumbersSaturate) {
    // Infinity saturates to the largest int64 second count, 9223372036854775807 s. That is
    // 2562047788015215 h with 1807 s left over, or 30 m 7 s, and the 7 s are dropped because hours
    // are shown. NaN prints as zero.
    EXPECT_EQ(HoldCommand::formatDuration(std::numeric_limits<double>::infinity()),
              "2562047788015215h30m");
    EXPECT_EQ(HoldCommand::formatDuration(std::numeric_limits<double>::quiet_NaN()), "0s");
}

TEST(CommandLineNumbers, ReadTheWholeText) {
    using commandLineNumbers::parseDouble;
    using commandLineNumbers::parseInt32;
    // Each parse must consume the whole string. Signs, exponents and hexadecimal are taken.
    // Leading or trailing space, a unit suffix, empty text or a NUL byte kept inside a
    // length-aware std::string all yield nullopt.
    EXPECT_EQ(parseDouble("90"), 90);
    EXPECT_EQ(parseDouble("+1.5e1"), 15);
    EXPECT_EQ(parseDouble("0x10"), 16);
    EXPECT_EQ(parseDouble(" 5"), std::nullopt);
    EXPECT_EQ(parseDouble("5 "), std::nullopt);
    EXPECT_EQ(parseDouble("5s"), std::nullopt);
    EXPECT_EQ(parseDouble(""), std::nullopt);
    EXPECT_EQ(parseDouble(std::string("5\0", 2)), std::nullopt);
    // Overflow and NaN are not refused here; they come back as infinity and NaN for the caller to
    // handle.
    EXPECT_TRUE(std::isinf(*parseDouble("1e999")));
    EXPECT_TRUE(std::isnan(*parseDouble("nan")));

    EXPECT_EQ(parseInt32("4242"), 4242);
    EXPECT_EQ(parseInt32("+7"), 7);
    EXPECT_EQ(parseInt32("-3"), -3);
    EXPECT_EQ(parseInt32("2147483647"), 2147483647);
    // One past INT32_MAX is refused rather than wrapped. A doubled sign, trailing letters, a
    // leading space and a bare sign are refused as well.
    EXPECT_EQ(parseInt32("2147483648"), std::nullopt);
    EXPECT_EQ(parseInt32("+-3"), std::nullopt);
    EXPECT_EQ(parseInt32("12abc"), std::nullopt);
    EXPECT_EQ(parseInt32(" 1"), std::nullopt);
    EXPECT_EQ(parseInt32("+"), std::nullopt);
}

// Builds an Assertion with only key, tool, start time and reason set; every other field keeps the
// Assertion's default.
Assertion assertion(std::string key, std::string tool, double acquiredAt,
                    std::optional<std::string> reason = std::nullopt) {
    Assertion a;
    a.key = std::move(key);
    a.tool = std::move(tool);
    a.acquiredAt = acquiredAt;
    a.reason = std::move(reason);
    return a;
}

TEST(StatusCommand, SummaryOfABlockingDaemon) {
    const double now = 10'000;
    DaemonStatus status;
    status.isBlocking = true;
    status.lidClosed = true;
    status.helperConnected = true;
    status.cpuTemperatureCelsius = 61.26;
    // Ages are now minus acquiredAt, cut toward zero: 125.7 s shows as 2m 5s, and a start 125.7 s
    // in the future gives -2m -5s. An empty reason still prints its dash with nothing after it,
    // while a missing reason drops the dash.
    status.assertions = {assertion("claude-code:abc", "claude-code", now - 125.7, "build"),
                         assertion("hold:0a1b2c3d", "manual", now - 3, ""),
                         assertion("codex:x", "codex", now + 125.7)};
    // What the status warns of comes last, each on a line of its own.
    status.warnings = {"The sleep block couldn't be fully applied.", "Second\x1b[2J."};
    // The temperature is shown to one decimal, so 61.26 becomes 61.3. The ESC byte in the second
    // warning is printed as the four characters \x1b, so the terminal never receives it.
    EXPECT_EQ(StatusCommand::summary(status, now),
              "Velantrix \u2014 blocking sleep\n"
              "  Assertions: 3\n"
              "    \u2022 claude-code [claude-code:abc] \u2014 2m 5s \u2014 build\n"
              "    \u2022 manual [hold:0a1b2c3d] \u2014 0m 3s \u2014 \n"
              "    \u2022 codex [codex:x] \u2014 -2m -5s\n"
              "  Lid: closed\n"
              "  CPU temp: 61.3\u00b0C\n"
              "  Helper: connected\n"
              "  Warning: The sleep block couldn't be fully applied.\n"
              "  Warning: Second\\x1b[2J.\n");
}

// The headline says what is wanted and, when the daemon says the helper has not put the block in
// place, that it is not; until the helper has answered (right after a start or a reconnect, the
// helper line says "disconnected" with no warning yet), that the block is wanted and not yet in
// place. It never claims what only the helper can tell while the helper line says that the helper
// does not answer.
TEST(StatusCommand, TheHeadlineAgreesWithTheHelperLine) {
    // The table encodes these rules. While blocking is wanted, the not-in-place warning gives the
    // not-in-place headline whatever the helper line says. Without that warning, an unconfirmed
    // block or a disconnected helper gives the waiting headline, and other warnings leave the
    // headline alone. When idle the warning is ignored, and another user's block is named only
    // while the helper is connected.
    const std::string notInPlace =
        std::string(DaemonStatus::sleepBlockNotInPlace) + ", so your computer may sleep.";
    const std::string blocking = "Velantrix \u2014 blocking sleep\n";
    const std::string notInPlaceHeadline =
        "Velantrix \u2014 blocking sleep wanted, but the block is NOT in place\n";
    const std::string waiting =
        "Velantrix \u2014 blocking sleep wanted, waiting for the helper to put the block in "
        "place\n";
    const std::string idle = "Velantrix \u2014 idle\n";
    const std::string othersKeepAwake =
        "Velantrix \u2014 idle, but another user's Velantrix keeps the computer awake\n";
    struct Case {
        bool blocking;
        bool helperConnected;
        std::vector<std::string> warnings;
        bool anotherUserKeepsAwake;
        std::string headline;
        // The helper has not answered the request for the block yet (an acquire a moment ago).
        bool unconfirmed = false;
    };
    // Fields in order are: blocking wanted, helper connected, warnings, another user keeps awake,
    // expected headline, and optionally unconfirmed. Unconfirmed defaults to false, so most cases
    // describe a confirmed block.
    const Case cases[] = {
        {true, true, {}, false, blocking},
        {true, true, {}, false, waiting, true},
        {true, true, {notInPlace}, false, notInPlaceHeadline, true},
        {true, true, {"CPU temperature is unreadable."}, false, blocking},
        {true, true, {"CPU temperature is unreadable.", notInPlace}, false, notInPlaceHeadline},
        {true, false, {}, false, waiting},
        {true, false, {"CPU temperature is unreadable."}, false, waiting},
        {true, false, {notInPlace}, false, notInPlaceHeadline},
        {false, true, {}, false, idle},
        {false, false, {}, false, idle},
        {false, true, {notInPlace}, false, idle},
        {false, true, {}, true, othersKeepAwake},
        {false, false, {}, true, idle},
    };
    for (const auto& c : cases) {
        DaemonStatus status;
        status.isBlocking = c.blocking;
        status.helperConnected = c.helperConnected;
        status.warnings = c.warnings;
        status.anotherUserKeepsAwake = c.anotherUserKeepsAwake;
        // Confirmation is the inverse of the case's flag, so cases that omit the flag run with a
        // confirmed block.
        status.sleepBlockConfirmed = !c.unconfirmed;
        const std::string summary = StatusCommand::summary(status, 0);
        // The headline is everything up to and including the first newline. With no newline, find
        // gives npos, npos + 1 wraps to 0, and the empty prefix fails the comparison.
        EXPECT_EQ(summary.substr(0, summary.find('\n') + 1), c.headline)
            << "blocking " << c.blocking << ", helper connected " << c.helperConnected << ", "
            << c.warnings.size() << " warning(s), another user " << c.anotherUserKeepsAwake
            << ", unconfirmed " << c.unconfirmed;
        const std::string helperLine =
            c.helperConnected ? "  Helper: connected\n" : "  Helper: disconnected\n";
        // Whatever the headline, the helper line must be present and must match the connection
        // flag, so the two are checked to agree in every case.
        EXPECT_NE(summary.find(helperLine), std::string::npos) << summary;
    }
}

TEST(StatusCommand, ControlCharactersFromAgentsAreShownEscaped) {
    // A hook payload's session id that would clear the screen, set the window title and start a
    // line of its own; a reason with a carriage return.
    DaemonStatus status;
    // The embedded newline followed by two spaces and "Lid: open" would forge a status line if
    // printed raw. Escaped as \n, it stays inside the key's brackets, and the real Lid line
    // appears only once.
    status.assertions = {assertion("claude-code:\x1b[2J\x1b]0;pwned\x07\n  Lid: open",
                                   "claude\x1b[1m", 0, "done\rbuild")};
    EXPECT_EQ(StatusCommand::summary(status, 0),
              "Velantrix \u2014 idle\n"
              "  Assertions: 1\n"
              "    \u2022 claude\\x1b[1m [claude-code:\\x1b[2J\\x1b]0;pwned\\x07\\n  Lid: open] "
              "\u2014 0m 0s \u2014 done\\rbuild\n"
              "  Lid: open\n"
              "  Helper: disconnected\n");
}

TEST(StatusCommand, AnAgeBeyondWholeNumbersSaturates) {
    DaemonStatus status;
    // An acquiredAt of -1e300 makes the age 1e300 s, far beyond int64, and the minute count shows
    // the int64 maximum instead of overflowing.
    status.assertions = {assertion("k:1", "k", -1e300)};
    EXPECT_EQ(StatusCommand::summary(status, 0),
              "Velantrix \u2014 idle\n"
              "  Assertions: 1\n"
              "    \u2022 k [k:1] \u2014 9223372036854775807m 7s\n"
              "  Lid: open\n"
              "  Helper: disconnected\n");
}

}  // namespace
}  // namespace velantrix

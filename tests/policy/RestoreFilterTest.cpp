/*
 * Checks RestoreFilter, which decides which persisted assertions survive a daemon restart. filter
 * drops those acquired before the last boot and those whose process is gone or was replaced,
 * judged by recorded start time or else by process name against path. withinLimits caps the count
 * overall and per pid, keeping the newest; unexpired splits off holds whose expiry has passed.
 * bootTime reads the boot time from a process table. The lookups of path and start time are passed
 * in as functions, so the tests feed them from maps.
 */
#include "shared/policy/RestoreFilter.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/Clock.hpp"
#include "platform/linux/LinuxProcessTable.hpp"
#include "tests/support/ProcFixture.hpp"

namespace velantrix {
namespace {

// Boot time, in the same seconds as acquiredAt.
constexpr double kBoot = 800000000;

// A hook-made assertion with the given key, pid, process name and acquire time, and every other
// field the same for each.
Assertion persisted(const std::string& key, std::int32_t pid, const std::string& name,
                    double acquiredAt) {
    return Assertion::make(key, "tool", std::nullopt, pid, name, acquiredAt, std::nullopt,
                           AssertionOrigin::hook, false);
}

// Case is ignored, beyond ASCII too. A name of at most two characters always matches, and so does
// one that contains, or is contained in, some path component of at least three characters. "robin"
// matches via "bin", while "abcd" does not match via the two-letter "bc". An empty path matches
// nothing.
TEST(RestoreFilter, ProcessNameMatches) {
    const struct {
        const char* name;
        const char* path;
        bool expected;
    } cases[] = {
        {"claude", "/Users/u/.local/share/claude/versions/1.2.3", true},
        {"claude", "/usr/bin/ssh", false},
        {"node", "/opt/homebrew/Cellar/node/22.1.0/bin/node", true},
        {"codex-aarch64-apple-darwin", "/opt/bin/codex", true},  // the name contains it
        {"Codex", "/OPT/BIN/CODEX-x86_64", true},                // case is ignored
        {"pi", "/usr/bin/ssh", true},                            // two characters or fewer
        {"", "/usr/bin/ssh", true},
        {"robin", "/usr/bin/ssh", true},  // "bin" is contained in the name
        {"robin", "/usr/sbin2/ssh", false},
        {"xyz", "/a/b/xy/xyz1", true},
        {"xy/", "/a/b/c", false},
        {"usr", "/usr", true},
        {"abcd", "/ab/cd/bc", false},  // components of fewer than 3 characters never match
        {"\u00c9t\u00e9", "/opt/\u00e9t\u00e9/x", true},
        {"\u00e9\u00e9", "/nothing/here", true},  // two characters, four bytes
        {"aaa", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " / " + c.path);
        EXPECT_EQ(RestoreFilter::processNameMatches(c.name, c.path), c.expected);
    }
}

// In order, a time before boot drops an assertion without a lookup. A pid above 0 is then looked
// up and dropped when gone or when its path does not match the name. Pids 0 and -1 are kept with
// no lookup. Kept and dropped keep input order, and lookups run once each for 10, 11 and 12.
TEST(RestoreFilter, DropsWhatPredatesTheBootAndWhatLostItsProcess) {
    const std::map<std::int32_t, std::string> running{
        {10, "/Users/u/.local/share/claude/versions/1.2.3"},
        {11, "/usr/bin/ssh"},
    };
    std::vector<std::int32_t> looked;
    const auto lookup = [&](std::int32_t pid) -> std::optional<std::string> {
        looked.push_back(pid);
        if (const auto it = running.find(pid); it != running.end())
            return it->second;
        return std::nullopt;
    };
    const auto beforeBoot = persisted("a", 10, "claude", kBoot - 1);
    const auto atBoot = persisted("b", 10, "claude", kBoot);
    const auto reused = persisted("c", 11, "claude", kBoot + 5);
    const auto gone = persisted("d", 12, "claude", kBoot + 5);
    const auto noPid = persisted("e", 0, "manual", kBoot + 5);
    const auto minusOne = persisted("f", -1, "manual", kBoot + 5);
    const auto oldNoPid = persisted("g", -1, "manual", kBoot - 100);

    const auto noStartTimes = [](std::int32_t) { return std::optional<std::uint64_t>(); };
    const auto outcome = RestoreFilter::filter(
        {beforeBoot, atBoot, reused, gone, noPid, minusOne, oldNoPid}, kBoot, lookup, noStartTimes);
    EXPECT_EQ(outcome.kept, (std::vector<Assertion>{atBoot, noPid, minusOne}));
    EXPECT_EQ(outcome.dropped, (std::vector<Assertion>{beforeBoot, reused, gone, oldNoPid}));
    EXPECT_EQ(looked, (std::vector<std::int32_t>{10, 11, 12}));

    // Without a boot time only the process test applies.
    const auto unknownBoot =
        RestoreFilter::filter({beforeBoot, oldNoPid, reused}, std::nullopt, lookup, noStartTimes);
    EXPECT_EQ(unknownBoot.kept, (std::vector<Assertion>{beforeBoot, oldNoPid}));
    EXPECT_EQ(unknownBoot.dropped, (std::vector<Assertion>{reused}));

    EXPECT_EQ(RestoreFilter::filter({}, kBoot, lookup, noStartTimes), RestoreFilter::Outcome{});
}

// The tool sends its own name ("aider", "manual") as the process name, whatever program the pid
// runs: an assertion that recorded its process's start time goes by that alone.
TEST(RestoreFilter, ARecordedStartTimeDecidesWhateverTheProgramIsCalled) {
    // A recorded start time is compared with the pid's current one: equal keeps the assertion
    // whatever its path, unequal or gone drops it even when the path fits. Without a recorded time
    // the name test decides, and the boot test still comes first.
    const std::map<std::int32_t, std::uint64_t> started{{20, 5000}, {21, 7000}, {23, 9000}};
    const auto startTime = [&](std::int32_t pid) -> std::optional<std::uint64_t> {
        if (const auto it = started.find(pid); it != started.end())
            return it->second;
        return std::nullopt;
    };
    const auto path = [](std::int32_t pid) -> std::optional<std::string> {
        return pid == 23 ? "/usr/bin/aider" : "/usr/bin/bash";
    };
    const auto withStart = [](Assertion assertion, std::uint64_t start) {
        assertion.processStartTime = start;
        return assertion;
    };
    const struct {
        const char* what;
        Assertion assertion;
        bool kept;
    } cases[] = {
        {"the same process under another program's name",
         withStart(persisted("aider:1", 20, "aider", kBoot + 5), 5000), true},
        {"the pid now belongs to a later process",
         withStart(persisted("aider:2", 21, "aider", kBoot + 5), 6999), false},
        {"the later process even runs the named program",
         withStart(persisted("aider:3", 23, "aider", kBoot + 5), 8000), false},
        {"the process is gone", withStart(persisted("aider:4", 22, "aider", kBoot + 5), 5000),
         false},
        {"a file of an older version: the name decides",
         persisted("aider:5", 23, "aider", kBoot + 5), true},
        {"a file of an older version, another program",
         persisted("aider:6", 20, "aider", kBoot + 5), false},
        {"before the boot, the same start time",
         withStart(persisted("aider:7", 20, "aider", kBoot - 1), 5000), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto outcome = RestoreFilter::filter({c.assertion}, kBoot, path, startTime);
        EXPECT_EQ(outcome.kept.size(), c.kept ? 1u : 0u);
        EXPECT_EQ(outcome.dropped.size(), c.kept ? 0u : 1u);
    }
}

// A file holds what no acquire could have made the registry hold; restoring keeps the newest
// within the registry's limits.
TEST(RestoreFilter, WithinLimitsKeepsTheNewest) {
    // Pid -1 is not limited per pid, so only the overall cap of 128 applies, keeping acquire times
    // kBoot + 4872 to kBoot + 4999 in their input order.
    std::vector<Assertion> many;
    for (int i = 0; i < 5000; ++i)
        many.push_back(persisted("k:" + std::to_string(i), -1, "manual", kBoot + i));
    const auto all = RestoreFilter::withinLimits(many, 128, 32);
    ASSERT_EQ(all.kept.size(), 128u);
    EXPECT_EQ(all.dropped.size(), 4872u);
    EXPECT_EQ(all.kept.front().key, "k:4872");  // input order, the newest 128
    EXPECT_EQ(all.kept.back().key, "k:4999");

    // Per pid: the 32 newest of a pid; pids below 1 are not counted per pid. The order of the
    // file does not matter, only the times.
    std::vector<Assertion> mixed;
    // Pid 77's times fall as i rises, so its 32 newest are i 0 to 31, at kBoot + 69 or later. The
    // 40 of pid 0 are all kept, 72 in all.
    for (int i = 0; i < 40; ++i)
        mixed.push_back(persisted("p:" + std::to_string(i), 77, "codex", kBoot + 100 - i));
    for (int i = 0; i < 40; ++i)
        mixed.push_back(persisted("n:" + std::to_string(i), 0, "manual", kBoot + i));
    const auto limited = RestoreFilter::withinLimits(mixed, 128, 32);
    EXPECT_EQ(limited.kept.size(), 72u);
    for (const auto& dropped : limited.dropped) {
        EXPECT_EQ(dropped.pid, 77);
        EXPECT_LT(dropped.acquiredAt, kBoot + 100 - 31);
    }

    // Of two with one key, the newer; of equal times, the later in the list.
    const auto older = persisted("same", -1, "a", kBoot + 1);
    const auto newer = persisted("same", -1, "b", kBoot + 2);
    const auto again = persisted("same", -1, "c", kBoot + 2);
    EXPECT_EQ(RestoreFilter::withinLimits({newer, older}, 128, 32).kept,
              std::vector<Assertion>{newer});
    EXPECT_EQ(RestoreFilter::withinLimits({older, newer, again}, 128, 32).kept,
              std::vector<Assertion>{again});
    EXPECT_EQ(RestoreFilter::withinLimits({}, 128, 32), RestoreFilter::Outcome{});
}

// A hold whose expiry came while no daemon ran is over; one whose expiry is still ahead, or that
// has none, is not.
TEST(RestoreFilter, UnexpiredSplitsOffWhatRanOutByNow) {
    // An expiry strictly after now is kept and one exactly at now is over; both parts keep input
    // order.
    const double now = kBoot + 1000;
    const auto expiring = [](std::string key, std::optional<double> at) {
        Assertion assertion = persisted(key, -1, "manual", kBoot + 10);
        assertion.expiresAt = at;
        return assertion;
    };
    const auto gone = expiring("gone", now - 600);
    const auto justNow = expiring("just now", now);
    const auto ahead = expiring("ahead", now + 0.001);
    const auto never = expiring("never", std::nullopt);
    EXPECT_EQ(RestoreFilter::unexpired({ahead, gone, never, justNow}, now),
              (RestoreFilter::Outcome{{ahead, never}, {gone, justNow}}));
}

TEST(RestoreFilter, BootTimeComesFromTheProcessTable) {
    // The fixture's boot time is in Unix seconds, and bootTime gives it as seconds from the
    // reference date, shifted by kReferenceDateOffset. The call without a table reads the real
    // system.
    testing::ProcFixture proc;
    proc.setBootTime("1765500000");
    const LinuxProcessTable table(proc.root(), 1, [](std::int32_t) { return true; });
    EXPECT_EQ(RestoreFilter::bootTime(table), 1765500000.0 - kReferenceDateOffset);
    EXPECT_TRUE(RestoreFilter::bootTime().has_value());
}

}  // namespace
}  // namespace velantrix

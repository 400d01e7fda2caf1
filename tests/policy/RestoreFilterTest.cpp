#include "shared/policy/RestoreFilter.hpp"

#include <gtest/gtest.h>

#include <map>

#include "platform/Clock.hpp"
#include "platform/linux/LinuxProcessTable.hpp"
#include "tests/support/ProcFixture.hpp"

namespace velantrix {
namespace {

constexpr double kBoot = 800000000;

Assertion persisted(const std::string& key, std::int32_t pid, const std::string& name,
                    double acquiredAt) {
    return Assertion::make(key, "tool", std::nullopt, pid, name, acquiredAt, std::nullopt,
                           AssertionOrigin::hook, false);
}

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

    const auto outcome = RestoreFilter::filter(
        {beforeBoot, atBoot, reused, gone, noPid, minusOne, oldNoPid}, kBoot, lookup);
    EXPECT_EQ(outcome.kept, (std::vector<Assertion>{atBoot, noPid, minusOne}));
    EXPECT_EQ(outcome.dropped, (std::vector<Assertion>{beforeBoot, reused, gone, oldNoPid}));
    EXPECT_EQ(looked, (std::vector<std::int32_t>{10, 11, 12}));

    // Without a boot time only the process test applies.
    const auto unknownBoot =
        RestoreFilter::filter({beforeBoot, oldNoPid, reused}, std::nullopt, lookup);
    EXPECT_EQ(unknownBoot.kept, (std::vector<Assertion>{beforeBoot, oldNoPid}));
    EXPECT_EQ(unknownBoot.dropped, (std::vector<Assertion>{reused}));

    EXPECT_EQ(RestoreFilter::filter({}, kBoot, lookup), RestoreFilter::Outcome{});
}

TEST(RestoreFilter, BootTimeComesFromTheProcessTable) {
    testing::ProcFixture proc;
    proc.setBootTime("1765500000");
    const LinuxProcessTable table(proc.root(), 1, [](std::int32_t) { return true; });
    EXPECT_EQ(RestoreFilter::bootTime(table), 1765500000.0 - kReferenceDateOffset);
    EXPECT_TRUE(RestoreFilter::bootTime().has_value());
}

}  // namespace
}  // namespace velantrix

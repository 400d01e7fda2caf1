/*
 * Tests how CodexHookTrust reads trust from config.toml text. A table of hand-built configurations
 * checks how isTrusted finds a trusted_hash under the hooks.state section named by the hooks.json
 * path, the hook key and an index. A temporary home then checks how status combines the
 * user_prompt_submit and stop hooks. The section helper builds one such section with index 0
 * followed by a given hash line, so the rows differ only where the rule under test does.
 */
#include "shared/hooks/CodexHookTrust.hpp"

#include <gtest/gtest.h>

#include "tests/support/TempHome.hpp"

namespace velantrix {
namespace {

using testing::TempHome;

std::string section(const std::string& hooksPath, const std::string& key,
                    const std::string& hashLine) {
    // For path /h/hooks.json, key stop and hash line x, this gives the header
    // [hooks.state."/h/hooks.json:stop:0"] and then x, each ending in a line feed; an empty hash
    // line leaves an empty line after the header.
    return "[hooks.state.\"" + hooksPath + ":" + key + ":0\"]\n" + hashLine + "\n";
}

TEST(CodexHookTrust, ReadsTrustedHashesPerHook) {
    const std::string path = "/Users/me/.codex/hooks.json";
    struct Row {
        const char* name;
        std::string config;
        bool trusted;
    };
    // Leading spaces, tabs and CRLF line ends are accepted, and so is an index other than 0. An
    // empty hash, a hash line without =, or a hash outside a matching header counts as untrusted.
    // A later matching section that holds a hash still makes the hook trusted, even after an
    // earlier one held an empty hash.
    const Row rows[] = {
        {"quoted hash", section(path, "user_prompt_submit", "trusted_hash = \"abc\""), true},
        {"indented and tabbed",
         "  [hooks.state.\"" + path + ":user_prompt_submit:1\"]\n\ttrusted_hash=\"x\"\n", true},
        {"empty quoted hash", section(path, "user_prompt_submit", "trusted_hash = \"\""), false},
        {"other key", section(path, "stop", "trusted_hash = \"abc\""), false},
        {"other hooks file",
         section("/Users/other/.codex/hooks.json", "user_prompt_submit", "trusted_hash = \"abc\""),
         false},
        {"hash in the next section",
         section(path, "user_prompt_submit", "") + "[other]\ntrusted_hash = \"abc\"\n", false},
        {"a later matching section answers",
         section(path, "user_prompt_submit", "trusted_hash = \"\"") +
             section(path, "user_prompt_submit", "trusted_hash = \"abc\""),
         true},
        {"line without =", section(path, "user_prompt_submit", "trusted_hash \"abc\""), false},
        {"CRLF line ends",
         "[hooks.state.\"" + path + ":user_prompt_submit:0\"]\r\ntrusted_hash = \"a\"\r\n", true},
    };
    // The row name goes into each failure message, so a failing case can be told apart.
    for (const auto& row : rows)
        EXPECT_EQ(CodexHookTrust::isTrusted(row.config, path, "user_prompt_submit"), row.trusted)
            << row.name;
}

TEST(CodexHookTrust, StatusOfBothHooks) {
    TempHome home;
    const std::string hooksPath = home.path(".codex/hooks.json");
    const std::string submit = section(hooksPath, "user_prompt_submit", "trusted_hash = \"a\"");
    const std::string stop = section(hooksPath, "stop", "trusted_hash = \"b\"");

    // config.toml is written first, so the unknown result shows that status needs hooks.json to
    // exist before it judges trust. Once it does, both hashes give trusted, only stop gives
    // partiallyTrusted, and none gives untrusted.
    home.write(".codex/config.toml", submit + stop);
    EXPECT_EQ(CodexHookTrust::status(home.home()), CodexHookTrust::Status::unknown)
        << "no hooks.json";
    home.write(".codex/hooks.json", "{}");
    EXPECT_EQ(CodexHookTrust::status(home.home()), CodexHookTrust::Status::trusted);
    home.write(".codex/config.toml", stop);
    EXPECT_EQ(CodexHookTrust::status(home.home()), CodexHookTrust::Status::partiallyTrusted);
    home.write(".codex/config.toml", "model = \"o3\"\n");
    EXPECT_EQ(CodexHookTrust::status(home.home()), CodexHookTrust::Status::untrusted);
    // A configuration that is not valid UTF-8 text gives unknown again, not untrusted.
    home.write(".codex/config.toml", std::string("\xff\xfe", 2));
    EXPECT_EQ(CodexHookTrust::status(home.home()), CodexHookTrust::Status::unknown);
}

}  // namespace
}  // namespace velantrix

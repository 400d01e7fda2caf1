/*
 * Checks how ArgParser splits a word list into positionals, options and flags, and the accessors
 * over the result. A word starting with "--" becomes an option when it holds "=" or is followed by
 * a word not starting with "--"; otherwise it becomes a flag, while single-dash words stay
 * positional.
 */
#include <gtest/gtest.h>

#include "shared/model/ArgParser.hpp"

namespace velantrix {
namespace {

using Options = std::map<std::string, std::string, std::less<>>;
using Flags = std::set<std::string, std::less<>>;

// For the same option, later values replace earlier ones, and repeated flags collapse. Names keep
// their dashes and everything before the first "=", so "--", "---x" and "--a b" are ordinary
// names, and "--reason=a=b" keeps "a=b" as its value.
TEST(ArgParser, WordTable) {
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> positionals;
        Options options;
        Flags flags;
    };
    const Case cases[] = {
        {{}, {}, {}, {}},
        {{"codex:s1", "--tool", "codex", "--reason=long build", "-x", "--display"},
         {"codex:s1", "-x"},
         {{"--tool", "codex"}, {"--reason", "long build"}},
         {"--display"}},
        // A "flag" followed by a plain word takes it as its value.
        {{"--display", "word"}, {}, {{"--display", "word"}}, {}},
        {{"--display", "--all"}, {}, {}, {"--display", "--all"}},
        {{"--tool="}, {}, {{"--tool", ""}}, {}},
        {{"--=v"}, {}, {{"--", "v"}}, {}},
        {{"--reason=a=b"}, {}, {{"--reason", "a=b"}}, {}},
        {{"--", "word"}, {}, {{"--", "word"}}, {}},
        {{"--"}, {}, {}, {"--"}},
        {{"--pid", "-5"}, {}, {{"--pid", "-5"}}, {}},
        {{"-", "-v", "plain"}, {"-", "-v", "plain"}, {}, {}},
        {{"--tool", "a", "--tool=b"}, {}, {{"--tool", "b"}}, {}},
        {{"--all", "--all"}, {}, {}, {"--all"}},
        {{"--tool", "--reason", "r"}, {}, {{"--reason", "r"}}, {"--tool"}},
        {{"x", "--ttl", "5m", "y"}, {"x", "y"}, {{"--ttl", "5m"}}, {}},
        {{"---x", "v"}, {}, {{"---x", "v"}}, {}},
        {{"--a b", "c"}, {}, {{"--a b", "c"}}, {}},
    };
    for (const auto& c : cases) {
        const ArgParser parsed(c.words);
        std::string label;
        for (const auto& w : c.words)
            label += "[" + w + "]";
        EXPECT_EQ(parsed.positionals, c.positionals) << label;
        EXPECT_EQ(parsed.options, c.options) << label;
        EXPECT_EQ(parsed.flags, c.flags) << label;
    }
}

// positional gives nullopt outside its range, including a negative index. option and hasFlag need
// the exact dashed name, and a word parsed as a flag cannot be read as an option, nor the reverse.
TEST(ArgParser, Accessors) {
    const ArgParser parsed({"first", "--tool", "codex", "second", "--all"});
    EXPECT_EQ(parsed.positional(0), "first");
    EXPECT_EQ(parsed.positional(1), "second");
    EXPECT_EQ(parsed.positional(2), std::nullopt);
    EXPECT_EQ(parsed.positional(-1), std::nullopt);
    EXPECT_EQ(parsed.option("--tool"), "codex");
    EXPECT_EQ(parsed.option("tool"), std::nullopt);
    EXPECT_EQ(parsed.option("--all"), std::nullopt);
    EXPECT_TRUE(parsed.hasFlag("--all"));
    EXPECT_FALSE(parsed.hasFlag("--tool"));
    EXPECT_FALSE(parsed.hasFlag("all"));

    const ArgParser empty(std::vector<std::string>{});
    EXPECT_EQ(empty.positional(0), std::nullopt);
}

}  // namespace
}  // namespace velantrix

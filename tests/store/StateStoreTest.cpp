#include "VelantrixDaemon/store/StateStore.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <limits>

#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ScopedUmask.hpp"
#include "shared/model/Json.hpp"
#include "tests/support/HostilePlaces.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

namespace fs = std::filesystem;
using testing::HostilePlaces;
using testing::TempDir;

// The store of state.json in the folder.
StateStore storeIn(const std::string& folder) {
    return StateStore(PrivateFolder::open(folder), "state.json");
}

Assertion sample(const std::string& key, double at) {
    return Assertion::make(key, "claude-code", std::string("working"), 4242, "claude", at, 600.0,
                           AssertionOrigin::hook, false);
}

TEST(StateStore, LoadsTheCurrentFormAndTheOlderBareList) {
    TempDir dir;
    StateStore store = storeIn(dir.str());
    const std::vector<Assertion> held{sample("claude-code:a", 100), sample("claude-code:b", 200)};

    store.save(held, true);
    auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->assertions, held);
    EXPECT_TRUE(loaded->paused);

    json::Json bare = json::Json::array();
    for (const auto& assertion : held)
        bare.push_back(assertion.toJSON());
    dir.write("state.json", json::dump(bare));
    loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->assertions, held);
    EXPECT_FALSE(loaded->paused);
}

TEST(StateStore, AnythingElseLoadsAsNothing) {
    const std::string whole = PersistedDaemonState{{sample("claude-code:a", 1)}, false}.encode();
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"missing file", std::nullopt},
        {"empty file", ""},
        {"plain text", "hello"},
        {"truncated", whole.substr(0, whole.size() / 2)},
        {"object without assertions", R"({"paused":true})"},
        {"assertion missing a key", R"([{"tool":"x"}])"},
        {"number", "42"},
        {"nested too deeply", std::string(100, '[') + std::string(100, ']')},
    };
    for (const auto& [name, content] : cases) {
        TempDir dir;
        if (content)
            dir.write("state.json", *content);
        EXPECT_FALSE(storeIn(dir.str()).load()) << name;
    }
}

// What another user could have left at state.json, or a link to the user's own files: nothing
// outside the support folder is read or written, no load waits, and the state replaces what
// stood there with a file only the user can read, whatever the umask.
TEST(StateStore, NeverReadsNorWritesThroughWhatStandsAtItsName) {
    const std::string good = PersistedDaemonState{{sample("claude-code:a", 1)}, false}.encode();
    struct Case {
        const char* what;
        void (*build)(const std::string& at, const std::string& victim);
    };
    const Case cases[] = {
        {"a link to a file of the user's",
         [](const std::string& at, const std::string& victim) {
             HostilePlaces::makeLink(victim, at);
         }},
        {"a link to a missing file",
         [](const std::string& at, const std::string& victim) {
             HostilePlaces::makeLink(victim + ".new", at);
         }},
        {"a pipe", [](const std::string& at, const std::string&) { HostilePlaces::makePipe(at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const std::string victim = dir.write("home/.profile", good);
        fs::create_directory(dir.path() / "support");
        c.build(dir.str() + "/support/state.json", victim);
        StateStore store = storeIn(dir.str() + "/support");
        EXPECT_FALSE(store.load());
        {
            const testing::ScopedUmask mask(0777);
            store.save({sample("claude-code:b", 2)}, false);
        }
        const std::string file = dir.str() + "/support/state.json";
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
        EXPECT_EQ(HostilePlaces::modeOf(file), 0600u);
        EXPECT_EQ(store.load()->assertions, std::vector{sample("claude-code:b", 2)});
        EXPECT_EQ(testing::readFile(victim), good);
        EXPECT_FALSE(fs::exists(victim + ".new"));
    }
}

TEST(StateStore, AFileThatGaveNoStateIsKeptUntilThereIsSomethingToStore) {
    const std::string whole = PersistedDaemonState{{sample("claude-code:a", 1)}, false}.encode();
    const std::pair<const char*, std::string> cases[] = {
        {"empty file", ""},
        {"truncated", whole.substr(0, whole.size() - 3)},
        {"not JSON", "\x01garbage"},
        {"object without assertions", R"({"paused":true})"},
    };
    for (const auto& [name, content] : cases) {
        TempDir dir;
        const auto path = dir.write("state.json", content);
        StateStore store = storeIn(dir.str());
        ASSERT_FALSE(store.load()) << name;
        store.save({}, false);
        EXPECT_EQ(testing::readFile(path), content) << name;
        // Something held is a change worth storing, and so is giving it back afterwards.
        store.save({sample("claude-code:b", 2)}, false);
        EXPECT_EQ(store.load()->assertions.size(), 1u) << name;
        store.save({}, false);
        const auto emptied = store.load();
        ASSERT_TRUE(emptied) << name;
        EXPECT_TRUE(emptied->assertions.empty()) << name;
    }
    // A pause alone is a change too.
    TempDir dir;
    dir.write("state.json", "garbage");
    StateStore store = storeIn(dir.str());
    ASSERT_FALSE(store.load());
    store.save({}, true);
    ASSERT_TRUE(store.load());
    EXPECT_TRUE(store.load()->paused);

    // Without a file there is nothing to keep.
    TempDir empty;
    StateStore fresh = storeIn(empty.str());
    ASSERT_FALSE(fresh.load());
    fresh.save({}, false);
    EXPECT_TRUE(fresh.load());
}

TEST(StateStore, AnEmptySaveIsStillAState) {
    TempDir dir;
    StateStore store = storeIn(dir.str());
    store.save({}, false);
    const auto written = json::parse(*testing::readFile(dir.path() / "state.json"));
    EXPECT_EQ(written, json::parse(R"({"assertions":[],"paused":false})"));
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->assertions.empty());
    EXPECT_FALSE(loaded->paused);
}

TEST(StateStore, AFailedSaveLeavesNoPartialFileAndKeepsTheOldOne) {
    TempDir dir;
    // A folder in the way cannot be replaced.
    fs::create_directories(dir.path() / "blocked" / "state.json" / "inside");
    storeIn(dir.str() + "/blocked").save({sample("claude-code:a", 1)}, false);
    EXPECT_TRUE(fs::exists(dir.path() / "blocked" / "state.json" / "inside"));
    std::size_t blocked = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path() / "blocked"))
        ++blocked;
    EXPECT_EQ(blocked, 1u);

    // A state that cannot be encoded (a time that is not a number) keeps the file as it was.
    const auto path = (dir.path() / "state.json").string();
    StateStore store = storeIn(dir.str());
    store.save({sample("claude-code:a", 1)}, false);
    const auto before = testing::readFile(path);
    Assertion broken = sample("claude-code:b", 2);
    broken.acquiredAt = std::numeric_limits<double>::quiet_NaN();
    store.save({broken}, true);
    EXPECT_EQ(testing::readFile(path), before);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 2u);  // blocked and state.json, no temporary left behind
}

// Each save encodes again only what changed since the last one: whatever changed, the file must
// hold exactly what encoding the whole state gives.
TEST(StateStore, EverySaveHoldsTheWholeStateWhateverChangedSinceTheLastOne) {
    TempDir dir;
    const auto path = (dir.path() / "state.json").string();
    StateStore store = storeIn(dir.str());
    const Assertion a = sample("claude-code:a", 1);
    const Assertion b = sample("claude-code:b", 2);
    Assertion touched = b;
    touched.lastActivityAt = 50;
    Assertion waiting = touched;
    waiting.waitingFor = "permission";
    Assertion broken = sample("claude-code:c", 3);
    broken.acquiredAt = std::numeric_limits<double>::quiet_NaN();
    struct Save {
        std::vector<Assertion> held;
        bool paused;
        bool stored = true;
    };
    const Save saves[] = {
        {{a, b}, false},
        {{a, touched}, false},              // one field of one assertion
        {{a, waiting}, true},               // an optional field set, and the pause
        {{waiting, a}, true},               // the same assertions in another order
        {{waiting}, false},                 // one given back
        {{waiting, broken}, false, false},  // cannot be encoded: the file stays as it was
        {{b, a}, false},                    // b in its earlier form; a given back, then again
        {{}, false},
    };
    std::string expected;
    for (const auto& save : saves) {
        store.save(save.held, save.paused);
        if (save.stored)
            expected = PersistedDaemonState{save.held, save.paused}.encode();
        EXPECT_EQ(testing::readFile(path), expected);
    }
}

TEST(StateStore, AFailedWriteIsLoggedOnceWhileTheFailuresLast) {
    testing::ScopedLogCapture capture;
    TempDir dir;
    const auto path = (dir.path() / "state.json").string();
    const auto failures = [&] {
        std::size_t count = 0;
        for (const auto& line : capture.sink().lines())
            if (line.message.rfind("Failed to write the state file at " + path, 0) == 0)
                ++count;
        return count;
    };
    // A folder in the way fails every write the same way.
    const auto block = [&] { fs::create_directories(path + "/inside"); };
    block();
    StateStore broken = storeIn(dir.str());
    broken.save({sample("claude-code:a", 1)}, false);
    broken.save({sample("claude-code:b", 2)}, false);
    EXPECT_EQ(failures(), 1u);

    // Once a write succeeds, the next failure is news again.
    fs::remove_all(path);
    broken.save({sample("claude-code:c", 3)}, false);
    EXPECT_EQ(broken.load()->assertions.size(), 1u);
    fs::remove(path);
    block();
    broken.save({sample("claude-code:d", 4)}, false);
    EXPECT_EQ(failures(), 2u);
}

}  // namespace
}  // namespace velantrix

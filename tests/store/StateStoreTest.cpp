#include "VelantrixDaemon/store/StateStore.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "platform/BackgroundWork.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "shared/model/Json.hpp"
#include "tests/daemon/DaemonFakes.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

namespace fs = std::filesystem;
using testing::HeldBackgroundWork;
using testing::TempDir;

Assertion sample(const std::string& key, double at) {
    return Assertion::make(key, "claude-code", std::string("working"), 4242, "claude", at, 600.0,
                           AssertionOrigin::hook, false);
}

TEST(StateStore, LoadsTheCurrentFormAndTheOlderBareList) {
    TempDir dir;
    const auto path = (dir.path() / "state.json").string();
    StateStore store(path);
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
        EXPECT_FALSE(StateStore((dir.path() / "state.json").string()).load()) << name;
    }
    // A pipe in its place is not waited on.
    TempDir dir;
    const std::string pipe = (dir.path() / "state.json").string();
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(StateStore(pipe).load());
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
        StateStore store(path);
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
    const auto path = dir.write("state.json", "garbage");
    StateStore store(path);
    ASSERT_FALSE(store.load());
    store.save({}, true);
    ASSERT_TRUE(store.load());
    EXPECT_TRUE(store.load()->paused);

    // Without a file there is nothing to keep.
    TempDir empty;
    StateStore fresh((empty.path() / "state.json").string());
    ASSERT_FALSE(fresh.load());
    fresh.save({}, false);
    EXPECT_TRUE(fresh.load());
}

TEST(StateStore, AnEmptySaveIsStillAState) {
    TempDir dir;
    StateStore store((dir.path() / "state.json").string());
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
    const auto notAFolder = dir.write("plain-file", "");
    StateStore(notAFolder + "/state.json").save({sample("claude-code:a", 1)}, false);
    EXPECT_EQ(testing::readFile(notAFolder), "");

    // A state that cannot be encoded (a time that is not a number) keeps the file as it was.
    const auto path = (dir.path() / "state.json").string();
    StateStore store(path);
    store.save({sample("claude-code:a", 1)}, false);
    const auto before = testing::readFile(path);
    Assertion broken = sample("claude-code:b", 2);
    broken.acquiredAt = std::numeric_limits<double>::quiet_NaN();
    store.save({broken}, true);
    EXPECT_EQ(testing::readFile(path), before);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir.path()))
        ++entries;
    EXPECT_EQ(entries, 2u);  // plain-file and state.json, no temporary left behind
}

TEST(StateStore, AWorkerWritesOnlyTheLatestOfTheStatesSavedBeforeItRan) {
    TempDir dir;
    const auto path = (dir.path() / "state.json").string();
    auto work = std::make_shared<HeldBackgroundWork>();
    StateStore store(path, work);
    store.save({sample("claude-code:a", 1)}, false);
    store.save({sample("claude-code:b", 2)}, false);
    store.save({}, true);
    EXPECT_FALSE(fs::exists(path));  // nothing written on the caller's side
    ASSERT_EQ(work->jobs.size(), 1u);
    work->jobs[0]();
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->assertions.empty());
    EXPECT_TRUE(loaded->paused);

    // Once the worker is idle, the next save starts another job.
    store.save({sample("claude-code:c", 3)}, false);
    ASSERT_EQ(work->jobs.size(), 2u);
    work->jobs[1]();
    EXPECT_EQ(store.load()->assertions.at(0).key, "claude-code:c");
}

TEST(StateStore, WhenWrittenAnswersOnceTheLatestSavedStateHasLanded) {
    TempDir dir;
    const auto path = (dir.path() / "state.json").string();
    auto work = std::make_shared<HeldBackgroundWork>();
    StateStore store(path, work);
    std::vector<std::string> answered;
    const auto note = [&](std::string what) {
        return [&answered, what] { answered.push_back(what); };
    };

    // Nothing waiting to be written: at once.
    store.whenWritten(note("idle"));
    EXPECT_EQ(answered, std::vector<std::string>{"idle"});

    // Waiters of a state that a later one replaced are answered by the later write.
    store.save({sample("claude-code:a", 1)}, false);
    store.whenWritten(note("after a"));
    store.save({sample("claude-code:a", 1), sample("claude-code:b", 2)}, false);
    store.whenWritten(note("after b"));
    EXPECT_EQ(answered.size(), 1u);
    work->runAll();
    EXPECT_EQ(answered, (std::vector<std::string>{"idle", "after a", "after b"}));
    EXPECT_EQ(store.load()->assertions.size(), 2u);

    // A waiter that comes while the worker answers the last ones is answered too.
    store.save({}, false);
    bool late = false;
    store.whenWritten([&] { store.whenWritten([&] { late = true; }); });
    work->runAll();
    EXPECT_TRUE(late);

    // A write that fails still answers: the caller is not kept waiting for a disk that is full.
    // The failure is logged once however often it repeats.
    testing::ScopedLogCapture capture;
    const auto notAFolder = dir.write("plain-file", "");
    StateStore broken(notAFolder + "/state.json", work);
    broken.save({sample("claude-code:a", 1)}, false);
    bool failedAnswered = false;
    broken.whenWritten([&] { failedAnswered = true; });
    EXPECT_FALSE(failedAnswered);
    work->runAll();
    EXPECT_TRUE(failedAnswered);
    broken.save({sample("claude-code:b", 2)}, false);
    work->runAll();
    std::size_t failures = 0;
    for (const auto& line : capture.sink().lines())
        if (line.message.rfind("Failed to write the state file at " + notAFolder, 0) == 0)
            ++failures;
    EXPECT_EQ(failures, 1u);
}

TEST(StateStore, FlushWaitsForTheWorkerThreadToWriteTheLastState) {
    TempDir dir;
    const auto path = (dir.path() / "state.json").string();
    StateStore store(path, std::make_shared<ThreadBackgroundWork>());
    std::vector<Assertion> held;
    for (int i = 0; i < 40; ++i) {
        held.push_back(sample("claude-code:" + std::to_string(i), i));
        store.save(held, i % 2 == 0);
    }
    store.flush();
    const auto loaded = store.load();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->assertions, held);
    EXPECT_FALSE(loaded->paused);
}

}  // namespace
}  // namespace velantrix

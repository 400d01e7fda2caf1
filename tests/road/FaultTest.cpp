// Faults of the real programs: the daemon killed with SIGKILL in the middle of a burst, the
// helper killed while the daemon blocks, a support folder that is full, and a flood of silent
// clients on the command socket.
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "platform/LocalSocket.hpp"
#include "platform/OpenFileLimit.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "tests/road/InProcessHelper.hpp"
#include "tests/road/RoadPrograms.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;

std::size_t residentKiB(std::int32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stoul(line.substr(6));
    return 0;
}

// What the clients of a burst saw: the acquires answered, the releases asked for and those
// answered.
struct BurstRecord {
    std::mutex mutex;
    std::set<std::string> acquired;
    std::set<std::string> releaseAsked;
    std::set<std::string> released;
};

class FaultTest : public ::testing::Test, protected RoadPrograms {};

TEST_F(FaultTest, AKilledDaemonKeepsEveryAnsweredAcquireAndItsBlockIsLiftedThenRetaken) {
    InProcessHelper helper(helperSocket, {.deadMan = 0.3});
    std::mt19937 random(20261212);
    auto daemon = startDaemon();
    std::set<std::string> mustHold;
    std::set<std::string> mustNotHold;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        BurstRecord record;
        std::atomic<bool> stop{false};
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c)
            clients.emplace_back([&, c] {
                // Acquire a key, and release every other one right after; from the ninth on,
                // every one, so that four rounds of held keys stay well below the daemon's limit
                // of assertions however fast it answers.
                for (int i = 0; !stop; ++i) {
                    const std::string key = "road:" + std::to_string(round) + "-" +
                                            std::to_string(c) + "-" + std::to_string(i);
                    try {
                        if (!request(acquireRequest(key)).ok)
                            return;
                        std::lock_guard lock(record.mutex);
                        record.acquired.insert(key);
                    } catch (const std::exception&) {
                        return;
                    }
                    if (i % 2 == 1 && i < 8)
                        continue;
                    {
                        std::lock_guard lock(record.mutex);
                        record.releaseAsked.insert(key);
                    }
                    try {
                        if (!request(releaseRequest(key)).ok)
                            return;
                        std::lock_guard lock(record.mutex);
                        record.released.insert(key);
                    } catch (const std::exception&) {
                        return;
                    }
                }
            });
        // The kill comes at a seeded moment once the burst is under way.
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(record.mutex);
            return !record.acquired.empty();
        }));
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 250)(random)));
        daemon->kill();
        daemon->wait();
        stop = true;
        for (auto& client : clients)
            client.join();

        for (const auto& key : record.acquired)
            if (!record.releaseAsked.contains(key))
                mustHold.insert(key);
        mustNotHold.insert(record.released.begin(), record.released.end());
        const auto stored = stateFileKeys(stateFile);
        ASSERT_TRUE(stored.has_value()) << "state.json does not decode after the kill";
        for (const auto& key : mustHold)
            EXPECT_TRUE(stored->contains(key)) << key << " was answered but not stored";
        for (const auto& key : mustNotHold)
            EXPECT_FALSE(stored->contains(key)) << key << " was released but is still stored";

        // The helper lifts the block of the daemon that went away, after its delay.
        EXPECT_TRUE(eventually([&] { return locks(ownPid()).empty(); }));

        daemon = startDaemon();
        const std::set<std::string> held = heldKeys();
        for (const auto& key : mustHold)
            EXPECT_TRUE(held.contains(key)) << key << " was not restored";
        for (const auto& key : mustNotHold)
            EXPECT_FALSE(held.contains(key)) << key << " came back after its release";
        EXPECT_TRUE(eventually([&] { return locks(ownPid()) == bothLocks; }));
    }
}

TEST_F(FaultTest, AHelperKilledWhileTheDaemonBlocksHasTheBlockReappliedWhenItComesBack) {
    auto helper = startHelper();
    auto daemon = startDaemon();
    ASSERT_EQ(hookAcquire("h1").exitStatus, 0);
    ASSERT_TRUE(eventually([&] { return locks(helper->pid()) == bothLocks; }));

    helper->kill();
    helper->wait();
    EXPECT_TRUE(locks(helper->pid()).empty());
    helper = startHelper();
    // The daemon's client tries again after 1 s, 2 s, 4 s...
    EXPECT_TRUE(eventually([&] { return locks(helper->pid()) == bothLocks; }));

    const ProgramResult released = velantrix({"release", "h1", "--tool", "claude-code"});
    EXPECT_EQ(released.err, "");
    EXPECT_TRUE(eventually([&] { return locks(helper->pid()).empty(); }));
}

// The support folder on a small file system of its own, filled up while the daemon runs.
class FullSupportFolderTest : public FaultTest {
  protected:
    void SetUp() override {
        fs::create_directories(supportFolder);
        fs::permissions(supportFolder, fs::perms::owner_all);
        if (::mount("tmpfs", supportFolder.c_str(), "tmpfs", 0, "size=512k,mode=0700") != 0)
            GTEST_SKIP() << "cannot mount a small tmpfs here: " << std::strerror(errno);
        mounted_ = true;
    }
    void TearDown() override {
        if (mounted_)
            ::umount2(supportFolder.c_str(), MNT_DETACH);
    }

    // Writes a filler file until the file system refuses more.
    void fill() {
        std::ofstream filler(supportFolder + "/filler", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size()) && filler.flush()) {
        }
    }
    void makeRoom() { fs::remove(supportFolder + "/filler"); }

  private:
    bool mounted_ = false;
};

TEST_F(FullSupportFolderTest,
       AcquiresAreAnsweredTheBlockFollowsAndTheStateIsWrittenOnceThereIsRoom) {
    auto helper = startHelper();
    auto daemon = startDaemon();
    ASSERT_EQ(request(acquireRequest("road:before")).ok, true);
    ASSERT_TRUE(eventually(
        [&] { return stateFileKeys(stateFile) == std::set<std::string>{"road:before"}; }));

    fill();
    for (const auto& session : {"f1", "f2"}) {
        const ProgramResult acquired = hookAcquire(session);
        EXPECT_EQ(acquired.exitStatus, 0);
        EXPECT_EQ(acquired.err, "") << "the acquire was not answered";
    }
    EXPECT_EQ(heldKeys(),
              (std::set<std::string>{"road:before", "claude-code:f1", "claude-code:f2"}));
    EXPECT_TRUE(eventually([&] { return locks(helper->pid()) == bothLocks; }));
    // The last good state stays readable while nothing can be written.
    EXPECT_EQ(stateFileKeys(stateFile), std::set<std::string>{"road:before"});

    for (const auto& key : {"road:before", "claude-code:f1", "claude-code:f2"})
        EXPECT_TRUE(request(releaseRequest(key)).ok) << key;
    EXPECT_TRUE(eventually([&] { return locks(helper->pid()).empty(); }));
    EXPECT_TRUE(request(acquireRequest("road:full")).ok);
    EXPECT_TRUE(eventually([&] { return locks(helper->pid()) == bothLocks; }));

    makeRoom();
    EXPECT_TRUE(request(acquireRequest("road:room")).ok);
    EXPECT_TRUE(eventually([&] {
        return stateFileKeys(stateFile) == std::set<std::string>{"road:full", "road:room"};
    }));
    daemon.reset();
}

TEST_F(FaultTest, AThousandSilentClientsLeaveARealAcquireAnsweredAndTheDaemonBounded) {
    raiseOpenFileLimit();
    if (openFileLimit() < 1100)
        GTEST_SKIP() << "this process may open only " << openFileLimit() << " descriptors";
    auto helper = startHelper();
    auto daemon = startDaemon();
    ASSERT_EQ(hookAcquire("warm").exitStatus, 0);
    const std::size_t threadsBefore = threadCount(daemon->pid());
    const std::size_t residentBefore = residentKiB(daemon->pid());

    std::vector<std::unique_ptr<LocalStreamSocket>> silent;
    for (int i = 0; i < 1000; ++i) {
        auto socket = std::make_unique<LocalStreamSocket>();
        ASSERT_EQ(socket->open().value, 0);
        socket->setTimeouts(0.5, 0.5);
        ASSERT_EQ(socket->connect(cliSocket).value, 0) << "connection " << i;
        silent.push_back(std::move(socket));
    }

    // Answered, or the tool would have said so on standard error after its 2 s.
    const ProgramResult acquired = hookAcquire("among-the-silent");
    EXPECT_EQ(acquired.exitStatus, 0);
    EXPECT_EQ(acquired.err, "");
    EXPECT_TRUE(heldKeys().contains("claude-code:among-the-silent"));
    EXPECT_LE(threadCount(daemon->pid()), threadsBefore + 2);
    EXPECT_LE(residentKiB(daemon->pid()), residentBefore + 16 * 1024);

    silent.clear();
    const ProgramResult released =
        velantrix({"release", "among-the-silent", "--tool", "claude-code"});
    EXPECT_EQ(released.err, "");
}

}  // namespace
}  // namespace velantrix::testing

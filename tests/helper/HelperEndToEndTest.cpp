// The real helper against the tests' fake logind on the private system bus, with real client
// processes: copies of the probe program under the daemon's name (or another one).
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "VelantrixHelper/HelperProgram.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/linux/ProcCodeIdentitySource.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ConversingProgram.hpp"
#include "platform/testing/FakeJournal.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/OtherUserDescriptors.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

const std::string kBinaryDir = VELANTRIX_BINARY_DIR;

const std::set<std::string> kBothLocks{"handle-lid-switch/block", "sleep:idle/block"};
constexpr std::uint32_t kNobody = 65534;

// The helper's code on a thread of this process, started with the options given; all of it ends
// with this.
class HelperInThisProcess {
  public:
    explicit HelperInThisProcess(const HelperProgram::Options& options)
        : program_(std::make_unique<HelperProgram>(io_, options)) {
        program_->start();
        loop_ = std::thread([this] { io_.run(); });
    }
    ~HelperInThisProcess() {
        work_.reset();
        io_.stop();
        loop_.join();
        program_.reset();
    }
    HelperInThisProcess(const HelperInThisProcess&) = delete;
    HelperInThisProcess& operator=(const HelperInThisProcess&) = delete;

    HelperProgram& program() { return *program_; }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::unique_ptr<HelperProgram> program_;
    std::thread loop_;
};

class HelperEndToEndTest : public ::testing::Test {
  protected:
    TempDir dir;
    std::string socket = dir.str() + "/helper.sock";

    void SetUp() override { FakeLogin1::instance(); }

    // A copy of the probe under the given name, in a folder only its owner can write to.
    std::string client(const std::string& name) {
        const fs::path folder = dir.path() / "bin";
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms(0755));
        const fs::path path = folder / name;
        copyExecutable(kBinaryDir + "/tests/velantrix_ipc_probe", path.string());
        return path.string();
    }
    std::unique_ptr<ConversingProgram> startHelper(const std::string& busAddress = "") {
        EnvironmentChanges env{{"VELANTRIX_HELPER_SOCKET", socket}};
        if (!busAddress.empty())
            env["DBUS_SYSTEM_BUS_ADDRESS"] = busAddress;
        const std::string program = kBinaryDir + "/VelantrixHelper";
        auto helper =
            std::make_unique<ConversingProgram>(program, std::vector<std::string>{program}, env);
        EXPECT_TRUE(eventually([&] { return fs::exists(socket); }));
        return helper;
    }
    std::unique_ptr<ConversingProgram> connect(const std::string& name, const std::string& selector,
                                               const std::string& args) {
        const std::string program = client(name);
        return std::make_unique<ConversingProgram>(
            program, std::vector<std::string>{program, "call", socket, selector, args});
    }
    // Runs the words as another user (through setpriv); the tests must run as root.
    static std::unique_ptr<ConversingProgram> runAs(std::uint32_t uid,
                                                    std::vector<std::string> words) {
        const std::string id = std::to_string(uid);
        std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                      "--clear-groups", "--"};
        args.insert(args.end(), words.begin(), words.end());
        return std::make_unique<ConversingProgram>(
            args[0], args, EnvironmentChanges{{"ASAN_OPTIONS", "detect_leaks=0"}});
    }
};

TEST_F(HelperEndToEndTest, DaemonBlocksAndUnblocksAndBothInhibitorsFollow) {
    auto helper = startHelper();
    auto daemon = connect("VelantrixDaemon", "setSleepBlocked:reply:", "[true]");
    EXPECT_EQ(daemon->readLine(), "reply [true,null]");
    EXPECT_EQ(daemon->readLine(), "done");
    EXPECT_EQ(FakeLogin1::instance().openLocks(helper->pid()), kBothLocks);

    daemon->writeLine("setSleepBlocked:reply: [false]");
    EXPECT_EQ(daemon->readLine(), "reply [false,null]");
    EXPECT_TRUE(
        eventually([&] { return FakeLogin1::instance().openLocks(helper->pid()).empty(); }));
    EXPECT_EQ(FakeLogin1::instance().inhibitors(helper->pid()).size(), 2u);

    daemon->writeLine("versionWithReply: []");
    EXPECT_EQ(daemon->readLine(), "reply [\"1.11.0\"]");
}

TEST_F(HelperEndToEndTest, ProgramUnderAnotherNameIsRefusedAndTakesNothing) {
    auto helper = startHelper();
    auto stranger = connect("NotVelantrix", "setSleepBlocked:reply:", "[true]");
    // The failed call and the invalidation come from different threads, in either order.
    const std::set<std::string> lines{stranger->readLine(), stranger->readLine(),
                                      stranger->readLine()};
    EXPECT_EQ(lines, (std::set<std::string>{"invalidated", "done",
                                            "error Velantrix.IPC 2 connection invalid"}));
    EXPECT_TRUE(FakeLogin1::instance().inhibitors(helper->pid()).empty());

    auto daemon = connect("VelantrixDaemon", "versionWithReply:", "[]");
    EXPECT_EQ(daemon->readLine(), "reply [\"1.11.0\"]");
}

TEST_F(HelperEndToEndTest, HostileFramesFromAnAdmittedPeerCloseOnlyThatPeer) {
    auto helper = startHelper();
    auto daemon = connect("VelantrixDaemon", "setSleepBlocked:reply:", "[true]");
    ASSERT_EQ(daemon->readLine(), "reply [true,null]");
    ASSERT_EQ(daemon->readLine(), "done");
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    const std::vector<std::string> bodies = {
        R"({"kind":"reply"})",
        R"({"kind":"call","sel":"versionWithReply:","args":[]})",
        R"({"kind":"call","id":1,"sel":"setSleepBlocked:reply:","args":)" + deep + "}",
        // Over the helper's frame limit by one byte.
        R"({"kind":"call","id":1,"sel":"versionWithReply:","args":[")" +
            std::string(64 * 1024 - 59, 'x') + R"("]})",
    };
    const std::string hostile = (dir.path() / "bin" / "VelantrixDaemon").string();
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        SCOPED_TRACE(i);
        const std::string file = dir.write("frame" + std::to_string(i), bodies[i]);
        ConversingProgram peer(hostile, {hostile, "frame", socket, file});
        EXPECT_EQ(peer.readLine(), "closed");
    }
    // Still serving, still blocked for the real daemon.
    daemon->writeLine("versionWithReply: []");
    EXPECT_EQ(daemon->readLine(), "reply [\"1.11.0\"]");
    EXPECT_EQ(FakeLogin1::instance().openLocks(helper->pid()), kBothLocks);
}

// An admitted peer that sends calls by the hundred thousand and never reads a reply is cut off
// once its replies fill the helper's queue for it; the real daemon is answered meanwhile.
TEST_F(HelperEndToEndTest, APeerFloodingCallsWithoutReadingIsCutOffWhileTheDaemonIsServed) {
    auto helper = startHelper();
    auto daemon = connect("VelantrixDaemon", "setSleepBlocked:reply:", "[true]");
    ASSERT_EQ(daemon->readLine(), "reply [true,null]");
    ASSERT_EQ(daemon->readLine(), "done");
    const std::string flooder = (dir.path() / "bin" / "VelantrixDaemon").string();
    ConversingProgram flood(flooder, {flooder, "flood", socket, "300000"});
    ASSERT_EQ(flood.readLine(), "flooding");
    daemon->writeLine("versionWithReply: []");
    EXPECT_EQ(daemon->readLine(), "reply [\"1.11.0\"]");
    const std::string end = flood.readLine();
    EXPECT_EQ(end.rfind("closed after ", 0), 0u) << end;
    flood.closeInput();
    daemon->writeLine("versionWithReply: []");
    EXPECT_EQ(daemon->readLine(), "reply [\"1.11.0\"]");
    EXPECT_EQ(FakeLogin1::instance().openLocks(helper->pid()), kBothLocks);
}

TEST_F(HelperEndToEndTest, SigtermWhileBlockedLiftsBothInhibitorsAndExitsZero) {
    auto helper = startHelper();
    auto daemon = connect("VelantrixDaemon", "setSleepBlocked:reply:", "[true]");
    ASSERT_EQ(daemon->readLine(), "reply [true,null]");
    ASSERT_EQ(FakeLogin1::instance().openLocks(helper->pid()), kBothLocks);
    const std::int32_t pid = helper->pid();

    helper->terminate();
    const auto exit = helper->wait();
    EXPECT_EQ(exit.signal, 0);
    EXPECT_EQ(exit.exitStatus, 0);
    EXPECT_TRUE(eventually([&] { return FakeLogin1::instance().openLocks(pid).empty(); }));
}

TEST_F(HelperEndToEndTest, ReplacedExecutableAnswersThenExitsOnceNothingIsBlocked) {
    // A copy of the helper that an update then replaces on disk.
    const fs::path folder = dir.path() / "bin";
    fs::create_directories(folder);
    fs::permissions(folder, fs::perms(0755));
    const std::string installed = (folder / "VelantrixHelper").string();
    copyExecutable(kBinaryDir + "/VelantrixHelper", installed);
    ConversingProgram helper(installed, {installed}, {{"VELANTRIX_HELPER_SOCKET", socket}});
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
    {
        // The socket is there before the helper has looked at its own executable; an answer
        // shows it has.
        auto ready = connect("VelantrixDaemon", "versionWithReply:", "[]");
        ASSERT_EQ(ready->readLine(), "reply [\"1.11.0\"]");
        ready->closeInput();
        ASSERT_EQ(ready->wait().exitStatus, 0);
    }
    copyExecutable(kBinaryDir + "/VelantrixHelper", installed + ".new");
    fs::rename(installed + ".new", installed);

    auto daemon = connect("VelantrixDaemon", "setSleepBlocked:reply:", "[true]");
    EXPECT_EQ(daemon->readLine(), "reply [true,null]");
    EXPECT_EQ(daemon->readLine(), "done");
    // Blocked: the version is answered and the helper stays.
    daemon->writeLine("versionWithReply: []");
    EXPECT_EQ(daemon->readLine(), "reply [\"1.11.0\"]");
    daemon->writeLine("setSleepBlocked:reply: [false]");
    // The answer arrives before the helper leaves, with status 0.
    EXPECT_EQ(daemon->readLine(), "reply [false,null]");
    const std::int32_t pid = helper.pid();
    const auto exit = helper.wait();
    EXPECT_EQ(exit.signal, 0);
    EXPECT_EQ(exit.exitStatus, 0);
    EXPECT_EQ(FakeLogin1::instance().inhibitors(pid).size(), 2u);
    EXPECT_TRUE(eventually([&] { return FakeLogin1::instance().openLocks(pid).empty(); }));
}

TEST_F(HelperEndToEndTest, WithoutAnyBusTheHelperStartsAnswersAndRefusesToBlockClearly) {
    auto helper = startHelper("unix:path=" + dir.str() + "/no-bus-here");
    auto daemon = connect("VelantrixDaemon", "versionWithReply:", "[]");
    EXPECT_EQ(daemon->readLine(), "reply [\"1.11.0\"]");
    EXPECT_EQ(daemon->readLine(), "done");
    daemon->writeLine("setSleepBlocked:reply: [true]");
    const std::string reply = daemon->readLine();
    auto parsed = json::tryParse(reply.substr(reply.find(' ') + 1));
    ASSERT_TRUE(parsed) << reply;
    ASSERT_TRUE(parsed->is_array() && parsed->size() == 2) << reply;
    EXPECT_EQ((*parsed)[0], false);
    ASSERT_TRUE((*parsed)[1].is_object()) << reply;
    EXPECT_FALSE((*parsed)[1]["description"].get<std::string>().empty());
    // Still serving after the failure.
    daemon->writeLine("versionWithReply: []");
    EXPECT_EQ(daemon->readLine(), "reply [\"1.11.0\"]");
}

// Trusts every caller: these tests are about what the helper does with requests.
class TrustingIdentities final : public CodeIdentitySource {
  public:
    CodeIdentity identityOf(const PeerProcess&) const override { return {"VelantrixDaemon", {}}; }
    CodeIdentity ownIdentity() const override { return {"VelantrixHelper", {}}; }
};

// A daemon starts (unblock) while an acquire comes (block), or a release follows an acquire at
// once: requests of one connection may follow each other closer than the helper applies them.
// The helper's workers must not reorder them: whatever the bursts, each is answered in the order
// sent, and the locks at logind end as the last request of the burst said.
TEST_F(HelperEndToEndTest, BurstsOfRequestsOnOneConnectionEndAsTheLastOneSaid) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    HelperProgram::Options options;
    options.makeBlocker = [] { return SleepBlocker::makeLogind(); };
    options.identities = std::make_shared<TrustingIdentities>();
    options.endpoint = {socket, 0600};
    options.exit = [](int) { ADD_FAILURE() << "the helper wanted to exit"; };
    auto program = std::make_unique<HelperProgram>(io, options);
    program->start();
    std::thread loop([&] { io.run(); });

    asio::io_context clientIo;
    auto clientWork = asio::make_work_guard(clientIo);
    std::thread clientLoop([&] { clientIo.run(); });
    auto client = IpcConnection::connect(clientIo, socket);
    client->resume();

    std::mt19937 random(20240611);
    for (int burst = 0; burst < 40; ++burst) {
        SCOPED_TRACE("burst " + std::to_string(burst));
        const int count = 1 + static_cast<int>(random() % 7);
        bool wish = random() % 2 == 0;
        std::mutex mutex;
        std::condition_variable answered;
        std::vector<int> order;
        std::vector<Json> replies;
        for (int i = 0; i < count; ++i, wish = !wish)
            client->call(
                "setSleepBlocked:reply:", Json::array({wish}),
                [&, i](Json reply) {
                    std::lock_guard lock(mutex);
                    order.push_back(i);
                    replies.push_back(std::move(reply));
                    answered.notify_all();
                },
                [&, i](const DomainError& e) {
                    ADD_FAILURE() << e.description();
                    std::lock_guard lock(mutex);
                    order.push_back(i);
                    answered.notify_all();
                });
        const bool last = !wish;
        std::unique_lock lock(mutex);
        ASSERT_TRUE(
            answered.wait_for(lock, 20s, [&] { return order.size() == std::size_t(count); }));
        std::vector<int> sent(static_cast<std::size_t>(count));
        std::iota(sent.begin(), sent.end(), 0);
        EXPECT_EQ(order, sent);
        EXPECT_EQ(replies.back(), Json::array({last, nullptr}));
        lock.unlock();
        // A lock handed back reaches logind a moment later; one wrong at the end stays wrong.
        EXPECT_TRUE(eventually(
            [&] {
                return FakeLogin1::instance().openLocks(ownPid()) ==
                       (last ? kBothLocks : std::set<std::string>{});
            },
            5s));
    }

    client->invalidate();
    clientWork.reset();
    clientLoop.join();
    program->blocker()->set(false);
    work.reset();
    io.stop();
    loop.join();
}

// The attacks of a local user without privileges on a helper installed as root: a root-owned
// copy of the helper and of the clients in root-owned folders nobody else may write to, and the
// attacker running as "nobody" (through setpriv).
class RootInstalledHelperTest : public ::testing::Test {
  protected:
    static constexpr std::uint32_t kNobody = 65534;
    TempDir dir;
    std::string socket;
    std::string daemon;
    std::unique_ptr<ConversingProgram> helper;

    void SetUp() override {
        FakeLogin1::instance();
        if (realUserId() != 0)
            GTEST_SKIP() << "a root install needs the tests to run as root";
        if (!fs::exists("/usr/bin/setpriv"))
            GTEST_SKIP() << "setpriv is not installed: no way to run a client as another user";
        fs::permissions(dir.path(), fs::perms(0755));
        socket = folder("run") + "/helper.sock";
        const std::string installed = folder("sbin") + "/VelantrixHelper";
        copyExecutable(kBinaryDir + "/VelantrixHelper", installed);
        daemon = install("VelantrixDaemon");
        helper = std::make_unique<ConversingProgram>(
            installed, std::vector<std::string>{installed},
            EnvironmentChanges{{"VELANTRIX_HELPER_SOCKET", socket}});
        ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));
    }
    std::string folder(const std::string& name, std::uint32_t owner = 0) {
        const fs::path path = dir.path() / name;
        fs::create_directories(path);
        fs::permissions(path, fs::perms(0755));
        EXPECT_EQ(::chown(path.c_str(), owner, owner), 0);
        return path.string();
    }
    std::string install(const std::string& name) {
        const std::string path = folder("bin") + "/" + name;
        copyExecutable(kBinaryDir + "/tests/velantrix_ipc_probe", path);
        return path;
    }
    // Runs the words as nobody, with the environment changed as given.
    std::unique_ptr<ConversingProgram> asNobody(std::vector<std::string> words,
                                                EnvironmentChanges env = {}) {
        std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                      "--clear-groups", "--"};
        args.insert(args.end(), words.begin(), words.end());
        // The sanitizer runtime must not mind a library loaded ahead of it, nor look for leaks
        // in a process it cannot trace.
        env["ASAN_OPTIONS"] = "verify_asan_link_order=0:detect_leaks=0";
        return std::make_unique<ConversingProgram>(args[0], args, env);
    }
    // What a client's version request came to: the reply, or "refused".
    static std::string versionAnswer(ConversingProgram& client) {
        const std::string first = client.readLine();
        if (first.rfind("reply ", 0) == 0)
            return first;
        return first.empty() ? "no answer" : "refused";
    }
};

TEST_F(RootInstalledHelperTest, TheUnmodifiedDaemonRunByAnyUserIsServed) {
    auto client = asNobody({daemon, "call", socket, "versionWithReply:", "[]"});
    EXPECT_EQ(versionAnswer(*client), "reply [\"1.11.0\"]");
}

// Two users' daemons on one machine: one starting up, or releasing its last assertion, does not
// lift the other's block, and each is told what the machine holds. The block goes once neither
// wants it.
TEST_F(RootInstalledHelperTest, OneUsersDaemonDoesNotLiftAnotherUsersBlock) {
    auto own = std::make_unique<ConversingProgram>(
        daemon,
        std::vector<std::string>{daemon, "call", socket, "setSleepBlocked:reply:", "[true]"});
    ASSERT_EQ(own->readLine(), "reply [true,null]");
    ASSERT_EQ(own->readLine(), "done");
    auto other = asNobody({daemon, "call", socket, "setSleepBlocked:reply:", "[false]"});
    EXPECT_EQ(other->readLine(), "reply [true,null]");
    ASSERT_EQ(other->readLine(), "done");
    EXPECT_EQ(FakeLogin1::instance().openLocks(helper->pid()), kBothLocks);

    other->writeLine("setSleepBlocked:reply: [true]");
    EXPECT_EQ(other->readLine(), "reply [true,null]");
    own->writeLine("setSleepBlocked:reply: [false]");
    EXPECT_EQ(own->readLine(), "reply [true,null]");
    EXPECT_EQ(FakeLogin1::instance().openLocks(helper->pid()), kBothLocks);

    other->writeLine("setSleepBlocked:reply: [false]");
    EXPECT_EQ(other->readLine(), "reply [false,null]");
    EXPECT_TRUE(
        eventually([&] { return FakeLogin1::instance().openLocks(helper->pid()).empty(); }));
}

TEST_F(RootInstalledHelperTest, TheDaemonWithALibraryOfTheUsersOwnPreloadedIsRefused) {
    const std::string lib = folder("home", kNobody) + "/libmine.so";
    // Any shared library stands in for the user's own code.
    fs::copy_file(mappedSharedLibrary(), lib);
    ASSERT_EQ(::chown(lib.c_str(), kNobody, kNobody), 0);
    auto client =
        asNobody({daemon, "call", socket, "versionWithReply:", "[]"}, {{"LD_PRELOAD", lib}});
    EXPECT_EQ(versionAnswer(*client), "refused");
    EXPECT_TRUE(FakeLogin1::instance().openLocks(helper->pid()).empty());
}

TEST_F(RootInstalledHelperTest, ConnectingThenExecingTheDaemonWhileAChildKeepsTheSocketIsRefused) {
    const std::string attacker = install("Attacker");
    for (int attempt = 0; attempt < 10; ++attempt) {
        SCOPED_TRACE(attempt);
        auto attack = asNobody({attacker, "forkexec", socket, daemon, "wait"});
        EXPECT_EQ(attack->readLine().rfind("holder ", 0), 0u);
        EXPECT_EQ(attack->readLine(), "refused");
        attack->closeInput();
        attack->wait();
    }
    auto real = asNobody({daemon, "call", socket, "versionWithReply:", "[]"});
    EXPECT_EQ(versionAnswer(*real), "reply [\"1.11.0\"]");
}

TEST_F(RootInstalledHelperTest, AnyRootProgramMountedAsTheDaemonInsideAUserNamespaceIsRefused) {
    {
        auto probe = asNobody({"/usr/bin/unshare", "-Urm", "/bin/true"});
        if (probe->wait().exitStatus != 0)
            GTEST_SKIP() << "unprivileged user namespaces are not allowed here (unshare -Urm)";
    }
    // A root-owned program that is not a Velantrix one, in the user's own folder under the
    // daemon's name.
    const std::string other = install("NotVelantrix");
    const std::string spot = folder("home", kNobody) + "/VelantrixDaemon";
    { std::ofstream(spot).put('\n'); }
    ASSERT_EQ(::chown(spot.c_str(), kNobody, kNobody), 0);
    auto client = asNobody({"/usr/bin/unshare", "-Urm", "/bin/sh", "-c",
                            "mount --bind \"$1\" \"$0\" && exec \"$0\" call \"$2\" "
                            "versionWithReply: []",
                            spot, other, socket});
    EXPECT_EQ(versionAnswer(*client), "refused");
}

// A service manager's sandbox (systemd's ProtectSystem= with NoNewPrivileges=) shows the helper
// its own file system mounted nosuid. The helper judges its install on the system's mounts all
// the same, so owners still count: a user's own copy of the daemon is refused, the installed one
// is served.
TEST_F(RootInstalledHelperTest, AHelperSeeingItsInstallNosuidStillGoesByOwners) {
    // A helper with mounts of its own tells the system's clients by pid 1's mount namespace.
    std::error_code unreadable;
    (void)fs::read_symlink("/proc/1/ns/mnt", unreadable);
    if (unreadable)
        GTEST_SKIP() << "pid 1's mount namespace cannot be read here";
    const std::string sbin = folder("sandboxed");
    const std::string installed = sbin + "/VelantrixHelper";
    copyExecutable(kBinaryDir + "/VelantrixHelper", installed);
    const std::string sandboxSocket = folder("run2") + "/helper.sock";
    ConversingProgram sandboxed(
        "/usr/bin/unshare",
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
         "mount --bind \"$0\" \"$0\" && mount -o remount,bind,nosuid \"$0\" && exec \"$1\"", sbin,
         installed},
        EnvironmentChanges{{"VELANTRIX_HELPER_SOCKET", sandboxSocket}});
    if (!eventually([&] { return fs::exists(sandboxSocket); }, 5s))
        GTEST_SKIP() << "no mount namespace of its own for the helper here (unshare -m)";
    std::ifstream mounts("/proc/" + std::to_string(sandboxed.pid()) + "/mountinfo");
    const std::string table((std::istreambuf_iterator<char>(mounts)),
                            std::istreambuf_iterator<char>());
    ASSERT_NE(table.find(" " + sbin + " rw,nosuid"), std::string::npos) << table;

    const std::string own = folder("home", kNobody) + "/VelantrixDaemon";
    copyExecutable(kBinaryDir + "/tests/velantrix_ipc_probe", own);
    ASSERT_EQ(::chown(own.c_str(), kNobody, kNobody), 0);
    auto copy = asNobody({own, "call", sandboxSocket, "setSleepBlocked:reply:", "[true]"});
    EXPECT_EQ(versionAnswer(*copy), "refused");
    EXPECT_TRUE(FakeLogin1::instance().openLocks(sandboxed.pid()).empty());
    auto real = asNobody({daemon, "call", sandboxSocket, "versionWithReply:", "[]"});
    EXPECT_EQ(versionAnswer(*real), "reply [\"1.11.0\"]");
}

// The helper runs in this process so the dead-man delay can be short and logind's answers can
// be chosen: a block that succeeded, and one whose lid lock was refused after the idle lock was
// taken. Either way nothing stays held once the client is gone.
TEST_F(HelperEndToEndTest, ClientKilledWhileHoldingAnyLockIsClearedAfterTheDelay) {
    for (const bool lidRefused : {false, true}) {
        SCOPED_TRACE(lidRefused ? "lid lock refused" : "blocked");
        fs::remove(socket);
        if (lidRefused)
            FakeLogin1::instance().failInhibit(ownPid(), "handle-lid-switch",
                                               "org.freedesktop.DBus.Error.AccessDenied", "no");
        asio::io_context io;
        auto work = asio::make_work_guard(io);
        std::atomic<int> exits{0};
        HelperProgram::Options options;
        options.makeBlocker = [] { return SleepBlocker::makeLogind(); };
        options.identities = std::make_shared<ProcCodeIdentitySource>();
        options.endpoint = {socket, 0600};
        options.deadManDelaySeconds = 0.2;
        options.exit = [&](int) { ++exits; };
        auto program = std::make_unique<HelperProgram>(io, options);
        program->start();
        std::thread loop([&] { io.run(); });

        auto daemon = connect("VelantrixDaemon", "setSleepBlocked:reply:", "[true]");
        const std::string reply = daemon->readLine();
        if (lidRefused) {
            EXPECT_EQ(reply.rfind("reply [false,{", 0), 0u) << reply;
            EXPECT_EQ(FakeLogin1::instance().openLocks(ownPid()),
                      std::set<std::string>{"sleep:idle/block"});
        } else {
            EXPECT_EQ(reply, "reply [true,null]");
            EXPECT_EQ(FakeLogin1::instance().openLocks(ownPid()), kBothLocks);
        }
        daemon->kill();
        daemon->wait();

        EXPECT_TRUE(eventually([&] { return !program->blocker()->holdsAnything(); }));
        EXPECT_TRUE(eventually([&] { return FakeLogin1::instance().openLocks(ownPid()).empty(); }));
        EXPECT_EQ(program->delegate()->connectionState().connections, 0);
        EXPECT_EQ(exits, 0);

        FakeLogin1::instance().failInhibit(ownPid(), "handle-lid-switch", "");
        work.reset();
        io.stop();
        loop.join();
        program.reset();
    }
}

// One user floods the helper's log as fast as it can: connecting and closing, handing its block
// over again and again, and being refused under a name the helper does not serve. The helper's
// lines reach the journal (a stand-in for its socket) within that user's budgets and a count of
// the rest, and another user's change of the block still arrives.
TEST_F(HelperEndToEndTest, OneUsersFloodStaysWithinItsBudgetAndAnotherUsersChangeArrives) {
    if (realUserId() != 0)
        GTEST_SKIP() << "the flood comes from another user, which needs the tests to run as root";
    if (!fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "setpriv is not installed: no way to run a client as another user";
    fs::permissions(dir.path(), fs::perms(0755));
    const std::string daemon = client("VelantrixDaemon");
    const std::string stranger = client("NotVelantrix");
    FakeJournal journal(dir.str() + "/log");
    journal.start();
    // The helper in this process, its log sent to the stand-in until the test ends.
    struct SinkBack {
        std::shared_ptr<LogSink> previous;
        ~SinkBack() { Logger::setSink(previous); }
    } sinkBack{Logger::setSink(std::make_shared<SyslogSink>(journal.path(), LogLevel::info))};
    HelperProgram::Options options;
    options.makeBlocker = [] { return SleepBlocker::makeLogind(); };
    options.identities = std::make_shared<ProcCodeIdentitySource>();
    options.endpoint = {socket, 0666};
    const PeerLineLimit::Budget budget{3, 20, 20};
    options.peerLines = budget;
    // The flood here is of log lines: its 400 caller checks may use the time they take (each
    // user's share of it has tests of its own).
    options.checkShareOfOneCpu = 1;
    options.exit = [](int) {};
    HelperInThisProcess running(options);
    auto asNobody = [](std::vector<std::string> words) { return runAs(kNobody, words); };

    const auto floodStart = std::chrono::steady_clock::now();
    auto reconnecting = asNobody({daemon, "reconnect", socket, "200"});
    auto refused = asNobody({stranger, "reconnect", socket, "200"});
    std::vector<std::string> handOvers{daemon, "call", socket};
    for (int i = 0; i < 100; ++i) {
        handOvers.push_back("handOverSleepBlockWithReply:");
        handOvers.push_back("[]");
    }
    handOvers.push_back("setSleepBlocked:reply:");
    handOvers.push_back("[false]");
    auto handingOver = asNobody(handOvers);
    // A connection past the user's limit of connections at once is closed at accept: most of
    // them are answered.
    EXPECT_EQ(reconnecting->readLine().rfind("answered ", 0), 0u);
    EXPECT_EQ(refused->readLine(), "answered 0");
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(handingOver->readLine(), "reply [true,null]") << i;
    EXPECT_EQ(handingOver->readLine(), "reply [false,null]");
    EXPECT_EQ(handingOver->readLine(), "done");
    const double floodSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    auto linesWith = [&](const std::string& fragment, std::size_t from = 0) {
        const auto lines = journal.lines();
        std::size_t count = 0;
        for (std::size_t i = from; i < lines.size(); ++i)
            count += lines[i].find(fragment) != std::string::npos;
        return count;
    };
    // As the flood's window ends, what was left out is counted (once per window: a machine
    // under load can stretch the flood over more than one).
    const std::string leftOut =
        "lines of uid " + std::to_string(kNobody) + " left out in the last 3 s";
    ASSERT_TRUE(eventually([&] { return linesWith(leftOut) >= 1; })) << journal.lines().size();
    ASSERT_TRUE(eventually([&] { return !running.program().blocker()->isBlocked(); }));

    // Another user's change of the block arrives after all that.
    const std::size_t before = journal.lines().size();
    auto own = std::make_unique<ConversingProgram>(
        daemon,
        std::vector<std::string>{daemon, "call", socket, "setSleepBlocked:reply:", "[true]"});
    ASSERT_EQ(own->readLine(), "reply [true,null]");
    EXPECT_TRUE(eventually([&] {
        return linesWith("sleep block on: logind's sleep:idle and handle-lid-switch locks held",
                         before) == 1;
    })) << "the other user's change did not arrive";

    // Each window of the flood let through one budget of the user's lines and one of the
    // refusals, beside the helper's start, the counts and the other user's change; connecting
    // and closing wrote none.
    const auto lines = journal.lines();
    std::string text;
    for (const auto& line : lines)
        text += line + "\n";
    const std::size_t windows = static_cast<std::size_t>(floodSeconds / budget.windowSeconds) + 1;
    EXPECT_LE(lines.size(), windows * (budget.linesPerUid + budget.refusalsTogether + 2) + 3)
        << text;
    EXPECT_EQ(linesWith("accepted connection"), 0u) << text;
    EXPECT_EQ(linesWith("closed"), 0u) << text;
}

// A user's processes can hold as many descriptors as it likes, and the caller check looks through
// them all for other holders of the connection. Past the most it looks through (lowered here, with
// the user holding fewer), the user's daemon is refused, in one line that says why; other users
// are served all the while, and so is that user once it holds fewer.
TEST_F(HelperEndToEndTest, AUserHoldingMoreDescriptorsThanTheCheckReadsIsRefusedSayingWhy) {
    if (realUserId() != 0)
        GTEST_SKIP() << "the descriptors are another user's, which needs the tests to run as root";
    if (!fs::exists("/usr/bin/setpriv"))
        GTEST_SKIP() << "setpriv is not installed: no way to run a client as another user";
    // A uid of no account that no other test uses.
    constexpr std::uint32_t kHolder = 61236;
    fs::permissions(dir.path(), fs::perms(0755));
    const std::string daemon = client("VelantrixDaemon");
    ScopedLogCapture capture;
    HelperProgram::Options options;
    options.makeBlocker = [] { return SleepBlocker::makeLogind(); };
    options.identities = std::make_shared<ProcCodeIdentitySource>();
    options.endpoint = {socket, 0666};
    options.maxDescriptorsRead = 2000;
    options.exit = [](int) {};
    HelperInThisProcess running(options);
    auto version = [&](std::uint32_t uid) {
        return runAs(uid, {daemon, "call", socket, "versionWithReply:", "[]"})->readLine();
    };

    auto held = std::make_unique<OtherUserDescriptors>(kHolder, 3000);
    EXPECT_NE(version(kHolder).rfind("reply ", 0), 0u) << "served";
    const std::string refusal = ", uid " + std::to_string(kHolder) +
                                "): the other processes that hold its connection could not be "
                                "found: the processes of uid " +
                                std::to_string(kHolder) + " hold ";
    std::vector<std::string> lines;
    for (const auto& line : capture.sink().lines())
        if (line.message.find(std::to_string(kHolder)) != std::string::npos)
            lines.push_back(line.message);
    ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines[0].rfind("rejected connection on " + socket + " (pid ", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(refusal), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" open descriptors, more than the 2000 looked through to find them"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(version(kNobody), "reply [\"1.11.0\"]");

    held.reset();
    EXPECT_EQ(version(kHolder), "reply [\"1.11.0\"]");
}

}  // namespace
}  // namespace velantrix::testing

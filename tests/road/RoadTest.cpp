// The whole road with real processes: the velantrix tool, the daemon and the helper, on the
// private system bus with the tests' fake logind, each test in a home, data and runtime folder
// of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/LocalSocket.hpp"
#include "platform/ProcessExit.hpp"
#include "platform/testing/ConversingProgram.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/FakeNotifySocket.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "platform/testing/ProgramRun.hpp"
#include "shared/model/Base64.hpp"
#include "shared/model/CLIFraming.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/model/DaemonStatus.hpp"
#include "shared/model/Json.hpp"
#include "tests/road/InProcessHelper.hpp"
#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBinaryDir = VELANTRIX_BINARY_DIR;
const std::set<std::string> kBothLocks{"handle-lid-switch/block", "sleep:idle/block"};

// The keys of a status snapshot's assertions.
std::set<std::string> keysOf(const DaemonStatus& status) {
    std::set<std::string> keys;
    for (const auto& assertion : status.assertions)
        keys.insert(assertion.key);
    return keys;
}

class RoadTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeLogin1::instance();
        for (const auto& folder : {home, dataHome, runtime})
            fs::create_directories(folder);
        fs::permissions(runtime, fs::perms::owner_all);
    }

    // What every program of the road sees: its own folders and the test helper's socket. The
    // idle sweep keeps its 30 s: an expired hold must go by its own timer.
    EnvironmentChanges userEnvironment() const {
        return {{"HOME", home},
                {"XDG_DATA_HOME", dataHome},
                {"XDG_RUNTIME_DIR", runtime},
                {"VELANTRIX_HELPER_SOCKET", helperSocket},
                {"VELANTRIX_HELPER_UID", std::to_string(realUserId())},
                {"VELANTRIX_DAEMON_SOCKET", std::nullopt}};
    }

    std::unique_ptr<ConversingProgram> startHelper() {
        const std::string program = kBinaryDir + "/VelantrixHelper";
        auto helper = std::make_unique<ConversingProgram>(
            program, std::vector<std::string>{program}, userEnvironment());
        EXPECT_TRUE(eventually([&] { return fs::exists(helperSocket); }));
        return helper;
    }

    // Starts the daemon and waits until it answers on the command socket.
    std::unique_ptr<ConversingProgram> startDaemon() {
        const std::string program = kBinaryDir + "/VelantrixDaemon";
        auto daemon = std::make_unique<ConversingProgram>(
            program, std::vector<std::string>{program}, userEnvironment());
        EXPECT_TRUE(eventually([&] { return velantrix({"status"}).exitStatus == 0; }));
        return daemon;
    }

    ProgramResult velantrix(std::vector<std::string> arguments,
                            const ProgramInput& input = ProgramInput::none()) {
        const std::string program = kBinaryDir + "/velantrix";
        arguments.insert(arguments.begin(), program);
        return runProgram(program, arguments, input, userEnvironment());
    }

    DaemonStatus status() {
        const ProgramResult result = velantrix({"status", "--json"});
        EXPECT_EQ(result.exitStatus, 0) << result.out << result.err;
        try {
            return DaemonStatus::decode(result.out);
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what() << ": " << result.out;
            return {};
        }
    }

    // An acquire as Claude Code's hook runs it, the session id in the payload.
    ProgramResult hookAcquire(const std::string& session, std::vector<std::string> more = {}) {
        std::vector<std::string> arguments{"acquire", "--tool", "claude-code"};
        arguments.insert(arguments.end(), more.begin(), more.end());
        return velantrix(arguments, ProgramInput::pipe(R"({"session_id":")" + session + R"("})"));
    }

    static std::set<std::string> locks(std::int32_t pid) {
        return FakeLogin1::instance().openLocks(pid);
    }

    TempDir dir;
    std::string home = dir.str() + "/home";
    std::string dataHome = dir.str() + "/data";
    std::string runtime = dir.str() + "/run";
    std::string helperSocket = dir.str() + "/helper.sock";
    std::string cliSocket = dataHome + "/Velantrix/cli.sock";
    std::string stateFile = dataHome + "/Velantrix/state.json";
};

TEST_F(RoadTest, AHookAcquireTakesBothLocksAndItsReleaseGivesThemBack) {
    auto helper = startHelper();
    auto daemon = startDaemon();
    EXPECT_TRUE(locks(helper->pid()).empty());

    const ProgramResult acquired = hookAcquire("s1");
    EXPECT_EQ(acquired.exitStatus, 0);
    EXPECT_EQ(acquired.err, "");
    EXPECT_TRUE(eventually([&] { return locks(helper->pid()) == kBothLocks; }));

    const DaemonStatus held = status();
    EXPECT_TRUE(held.isBlocking);
    EXPECT_EQ(keysOf(held), std::set<std::string>{"claude-code:s1"});
    EXPECT_NE(velantrix({"status"}).out.find("claude-code:s1"), std::string::npos);

    const ProgramResult released = velantrix({"release", "s1", "--tool", "claude-code"});
    EXPECT_EQ(released.exitStatus, 0) << released.err;
    EXPECT_TRUE(eventually([&] { return locks(helper->pid()).empty(); }));
    EXPECT_TRUE(keysOf(status()).empty());
}

TEST_F(RoadTest, ControlCharactersOfAHookPayloadReachTheTerminalEscapedAndTheJsonExact) {
    auto helper = startHelper();
    auto daemon = startDaemon();
    // A session id that would clear the screen, set the window title and start a line of its own.
    const std::string raw = "s7\x1b[2J\x1b]0;pwned\x07\nLid: closed";
    ASSERT_EQ(hookAcquire(R"(s7\u001b[2J\u001b]0;pwned\u0007\nLid: closed)").exitStatus, 0);

    const ProgramResult shown = velantrix({"status"});
    EXPECT_EQ(shown.exitStatus, 0);
    EXPECT_NE(shown.out.find("[claude-code:s7\\x1b[2J\\x1b]0;pwned\\x07\\nLid: closed]"),
              std::string::npos)
        << shown.out;
    EXPECT_EQ(shown.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(shown.out.find("\nLid: closed"), std::string::npos);
    // The JSON carries the key as it is.
    EXPECT_EQ(keysOf(status()), std::set<std::string>{"claude-code:" + raw});
}

TEST_F(RoadTest, TheExitOfTheOwningProcessReleasesItsAssertion) {
    auto helper = startHelper();
    auto daemon = startDaemon();
    ConversingProgram agent("/bin/sleep", {"sleep", "600"});

    EXPECT_EQ(hookAcquire("s2", {"--pid", std::to_string(agent.pid())}).exitStatus, 0);
    const DaemonStatus held = status();
    ASSERT_EQ(held.assertions.size(), 1u);
    EXPECT_EQ(held.assertions[0].pid, agent.pid());
    EXPECT_TRUE(eventually([&] { return locks(helper->pid()) == kBothLocks; }));

    agent.kill();
    agent.wait();
    EXPECT_TRUE(eventually([&] { return status().assertions.empty(); }));
    EXPECT_TRUE(eventually([&] { return locks(helper->pid()).empty(); }));
}

TEST_F(RoadTest, AShortManualHoldIsReleasedWhenItExpires) {
    auto helper = startHelper();
    auto daemon = startDaemon();

    // Long enough that a loaded machine still sees the hold and its block before it expires.
    const ProgramResult hold = velantrix({"hold", "--for", "5s", "--reason", "road test"});
    ASSERT_EQ(hold.exitStatus, 0) << hold.err;
    const std::string key = hold.out.substr(0, hold.out.find('\n'));
    EXPECT_EQ(key.rfind("hold:", 0), 0u) << hold.out;
    EXPECT_EQ(keysOf(status()), std::set<std::string>{key});
    EXPECT_TRUE(eventually([&] { return locks(helper->pid()) == kBothLocks; }));

    EXPECT_TRUE(eventually([&] { return status().assertions.empty(); }));
    EXPECT_TRUE(eventually([&] { return locks(helper->pid()).empty(); }));
}

TEST_F(RoadTest, SigtermLiftsTheBlockAndKeepsTheStateWhichTheNextStartRestores) {
    auto helper = startHelper();
    auto daemon = startDaemon();
    ASSERT_EQ(hookAcquire("s3").exitStatus, 0);
    ASSERT_TRUE(eventually([&] { return locks(helper->pid()) == kBothLocks; }));

    daemon->terminate();
    const ConversingProgram::Exit exit = daemon->wait();
    EXPECT_EQ(exit.exitStatus, 0);
    EXPECT_EQ(exit.signal, 0);
    // The helper was told before the daemon left (else it would wait 60 s for a new client).
    EXPECT_TRUE(eventually([&] { return locks(helper->pid()).empty(); }));
    const auto state = readFile(stateFile);
    ASSERT_TRUE(state.has_value());
    EXPECT_NE(state->find("claude-code:s3"), std::string::npos) << *state;

    daemon = startDaemon();
    EXPECT_EQ(keysOf(status()), std::set<std::string>{"claude-code:s3"});
    EXPECT_TRUE(eventually([&] { return locks(helper->pid()) == kBothLocks; }));
}

// The helper's code runs in this process here, so that its delay after a lost daemon can be
// short; the locks are then this process's.
TEST_F(RoadTest, AKilledDaemonsBlockIsLiftedByTheHelperAfterItsDelay) {
    InProcessHelper helper(helperSocket, {.deadMan = 0.5});

    auto daemon = startDaemon();
    ASSERT_EQ(hookAcquire("s4").exitStatus, 0);
    EXPECT_TRUE(eventually([&] { return locks(ownPid()) == kBothLocks; }));

    daemon->kill();
    daemon->wait();
    EXPECT_TRUE(eventually([&] { return locks(ownPid()).empty(); }));
}

TEST_F(RoadTest, ADesktopClientSubscribedOverTheAppServiceIsPushedTheStatus) {
    auto helper = startHelper();
    auto daemon = startDaemon();
    // The app service admits Velantrix programs by name.
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    fs::permissions(bin, fs::perms(0755));
    const std::string app = (bin / "morvane.velantrix.app").string();
    copyExecutable(kBinaryDir + "/tests/velantrix_ipc_probe", app);
    const std::string appSocket = runtime + "/morvane.velantrix.daemon.sock";
    ASSERT_TRUE(fs::exists(appSocket));

    ConversingProgram client(app, {app, "call", appSocket, "subscribeWithReply:", "[]"});
    const std::string subscribed = client.readLine();
    EXPECT_EQ(subscribed.rfind("reply [\"", 0), 0u) << subscribed;
    EXPECT_EQ(client.readLine(), "done");

    ASSERT_EQ(hookAcquire("s5").exitStatus, 0);
    const std::string prefix = "oneway statusChanged: ";
    std::optional<DaemonStatus> pushed;
    for (int line = 0; line < 10 && !pushed; ++line) {
        const std::string text = client.readLine();
        ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
        const auto args = json::parse(text.substr(prefix.size()));
        const auto bytes = base64::decode(args.at(0).get<std::string>());
        ASSERT_TRUE(bytes.has_value()) << text;
        const DaemonStatus status = DaemonStatus::decode(std::string(bytes->begin(), bytes->end()));
        if (keysOf(status).count("claude-code:s5") > 0)
            pushed = status;
    }
    ASSERT_TRUE(pushed.has_value());
    EXPECT_TRUE(pushed->isBlocking || !pushed->assertions.empty());
}

// Under systemd (Type=notify) the daemon counts as started when it says it is ready: by then the
// tool's command socket and the app's service socket both take connections, so a hook's acquire
// right after "systemctl --user start" is not lost.
TEST_F(RoadTest, TheDaemonSaysItIsReadyOnlyOnceBothSocketsListen) {
    auto helper = startHelper();
    FakeNotifySocket serviceManager(dir.str() + "/notify");
    EnvironmentChanges environment = userEnvironment();
    environment["NOTIFY_SOCKET"] = serviceManager.path();
    const std::string program = kBinaryDir + "/VelantrixDaemon";
    ConversingProgram daemon(program, {program}, environment);

    ASSERT_EQ(serviceManager.receive(20), "READY=1");
    for (const std::string& socket : {cliSocket, runtime + "/morvane.velantrix.daemon.sock"}) {
        LocalStreamSocket client;
        ASSERT_EQ(client.open().value, 0);
        const SystemCallResult connected = client.connect(socket);
        EXPECT_EQ(connected.value, 0) << socket << ": " << connected.errorText();
    }
    EXPECT_EQ(serviceManager.receive(0.5), std::nullopt) << "told more than once";
}

// The MCP server as an agent runs it: each answer goes out as soon as its line came in.
TEST_F(RoadTest, TheMcpServerAnswersEachLineAsItComes) {
    ConversingProgram server(kBinaryDir + "/velantrix",
                             {kBinaryDir + "/velantrix", "mcp", "--tool", "codex"},
                             userEnvironment());
    server.writeLine(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})");
    const json::Json initialized = json::parse(server.readLine());
    EXPECT_EQ(initialized.at("id"), 1);
    EXPECT_TRUE(initialized.contains("result"));
    server.writeLine(R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    const json::Json tools = json::parse(server.readLine());
    EXPECT_EQ(tools.at("id"), 2);
    EXPECT_FALSE(tools.at("result").at("tools").empty());
    server.closeInput();
    EXPECT_EQ(server.wait().exitStatus, 0);
}

TEST_F(RoadTest, HostileCommandSocketClientsDoNotHoldUpARealAcquire) {
    auto helper = startHelper();
    auto daemon = startDaemon();

    const auto connected = [&] {
        auto socket = std::make_unique<LocalStreamSocket>();
        EXPECT_EQ(socket->open().value, 0);
        EXPECT_EQ(socket->connect(cliSocket).value, 0);
        return socket;
    };
    const auto send = [](LocalStreamSocket& socket, const std::string& bytes) {
        EXPECT_EQ(socket.write(bytes.data(), bytes.size()).value, static_cast<long>(bytes.size()));
    };
    std::vector<std::unique_ptr<LocalStreamSocket>> silent;
    for (int i = 0; i < 300; ++i)
        silent.push_back(connected());
    auto trickling = connected();
    auto huge = connected();
    send(*huge, std::string("\x80\x00\x00\x00", 4));  // announces 2^31 bytes
    auto halfFrame = connected();
    send(*halfFrame, std::string("\x00\x00\x01\x00{\"op\":", 10));
    halfFrame->close();

    // The trickling client's bytes go out around the real requests; once its 5 s are up the
    // daemon has cut it off and a byte more fails, which is as it should be.
    CLIRequest ping;
    ping.op = CLIRequest::Op::ping;
    const std::string frame = CLIFraming::encode(ping);
    std::size_t trickled = 0;
    const auto trickle = [&] { (void)trickling->write(frame.data() + trickled++, 1); };
    trickle();

    // A real acquire in the middle: answered within the tool's 2 s, or it would say so on
    // standard error.
    const ProgramResult acquired = hookAcquire("s6");
    EXPECT_EQ(acquired.exitStatus, 0);
    EXPECT_EQ(acquired.err, "");
    trickle();
    const DaemonStatus held = status();
    EXPECT_TRUE(held.isBlocking);
    EXPECT_EQ(keysOf(held), std::set<std::string>{"claude-code:s6"});
    trickle();

    const ProgramResult released = velantrix({"release", "s6", "--tool", "claude-code"});
    EXPECT_EQ(released.exitStatus, 0);
    EXPECT_EQ(released.err, "");
    EXPECT_TRUE(status().assertions.empty());
}

}  // namespace
}  // namespace velantrix::testing

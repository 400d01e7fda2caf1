// What the user is told when the helper cannot block, with the real programs: a user not yet in
// the helper's group, a helper that accepts and never answers, and a program of another user
// that answers on the helper's socket. In each case the tool's hold and acquire still succeed,
// say on standard error that the block is not in place, the status says so, and the daemon's
// log names the cause and the socket. And what is not a fault: a user lifting their block while
// another user's keeps the computer awake.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/testing/ConversingProgram.hpp"
#include "platform/testing/FakeJournal.hpp"
#include "platform/testing/PseudoTerminal.hpp"
#include "platform/testing/TerminalCapture.hpp"
#include "tests/road/RoadPrograms.hpp"
#include "tests/support/Eventually.hpp"

namespace velantrix::testing {
namespace {

namespace fs = std::filesystem;

const std::string kBinaryDir = VELANTRIX_BINARY_DIR;
constexpr std::uint32_t kNobody = 65534;
// A user of no account on the machine, given one in a mount namespace of the test's own.
constexpr std::uint32_t kTester = 4242;
// The status with which the set-up of that namespace ends where it cannot be made here.
constexpr int kNoNamespace = 97;

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// The status's headline while another user's Velantrix keeps the computer awake.
const std::string kIdleButOthers =
    "Velantrix \u2014 idle, but another user's Velantrix keeps the computer awake\n";
// The daemon's warning, up to its cause, and after it.
const std::string kNotInPlace =
    "The sleep block is not in place, so your computer may sleep at any time. Cause: ";
const std::string kWhatToDo =
    " `systemctl status velantrix-helper.socket` shows whether the helper runs. Retrying.";

class HelperTruth : public ::testing::Test {
  protected:
    void SetUp() override {
        if (::getuid() != 0)
            GTEST_SKIP() << "the helper runs as root and the daemon as another user";
        if (!fs::exists("/usr/bin/setpriv"))
            GTEST_SKIP() << "setpriv is not installed: no way to run a program as another user";
        // The daemon's log goes to a pseudo-terminal, as from a person's shell.
        if (const auto why = whyNoPseudoTerminal())
            GTEST_SKIP() << *why;
        daemonLog.emplace();
        // Others may pass through the test's folder to their own.
        fs::permissions(programs.dir.path(), fs::perms(0755));
    }

    // The words run as the user given (nobody by default), with no groups.
    static std::vector<std::string> asUser(std::uint32_t uid, std::vector<std::string> words) {
        const std::string id = std::to_string(uid);
        std::vector<std::string> args{"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                      "--clear-groups", "--"};
        args.insert(args.end(), words.begin(), words.end());
        return args;
    }
    static std::vector<std::string> asNobody(std::vector<std::string> words) {
        return asUser(kNobody, std::move(words));
    }
    static EnvironmentChanges asNobodyEnvironment(EnvironmentChanges changes) {
        // The sanitizer cannot look for leaks in a process that changed its user.
        changes["ASAN_OPTIONS"] = "detect_leaks=0";
        return changes;
    }
    // A folder that the user given owns.
    static std::string usersFolder(const std::string& path, std::uint32_t uid) {
        fs::create_directories(path);
        EXPECT_EQ(::chown(path.c_str(), uid, uid), 0);
        return path;
    }
    static std::string nobodysFolder(const std::string& path) { return usersFolder(path, kNobody); }

    // The tool, with the environment given, run as the user given or as the test's user.
    using Tool = std::function<ProgramResult(const std::vector<std::string>&, const ProgramInput&)>;
    static Tool tool(EnvironmentChanges environment, std::optional<std::uint32_t> uid = {}) {
        return [environment, uid](const std::vector<std::string>& arguments,
                                  const ProgramInput& input) {
            std::vector<std::string> words{kBinaryDir + "/velantrix"};
            words.insert(words.end(), arguments.begin(), arguments.end());
            if (uid)
                words = asUser(*uid, words);
            return runProgram(words[0], words, input, environment);
        };
    }

    // What the tool says in each case: an acquire and a hold succeed and warn, naming the cause
    // (absent: a cause that may change while the test runs), and the status says in its
    // headline that the block is not in place, and warns the same.
    void expectTheToolSaysTheBlockIsNotInPlace(const Tool& run,
                                               const std::optional<std::string>& cause) {
        // The warning on a line of its own after the text given.
        const auto warns = [&](const std::string& text, const std::string& before) {
            const std::size_t at = text.find(before + kNotInPlace);
            if (at == std::string::npos)
                return false;
            const std::size_t start = at + before.size();
            const std::size_t end = text.find('\n', start);
            const std::string line = text.substr(start, end - start);
            return end != std::string::npos && line.ends_with(kWhatToDo) &&
                   (!cause || line == kNotInPlace + *cause + kWhatToDo);
        };
        const ProgramResult acquired =
            run({"acquire", "--tool", "claude-code"}, ProgramInput::pipe(R"({"session_id":"s1"})"));
        EXPECT_EQ(acquired.exitStatus, 0);
        EXPECT_TRUE(acquired.err.starts_with("velantrix: ") && warns(acquired.err, "velantrix: ") &&
                    acquired.err.find('\n') == acquired.err.size() - 1)
            << acquired.err;

        // Placed, and in place once the helper answers: no failure.
        const ProgramResult held = run({"hold", "--for", "1h"}, ProgramInput::none());
        EXPECT_EQ(held.exitStatus, 0) << held.err;
        EXPECT_EQ(held.out.rfind("hold:", 0), 0u) << held.out;
        EXPECT_TRUE(warns(held.err, "\nhold: ")) << held.err;

        const ProgramResult status = run({"status"}, ProgramInput::none());
        EXPECT_EQ(status.exitStatus, 0);
        EXPECT_TRUE(status.out.starts_with(
            "Velantrix \u2014 blocking sleep wanted, but the block is NOT in place\n"))
            << status.out;
        EXPECT_TRUE(warns(status.out, "  Helper: disconnected\n  Warning: ")) << status.out;
    }

    RoadPrograms programs;
    std::optional<TerminalCapture> daemonLog;
};

// A hook's payload for a Claude Code session.
ProgramInput session(const std::string& id) {
    return ProgramInput::pipe(R"({"session_id":")" + id + R"("})");
}

// Right after installing, before a fresh login, a user may not reach the helper's socket: the
// daemon's connection is refused with EACCES. The daemon runs as tester (uid 4242), with no
// groups, in a mount namespace whose /etc/passwd has tester and whose /etc/group lists tester in
// the group velantrix or not: a user outside the group is told how an administrator adds them,
// and only a member, whose service manager started before that, to log out. Either way the cause
// is said once in the journal, and nothing about a connection refused or lost.
TEST_F(HelperTruth, AUserWhoMayNotReachTheHelpersSocketIsToldWhy) {
    // The helper as root, on a socket in a folder only root may enter.
    const std::string closed = programs.dir.str() + "/closed";
    fs::create_directories(closed);
    fs::permissions(closed, fs::perms::owner_all);
    const std::string socket = closed + "/helper.sock";
    const std::string helperProgram = kBinaryDir + "/VelantrixHelper";
    ConversingProgram helper(helperProgram, {helperProgram},
                             programs.environment({{"VELANTRIX_HELPER_SOCKET", socket}}));
    ASSERT_TRUE(eventually([&] { return fs::exists(socket); }));

    for (const bool member : {false, true}) {
        SCOPED_TRACE(member ? "a member since the daemon's start" : "not in the group");
        // The user's own folders and the user and group databases of the namespace.
        RoadPrograms user;
        fs::permissions(user.dir.path(), fs::perms(0755));
        for (const auto& folder : {user.home, user.dataHome, user.runtime})
            usersFolder(folder, kTester);
        std::string groups;
        {
            std::istringstream host(readFile("/etc/group").value_or(""));
            for (std::string line; std::getline(host, line);)
                if (!line.starts_with("velantrix:") && !line.starts_with("tester:"))
                    groups += line + "\n";
        }
        groups += "tester:x:4242:\nvelantrix:x:4343:" + std::string(member ? "tester" : "") + "\n";
        user.dir.write("group", groups);
        user.dir.write("passwd", readFile("/etc/passwd").value_or("") +
                                     "tester:x:4242:4242::" + user.home + ":/bin/sh\n");
        for (const char* file : {"group", "passwd"})
            fs::permissions(user.dir.path() / file, fs::perms(0644));
        FakeJournal journal(user.dir.str() + "/journal");
        fs::permissions(journal.path(), fs::perms(0666));
        journal.start();

        const EnvironmentChanges environment = asNobodyEnvironment(user.environment(
            {{"VELANTRIX_HELPER_SOCKET", socket}, {"VELANTRIX_LOG_SOCKET", journal.path()}}));
        std::vector<std::string> daemonWords{
            "/usr/bin/unshare",
            "--mount",
            "--propagation",
            "private",
            "/bin/sh",
            "-c",
            "mount --bind \"$0/passwd\" /etc/passwd && mount --bind \"$0/group\" /etc/group || "
            "exit " +
                std::to_string(kNoNamespace) + "\nexec \"$@\"",
            user.dir.str()};
        for (const auto& word : asUser(kTester, {kBinaryDir + "/VelantrixDaemon"}))
            daemonWords.push_back(word);
        TerminalCapture daemonLog;
        ConversingProgram daemon(daemonWords[0], daemonWords, environment, daemonLog.programEnd());

        const std::string cause =
            "Cannot reach the helper at " + socket + ": permission denied. " +
            (member ? "tester is in the group velantrix, but the user's service manager, which "
                      "started this daemon, lacks it: it keeps the groups the user had when it "
                      "started, so a user who has joined the group since must log out of every "
                      "session (desktop, terminals, ssh) or restart the computer (`loginctl "
                      "terminate-user tester` ends them all at once; unsaved work is lost)."
                    : "Only members of the group velantrix may reach the helper, and tester is "
                      "not one: an administrator adds tester to it (`sudo usermod -aG velantrix "
                      "tester`), then tester logs out of every session (desktop, terminals, ssh) "
                      "or restarts the computer (`loginctl terminate-user tester` ends them all at "
                      "once; unsaved work is lost).");
        const bool told = eventually([&] { return daemonLog.contains(cause); });
        if (!told) {
            // unshare says so itself where it cannot make the namespace's mounts private, as in
            // a chroot whose / is no mount point.
            const auto ended = daemon.waitFor(0.1);
            if (ended &&
                (ended->exitStatus == kNoNamespace || daemonLog.text().starts_with("unshare: ")))
                GTEST_SKIP() << "no private mount namespace can be made here: " << daemonLog.text();
        }
        ASSERT_TRUE(told) << daemonLog.text();
        EXPECT_FALSE(daemonLog.contains("crashed"));

        expectTheToolSaysTheBlockIsNotInPlace(tool(environment, kTester), cause);
        EXPECT_TRUE(RoadPrograms::locks(helper.pid()).empty());

        // In the journal once, retries and all, and nothing else about the helper.
        std::size_t said = 0;
        for (const auto& line : journal.lines()) {
            if (line.find("HelperClient]") == std::string::npos)
                continue;
            EXPECT_NE(line.find(cause), std::string::npos) << line;
            said += line.find(cause) != std::string::npos;
        }
        EXPECT_EQ(said, 1u);
        EXPECT_FALSE(daemonLog.contains("refused or lost")) << daemonLog.text();
    }
}

// A helper that accepts the connection and never answers: not "connected", and the block it was
// asked for not in place, once its answer is overdue.
TEST_F(HelperTruth, AHelperThatNeverAnswersIsNotConnected) {
    const std::string probe = kBinaryDir + "/tests/velantrix_ipc_probe";
    ConversingProgram silent(probe, {probe, "serve", programs.helperSocket, "silent"});
    ASSERT_EQ(silent.readLine(), "listening");
    auto daemon = programs.startDaemon({}, daemonLog->programEnd());

    ASSERT_EQ(silent.readLine(), "call setSleepBlocked:reply:");
    const std::string overdue = "The helper at " + programs.helperSocket +
                                " has not answered within 2 s — the sleep block may not be in "
                                "place";
    ASSERT_TRUE(eventually([&] { return daemonLog->contains(overdue); })) << daemonLog->text();

    // Overdue, and after the call's 15 s a time-out and a new connection overdue again.
    expectTheToolSaysTheBlockIsNotInPlace(tool(programs.environment()), std::nullopt);
}

// A program of another user listening on the helper's socket and answering [true] to everything
// is not believed: the daemon refuses it before it hears anything.
TEST_F(HelperTruth, AnImpostorOfAnotherUserOnTheHelpersSocketIsNotBelieved) {
    const std::string folder = nobodysFolder(programs.dir.str() + "/impostor");
    const std::string socket = folder + "/helper.sock";
    const std::string probe = kBinaryDir + "/tests/velantrix_ipc_probe";
    const std::vector<std::string> impostorWords = asNobody({probe, "serve", socket, "answer"});
    ConversingProgram impostor(impostorWords[0], impostorWords, asNobodyEnvironment({}));
    ASSERT_EQ(impostor.readLine(), "listening");

    auto daemon =
        programs.startDaemon({{"VELANTRIX_HELPER_SOCKET", socket}}, daemonLog->programEnd());
    const std::string refused = "Refused the program listening at " + socket +
                                ": it runs as uid 65534, not as root, so it is not the helper";
    ASSERT_TRUE(eventually([&] { return daemonLog->contains(refused); })) << daemonLog->text();

    expectTheToolSaysTheBlockIsNotInPlace(
        tool(programs.environment({{"VELANTRIX_HELPER_SOCKET", socket}})), refused + ".");
    // It was asked nothing.
    EXPECT_EQ(impostor.readLine(0.5), "");
}

// Two users' daemons on one helper. The helper answers "blocked" to a daemon lifting its block
// while the other user's keeps the computer awake: that is what the daemon asked for, so its log
// has no error, its user no warning (neither on the next acquire, answered before the helper
// confirms the block again, nor in the status), and the locks stay for the other user until
// that user's daemon lifts its block too. Meanwhile nothing tells this user that the computer may
// sleep: the status, release --all and the MCP server's awake_status say that another user's
// Velantrix keeps it awake, following that block as it goes and comes back.
TEST_F(HelperTruth, LiftingOnesBlockWhileAnotherUserKeepsTheComputerAwakeIsNoFailure) {
    auto helper = programs.startHelper();
    const auto locks = [&] { return RoadPrograms::locks(helper->pid()); };

    // The other user: nobody, in folders of its own, on the same helper.
    RoadPrograms others;
    fs::permissions(others.dir.path(), fs::perms(0755));
    for (const auto& folder : {others.home, others.dataHome, others.runtime})
        nobodysFolder(folder);
    const EnvironmentChanges othersEnvironment = asNobodyEnvironment(
        others.environment({{"VELANTRIX_HELPER_SOCKET", programs.helperSocket}}));
    const std::vector<std::string> othersWords = asNobody({kBinaryDir + "/VelantrixDaemon"});
    TerminalCapture othersLog;
    ConversingProgram othersDaemon(othersWords[0], othersWords, othersEnvironment,
                                   othersLog.programEnd());
    const Tool othersTool = tool(othersEnvironment, kNobody);
    ASSERT_TRUE(
        eventually([&] { return othersTool({"status"}, ProgramInput::none()).exitStatus == 0; }));
    auto daemon = programs.startDaemon({}, daemonLog->programEnd());
    const Tool own = tool(programs.environment());

    const ProgramResult othersAcquire =
        othersTool({"acquire", "--tool", "claude-code"}, session("theirs"));
    ASSERT_EQ(othersAcquire.err, "");
    ASSERT_TRUE(eventually([&] { return locks() == RoadPrograms::bothLocks; })) << othersLog.text();

    const std::string othersBlock =
        "Helper applied blocked=false for this user — another user keeps the computer awake";
    // Waits for one more line of the daemon's log with the text, after what it runs.
    const auto loggedOnceMore = [&](const std::string& line, const std::function<void()>& run) {
        const std::size_t before = daemonLog->occurrences(line);
        run();
        return eventually([&] { return daemonLog->occurrences(line) == before + 1; });
    };
    for (const char* id : {"first", "second"}) {
        SCOPED_TRACE(id);
        ASSERT_TRUE(loggedOnceMore("Helper applied blocked=true", [&] {
            const ProgramResult acquired = own({"acquire", "--tool", "claude-code"}, session(id));
            EXPECT_EQ(acquired.exitStatus, 0);
            EXPECT_EQ(acquired.err, "");
        })) << daemonLog->text();
        ASSERT_TRUE(loggedOnceMore(othersBlock, [&] {
            EXPECT_EQ(own({"release", "--tool", "claude-code"}, session(id)).exitStatus, 0);
        })) << daemonLog->text();
        EXPECT_EQ(locks(), RoadPrograms::bothLocks);
        const ProgramResult status = own({"status"}, ProgramInput::none());
        EXPECT_TRUE(status.out.starts_with(kIdleButOthers)) << status.out;
        EXPECT_EQ(status.out.find("Warning"), std::string::npos) << status.out;
    }
    const ProgramResult held = own({"hold", "--for", "1h"}, ProgramInput::none());
    EXPECT_EQ(held.exitStatus, 0);
    EXPECT_EQ(held.err.find(kNotInPlace), std::string::npos) << held.err;
    EXPECT_FALSE(daemonLog->contains("answered that the sleep block is off")) << daemonLog->text();

    const ProgramResult releasedAll = own({"release", "--all"}, ProgramInput::none());
    EXPECT_EQ(releasedAll.exitStatus, 0);
    EXPECT_EQ(releasedAll.out,
              "Released 1 assertion \u2014 another user's Velantrix keeps the computer awake.\n");
    EXPECT_EQ(locks(), RoadPrograms::bothLocks);
    const auto awakeStatus = [&] {
        return own({"mcp"}, ProgramInput::pipe(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",)"
                                               R"("params":{"name":"awake_status"}})"
                                               "\n"))
            .out;
    };
    EXPECT_NE(awakeStatus().find("another user's Velantrix keeps the computer awake"),
              std::string::npos);
    const auto ownStatus = [&] { return own({"status"}, ProgramInput::none()).out; };
    EXPECT_TRUE(ownStatus().starts_with(kIdleButOthers));

    // The other user's block goes, and comes back while this user holds nothing.
    EXPECT_EQ(othersTool({"release", "--tool", "claude-code"}, session("theirs")).exitStatus, 0);
    ASSERT_TRUE(eventually([&] { return locks().empty(); })) << othersLog.text();
    EXPECT_TRUE(ownStatus().starts_with("Velantrix \u2014 idle\n")) << ownStatus();
    EXPECT_EQ(awakeStatus().find("another user"), std::string::npos) << awakeStatus();
    EXPECT_EQ(othersTool({"acquire", "--tool", "claude-code"}, session("theirs")).err, "");
    ASSERT_TRUE(eventually([&] { return locks() == RoadPrograms::bothLocks; })) << othersLog.text();
    EXPECT_TRUE(ownStatus().starts_with(kIdleButOthers)) << ownStatus();

    // This user's daemon ends: the other user's block stays, and goes with the other's release.
    daemon->terminate();
    EXPECT_EQ(daemon->wait().exitStatus, 0);
    EXPECT_EQ(locks(), RoadPrograms::bothLocks);
    EXPECT_EQ(othersTool({"release", "--tool", "claude-code"}, session("theirs")).exitStatus, 0);
    EXPECT_TRUE(eventually([&] { return locks().empty(); })) << othersLog.text();
    EXPECT_FALSE(othersLog.contains("was requested")) << othersLog.text();
}

}  // namespace
}  // namespace velantrix::testing

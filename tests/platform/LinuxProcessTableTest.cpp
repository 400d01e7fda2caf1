/*
 * Tests LinuxProcessTable against a fake /proc built by ProcFixture and against the real /proc. A
 * table is built from a root folder, a start pid and a liveness probe. Per-pid readers take the
 * parent, CPU time and start time from stat, the executable from the exe link, the words from
 * cmdline, TCP socket inodes from the descriptor links, and the control group id. Listing reads
 * the numeric folder names, and the boot time comes from btime. Missing or malformed entries give
 * -1 or an empty optional rather than an error.
 */
#include "platform/linux/LinuxProcessTable.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "platform/Clock.hpp"

#include <gtest/gtest.h>

#include "platform/testing/OtherUser.hpp"
#include "tests/support/ProcFixture.hpp"

namespace velantrix {
namespace {

using testing::ProcFixture;

LinuxProcessTable fixtureTable(const ProcFixture& proc, std::int32_t start = 100) {
    // The probe answers true for every pid, so fixture pids never depend on which processes really
    // exist.
    return LinuxProcessTable(proc.root(), start, [](std::int32_t) { return true; });
}

TEST(LinuxProcessTable, ParentAndCpuAreReadAfterTheLastParenthesisOfTheName) {
    ProcFixture proc;
    // Stat times are in clock ticks. Pid 200 has 3*hz user ticks and hz/2 system ticks, which is
    // 3.5 seconds. Its name contains ") S 1 (x", so parsing must start after the last ')', not the
    // first.
    const long hz = LinuxProcessTable::clockTicksPerSecond();
    // Names may hold spaces, parentheses and what looks like further fields.
    proc.add({.pid = 200,
              .parent = 150,
              .comm = "evil) S 1 (x",
              .userTicks = 3ULL * hz,
              .systemTicks = 1ULL * hz / 2,
              .startTicks = 18446744073709551615ULL});
    proc.add({.pid = 201, .parent = 7, .comm = "two words", .userTicks = 0, .systemTicks = 0});
    // A name that is a single ')' puts two ')' next to each other in stat. Its 5 + 5 ticks give
    // 10/hz seconds.
    proc.add({.pid = 202, .parent = 0, .comm = ")", .userTicks = 5, .systemTicks = 5});
    const auto table = fixtureTable(proc);

    EXPECT_EQ(table.parentPid(200), 150);
    EXPECT_DOUBLE_EQ(*table.cpuSeconds(200), 3.5);
    EXPECT_EQ(table.parentPid(201), 7);
    EXPECT_DOUBLE_EQ(*table.cpuSeconds(201), 0.0);
    EXPECT_EQ(table.parentPid(202), 0);
    EXPECT_DOUBLE_EQ(*table.cpuSeconds(202), 10.0 / static_cast<double>(hz));
    EXPECT_EQ(table.startTime(200), 18446744073709551615ULL);
    EXPECT_EQ(table.startTime(201), 12345u);
}

TEST(LinuxProcessTable, BrokenOrMissingStatGivesNothing) {
    ProcFixture proc;
    // These are broken stat files: no parenthesis, too few fields after the name, a parent that is
    // not a number ("x"), and an empty file. Pid 304 has no entry at all.
    proc.writeStat(300, "300 no-parenthesis S 1 2 3");
    proc.writeStat(301, "301 (short) S");
    proc.writeStat(302, "302 (bad) S x 1 1 0 -1 0 0 0 0 0 y z");
    proc.writeStat(303, "");
    // Cut short before the start time, and a start time that is not a number.
    proc.writeStat(305, "305 (x) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0");
    proc.writeStat(306, "306 (x) S 1 1 1 0 -1 0 0 0 0 0 1 1 0 0 20 0 1 0 -5 0");
    const auto table = fixtureTable(proc);
    // Ids 0 and -1 are not process ids, so they give nothing, the same as a broken or missing
    // stat.
    for (const std::int32_t pid : {300, 301, 302, 303, 304, 0, -1}) {
        SCOPED_TRACE(pid);
        EXPECT_EQ(table.parentPid(pid), -1);
        EXPECT_FALSE(table.cpuSeconds(pid).has_value());
    }
    for (const std::int32_t pid : {300, 301, 303, 304, 305, 306, 0, -1}) {
        SCOPED_TRACE(pid);
        EXPECT_FALSE(table.startTime(pid).has_value());
    }
}

TEST(LinuxProcessTable, ExecutablePathComesFromTheLinkEvenWhenItDangles) {
    ProcFixture proc;
    // The link target is read as text, so a path that does not exist is still returned.
    proc.add({.pid = 10, .parent = 1, .exe = "/nowhere/bin/codex-aarch64-apple-darwin"});
    proc.add({.pid = 11, .parent = 1, .exe = "/opt/agent/claude (deleted)"});
    proc.add({.pid = 12, .parent = 1, .exe = "/opt/odd (deleted) name"});
    proc.add({.pid = 13, .parent = 1});
    const auto table = fixtureTable(proc);

    EXPECT_EQ(table.executablePath(10), "/nowhere/bin/codex-aarch64-apple-darwin");
    // A trailing " (deleted)" is removed, but only at the end of the path, as pid 12 shows.
    EXPECT_EQ(table.executablePath(11), "/opt/agent/claude");
    EXPECT_EQ(table.executablePath(12), "/opt/odd (deleted) name");
    EXPECT_FALSE(table.executablePath(13).has_value());
    EXPECT_FALSE(table.executablePath(99).has_value());
}

TEST(LinuxProcessTable, ArgumentsAreTheNulSeparatedWords) {
    ProcFixture proc;
    // Words are split only at NULs, so an empty word and a word containing a space are both kept
    // as they are.
    proc.add(
        {.pid = 20, .parent = 1, .arguments = {"python3", "-m", "hermes_cli.main", "", "x y"}});
    proc.add({.pid = 21, .parent = 1});  // a kernel thread: empty cmdline
    proc.add({.pid = 22, .parent = 1});
    proc.addEntry("22/cmdline");
    const auto table = fixtureTable(proc);

    EXPECT_EQ(table.arguments(20),
              (std::vector<std::string>{"python3", "-m", "hermes_cli.main", "", "x y"}));
    // An empty cmdline gives no arguments rather than an empty list.
    EXPECT_FALSE(table.arguments(21).has_value());
    EXPECT_FALSE(table.arguments(22).has_value());
    EXPECT_FALSE(table.arguments(23).has_value());
}

TEST(LinuxProcessTable, ArgumentsWithinABoundLeaveOutTheWordItCuts) {
    ProcFixture proc;
    // "node\0--no-warnings\0/home/u/bin/gemini\0": 5 + 14 + 19 bytes.
    proc.add(
        {.pid = 30, .parent = 1, .arguments = {"node", "--no-warnings", "/home/u/bin/gemini"}});
    // A title rewritten without its final NUL.
    proc.add({.pid = 31, .parent = 1});
    std::ofstream(proc.root() + "/31/cmdline", std::ios::binary) << "agent: busy";
    const auto table = fixtureTable(proc);

    // The bound is the number of bytes read. 38 covers all three words. 37 cuts the last NUL, so
    // the last word is dropped. 19 is exactly 5 + 14 bytes, two whole words. 18 cuts the second
    // word. 4 cuts "node" before its NUL. The 11-byte title without a NUL is kept when the bound
    // reaches the end of the file, and dropped at 10.
    const struct {
        std::int32_t pid;
        std::size_t bound;
        std::optional<std::vector<std::string>> expected;
    } cases[] = {
        {30, 38, std::vector<std::string>{"node", "--no-warnings", "/home/u/bin/gemini"}},
        {30, 1000, std::vector<std::string>{"node", "--no-warnings", "/home/u/bin/gemini"}},
        {30, 37, std::vector<std::string>{"node", "--no-warnings"}},
        {30, 19, std::vector<std::string>{"node", "--no-warnings"}},
        {30, 18, std::vector<std::string>{"node"}},
        {30, 4, std::nullopt},
        {30, 0, std::nullopt},
        {31, 11, std::vector<std::string>{"agent: busy"}},
        {31, 10, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(table.arguments(c.pid, c.bound), c.expected) << c.pid << " within " << c.bound;
}

TEST(LinuxProcessTable, SocketInodesComeFromTheDescriptorLinksWithinABound) {
    ProcFixture proc;
    proc.add({.pid = 40, .parent = 1});
    // Only links of the exact form socket:[N] count, with N a decimal number that fits in 64 bits.
    // The others are other kinds of files, a number out of range, a bad number, an empty number, a
    // missing closing bracket, or a path that merely contains the pattern.
    proc.addDescriptor(40, 0, "/dev/null");
    proc.addDescriptor(40, 1, "pipe:[881]");
    proc.addDescriptor(40, 3, "socket:[4026]");
    proc.addDescriptor(40, 4, "anon_inode:[eventfd]");
    proc.addDescriptor(40, 5, "socket:[18446744073709551615]");
    proc.addDescriptor(40, 6, "socket:[18446744073709551616]");  // past 64 bits
    proc.addDescriptor(40, 7, "socket:[12a]");
    proc.addDescriptor(40, 8, "socket:[]");
    proc.addDescriptor(40, 9, "socket:[77");
    proc.addDescriptor(40, 10, "/tmp/socket:[99]");
    proc.add({.pid = 41, .parent = 1});  // no fd folder: another user's process
    const auto table = fixtureTable(proc);

    // The fixture's sockets are no sockets the system could name the protocol of: any may be
    // TCP.
    auto sockets = table.tcpSocketInodes(40, 100);
    std::sort(sockets.inodes.begin(), sockets.inodes.end());
    EXPECT_EQ(sockets.inodes, (std::vector<std::uint64_t>{4026, 18446744073709551615ull}));
    // All ten descriptors fit within the bound of 100, so the read is whole.
    EXPECT_TRUE(sockets.whole);
    // A process without an fd folder gives no inodes, yet the read counts as whole.
    EXPECT_TRUE(table.tcpSocketInodes(41, 100).inodes.empty());
    EXPECT_TRUE(table.tcpSocketInodes(41, 100).whole) << "nothing to see";
    EXPECT_TRUE(table.tcpSocketInodes(0, 100).inodes.empty());
    // A bound of 0 reads no descriptor, so the answer is not whole.
    EXPECT_TRUE(table.tcpSocketInodes(40, 0).inodes.empty());
    EXPECT_FALSE(table.tcpSocketInodes(40, 0).whole);

    // Only so many descriptors are looked at, and the answer says how many were, and whether
    // that was all of them.
    proc.add({.pid = 42, .parent = 1});
    for (int fd = 0; fd < 10; ++fd)
        proc.addDescriptor(42, fd, "socket:[" + std::to_string(500 + fd) + "]");
    struct Case {
        std::size_t bound;
        std::size_t read;
        bool whole;
    };
    // With 10 descriptors, a bound of 10 still reads all of them and is whole. A bound of 9 or 4
    // stops there, and the answer says it is not whole.
    for (const Case c :
         {Case{100, 10, true}, Case{10, 10, true}, Case{9, 9, false}, Case{4, 4, false}}) {
        SCOPED_TRACE(c.bound);
        const auto read = table.tcpSocketInodes(42, c.bound);
        EXPECT_EQ(read.inodes.size(), c.read);
        EXPECT_EQ(read.descriptorsRead, c.read);
        EXPECT_EQ(read.whole, c.whole);
    }
    EXPECT_EQ(table.tcpSocketInodes(41, 100).descriptorsRead, 0u);
}

// The calling process's sockets of every kind: only its TCP ones, IPv4 and IPv6, are told.
TEST(LinuxProcessTable, OfARealProcessOnlyTheTcpSocketsAreTold) {
    struct Socket {
        const char* what;
        int fd;
        bool tcp;
    };
    int pair[2] = {-1, -1};
    // Sockets of each kind are opened in this process, so the table reads the real descriptor
    // links of the process itself.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    const Socket sockets[] = {
        {"TCP over IPv4", ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0), true},
        {"TCP over IPv6", ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0), true},
        {"a Unix socket pair's end", pair[0], false},
        {"its other end", pair[1], false},
        {"a Unix datagram socket", ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0), false},
        {"UDP", ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0), false},
    };
    const LinuxProcessTable table;
    // A bound of 1 << 20 (1048576) is far above this process's descriptor count, so every
    // descriptor is looked at.
    const auto read = table.tcpSocketInodes(LinuxProcessTable::currentPid(), 1 << 20);
    EXPECT_TRUE(read.whole);
    for (const Socket& socket : sockets) {
        SCOPED_TRACE(socket.what);
        if (socket.fd < 0)
            continue;  // IPv6 switched off
        struct stat info {};
        ASSERT_EQ(::fstat(socket.fd, &info), 0);
        // fstat gives each socket's inode. Each TCP socket must appear exactly once, and every
        // other kind not at all.
        EXPECT_EQ(std::count(read.inodes.begin(), read.inodes.end(), info.st_ino),
                  socket.tcp ? 1 : 0);
        ::close(socket.fd);
    }
}

// A process's control group is told by the group's id, which the group's folder carries: a
// process moved into a group of its own has that group's, not this one's.
TEST(LinuxProcessTable, AProcessesControlGroupIsToldByItsId) {
    const LinuxProcessTable table;
    const std::int32_t self = LinuxProcessTable::currentPid();
    // An empty path means no group of its own could be made.
    const testing::OwnControlGroup group;
    if (group.path().empty())
        GTEST_SKIP() << "no control group of its own can be made here (no unified hierarchy, "
                        "or not root)";
    // The worker process runs in the new group, so its id must differ from the id of this
    // process's group.
    const testing::ForkedWorker moved(
        false, [](const void*, std::size_t, std::uint16_t&) { return true; }, nullptr, nullptr,
        group.path());
    struct stat folder {};
    ASSERT_EQ(::stat(group.path().c_str(), &folder), 0);
    // On the unified hierarchy, a group's id is the inode of its folder.
    EXPECT_EQ(table.cgroupId(moved.pid()), folder.st_ino);
    ASSERT_TRUE(table.cgroupId(self));
    EXPECT_NE(table.cgroupId(self), table.cgroupId(moved.pid()));
    // Pid 0 is not a process, so it has no group.
    EXPECT_FALSE(table.cgroupId(0));

    // A fixture of /proc has no unified hierarchy mounted: no group can be told.
    ProcFixture proc;
    proc.add({.pid = 40, .parent = 1});
    // Even with a cgroup entry present, a fixture root has no hierarchy mounted, so no id can be
    // found.
    proc.addEntry("40/cgroup");
    EXPECT_FALSE(fixtureTable(proc).cgroupId(40));
}

TEST(LinuxProcessTable, ListsOnlyNumericEntriesInAscendingOrder) {
    ProcFixture proc;
    for (const std::int32_t pid : {1000, 2, 31, 400})
        proc.add({.pid = pid, .parent = 1});
    // Non-numeric names, a number too large for a 32-bit pid, and 0 are all left out.
    proc.addEntry("self/");
    proc.addEntry("12ab/");
    proc.addEntry("99999999999/");
    proc.addEntry("0/");
    proc.setBootTime("1700000000");
    // The order is numeric, so 1000 comes last even though "1000" sorts before "2" as text.
    EXPECT_EQ(fixtureTable(proc).listPids(), (std::vector<std::int32_t>{2, 31, 400, 1000}));
}

TEST(LinuxProcessTable, BootTimeIsBtimeInSecondsSince2001) {
    // btime is in seconds since the Unix epoch and is shifted by kReferenceDateOffset; 978307200
    // is exactly that offset, so it gives 0.0. Zero, negative and non-numeric values give nothing.
    const struct {
        const char* btime;
        std::optional<double> expected;
    } cases[] = {
        {"1700000000", 1700000000.0 - kReferenceDateOffset},
        {"978307200", 0.0},
        {"0", std::nullopt},
        {"-5", std::nullopt},
        {"12x", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.btime);
        ProcFixture proc;
        proc.setBootTime(c.btime);
        EXPECT_EQ(fixtureTable(proc).bootTime(), c.expected);
    }
    // A root without a stat file has no boot time.
    ProcFixture empty;
    EXPECT_FALSE(fixtureTable(empty).bootTime().has_value());
}

TEST(LinuxProcessTable, LivenessProbeIsTheGivenOneAndNeverSeesNonPositiveIds) {
    ProcFixture proc;
    std::vector<std::int32_t> asked;
    LinuxProcessTable table(proc.root(), 5, [&](std::int32_t pid) {
        asked.push_back(pid);
        return pid == 42;
    });
    EXPECT_TRUE(table.isAlive(42));
    EXPECT_FALSE(table.isAlive(43));
    EXPECT_FALSE(table.isAlive(0));
    EXPECT_FALSE(table.isAlive(-1));
    // The probe is called only for positive ids; 0 and -1 are answered false without asking it.
    EXPECT_EQ(asked, (std::vector<std::int32_t>{42, 43}));
    // startPid returns the start pid given to the constructor unchanged.
    EXPECT_EQ(table.startPid(), 5);
}

TEST(LinuxProcessTable, RealProcIsReadForTheCallingProcess) {
    // The system table reads the real /proc and starts at this process.
    const auto& table = systemProcessTable();
    const std::int32_t self = LinuxProcessTable::currentPid();
    EXPECT_EQ(table.startPid(), self);
    EXPECT_TRUE(table.isAlive(self));
    EXPECT_GE(table.parentPid(self), 0);
    const auto exe = table.executablePath(self);
    ASSERT_TRUE(exe.has_value());
    // The path must end with the name of this test program.
    EXPECT_TRUE(exe->ends_with("/tests_platform")) << *exe;
    EXPECT_TRUE(table.cpuSeconds(self).has_value());
    EXPECT_TRUE(table.arguments(self).has_value());
    EXPECT_TRUE(table.bootTime().has_value());
    // The start time stays while the process runs.
    const auto started = table.startTime(self);
    ASSERT_TRUE(started.has_value());
    EXPECT_EQ(table.startTime(self), started);
    const auto parentStarted = table.startTime(table.parentPid(self));
    ASSERT_TRUE(parentStarted.has_value());
    // The parent existed before this process, so its start time in ticks cannot be later.
    EXPECT_LE(*parentStarted, *started);
    const auto pids = table.listPids();
    EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), self));
    // 0 and -1 are not single process ids, and the probe answers false for both.
    EXPECT_FALSE(LinuxProcessTable::signalProbe(0));
    EXPECT_FALSE(LinuxProcessTable::signalProbe(-1));
}

}  // namespace
}  // namespace velantrix

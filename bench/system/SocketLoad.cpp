// The command socket under load, at scale, and what the programs hold in memory meanwhile.
#include <atomic>
#include <stdexcept>
#include <thread>

#include "bench/system/Figures.hpp"
#include "bench/system/ProcessCost.hpp"
#include "bench/system/Samples.hpp"
#include "platform/testing/FakeCommandDaemon.hpp"

namespace velantrix::bench {
namespace {

constexpr int kClients = 8;
constexpr int kHeldAtScale = 128;

// What each assertion held may add to the daemon's private memory: its record, its share of the
// registry and of the state file's encoding.
constexpr std::int64_t kGrowthPerAssertionKiB = 4;

std::string mebibytes(std::uint64_t kib) {
    return fixed(static_cast<double>(kib) / 1024.0, 2) + " MiB";
}

MemoryUse memoryOf(std::int32_t pid, const char* program) {
    const auto use = ProcessCost::memory(pid);
    if (!use)
        throw std::runtime_error(std::string("the ") + program + " is gone");
    return *use;
}

// What /bin/sleep, a program that does nothing, holds, started and read here.
MemoryUse idleProgramMemory() {
    testing::EnvironmentChanges none;
    BackgroundProgram sleeper({"/bin/sleep", "600"}, none, "/dev/null");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return memoryOf(sleeper.pid(), "/bin/sleep");
}

// The rows of one program's memory: private memory (then the extra row, if any) and its own text
// against their targets, its resident size for information (most of it is the shared libraries'
// pages, see README).
void addMemoryRows(ResultTable& table, const std::string& program, const std::string& when,
                   const MemoryUse& use, const MemoryUse& floor, std::uint64_t privateTargetKiB,
                   std::uint64_t textTargetKiB, std::optional<ResultRow> extra = std::nullopt) {
    const std::string floorText = " (/bin/sleep)";
    table.add({program + " private memory, " + when, "<= " + mebibytes(privateTargetKiB),
               mebibytes(floor.privateAnonymous) + floorText, mebibytes(use.privateAnonymous),
               use.privateAnonymous <= privateTargetKiB});
    if (extra)
        table.add(std::move(*extra));
    table.add({program + " own text resident", "<= " + mebibytes(textTargetKiB),
               mebibytes(floor.ownText) + floorText, mebibytes(use.ownText),
               use.ownText <= textTargetKiB});
    table.add({program + " RSS, " + when, "-", mebibytes(floor.resident) + floorText,
               mebibytes(use.resident), std::nullopt});
}

// Round trips of 8 clients at once, each acquiring and releasing keys of its own, one request
// at a time.
struct Load {
    Samples requests;
    double perSecond = 0;
    int failures = 0;
};

Load clientLoad(const std::string& socket, int requestsEach) {
    std::vector<Samples> perClient(kClients);
    std::atomic<int> failures{0};
    const double start = nowMilliseconds();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            try {
                for (int i = 0; i < requestsEach / 2; ++i) {
                    const std::string key =
                        "bench:client" + std::to_string(c) + "-" + std::to_string(i);
                    for (const auto& request :
                         {BenchedSystem::acquireRequest(key), BenchedSystem::releaseRequest(key)}) {
                        const double begin = nowMilliseconds();
                        if (!BenchedSystem::requestAt(socket, request).ok)
                            ++failures;
                        perClient[c].add(millisecondsSince(begin));
                    }
                }
            } catch (const std::exception&) {
                ++failures;
            }
        });
    for (auto& client : clients)
        client.join();
    const double seconds = millisecondsSince(start) / 1000.0;
    Load load;
    for (const auto& samples : perClient)
        load.requests.addAll(samples);
    load.perSecond = static_cast<double>(load.requests.size()) / seconds;
    load.failures = failures;
    return load;
}

Samples acquireRoundTrips(const std::string& socket, const std::string& key, int count) {
    Samples samples;
    for (int i = 0; i < count; ++i)
        samples.add(acquireRoundTrip(socket, key));
    return samples;
}

}  // namespace

double acquireRoundTrip(const std::string& socket, const std::string& key) {
    const double start = nowMilliseconds();
    const bool accepted = BenchedSystem::requestAt(socket, BenchedSystem::acquireRequest(key)).ok;
    const double elapsed = millisecondsSince(start);
    if (!accepted || !BenchedSystem::requestAt(socket, BenchedSystem::releaseRequest(key)).ok)
        throw std::runtime_error("an acquire or its release was refused: " + key);
    return elapsed;
}

void measureSocketLoad(const BenchedSystem& system, const BenchOptions& options,
                       ResultTable& table) {
    // The floor: the same requests answered at once by a bare server (the tests' fake daemon,
    // one thread that reads a frame and writes {"ok":true}).
    testing::TempDir scratch;
    testing::FakeCommandDaemon bare(scratch.str() + "/bare.sock");
    const Load bareLoad = clientLoad(bare.socketPath(), options.clientRequestsEach);
    const Samples bareAcquire =
        acquireRoundTrips(bare.socketPath(), "bench:bare", options.scaleRounds);

    const std::string& socket = system.commandSocket();
    const Load load = clientLoad(socket, options.clientRequestsEach);
    table.add({"8 clients: round trips/s", ">= 2000 /s",
               fixed(bareLoad.perSecond, 0) + " /s (bare server)",
               fixed(load.perSecond, 0) + " /s" +
                   (load.failures > 0 ? " (" + std::to_string(load.failures) + " failed)" : ""),
               load.perSecond >= 2000 && load.failures == 0});
    table.add({"8 clients: p99 per request", "< 5 ms",
               milliseconds(bareLoad.requests.p99()) + " (bare server)",
               milliseconds(load.requests.p99()), load.requests.p99() < 5});

    // Scale: a new key's acquire with nothing else held, then with 127 others (128 in all).
    const Samples atOne = acquireRoundTrips(socket, "bench:alone", options.scaleRounds);
    std::optional<MemoryUse> daemonAtOne;
    for (int i = 0; i < kHeldAtScale - 1; ++i) {
        if (!system.request(BenchedSystem::acquireRequest("bench:held-" + std::to_string(i))).ok)
            throw std::runtime_error("the daemon refused to hold 127 assertions");
        if (!daemonAtOne)
            daemonAtOne = memoryOf(system.daemonPid(), "daemon");
    }
    const Samples atScale = acquireRoundTrips(socket, "bench:probe", options.scaleRounds);
    table.add({"acquire median at 1 held", "-",
               milliseconds(bareAcquire.median()) + " (bare server)", milliseconds(atOne.median()),
               std::nullopt});
    table.add(
        {"acquire median at 128 held", "<= 2x at 1 held",
         milliseconds(bareAcquire.median()) + " (bare server)",
         milliseconds(atScale.median()) + " = " + fixed(atScale.median() / atOne.median(), 2) + "x",
         atScale.median() <= 2 * atOne.median()});
    // Memory with 128 held (the probe's key is taken once more and kept).
    if (!system.request(BenchedSystem::acquireRequest("bench:probe")).ok)
        throw std::runtime_error("the 128th assertion was refused");
    const MemoryUse floor = idleProgramMemory();
    const MemoryUse daemon = memoryOf(system.daemonPid(), "daemon");
    const MemoryUse helper = memoryOf(system.helperPid(), "helper");
    const auto growth = static_cast<std::int64_t>(daemon.privateAnonymous) -
                        static_cast<std::int64_t>(daemonAtOne->privateAnonymous);
    const std::int64_t growthTarget = kGrowthPerAssertionKiB * (kHeldAtScale - 1);
    addMemoryRows(table, "daemon", "128 held", daemon, floor, 2 * 1024, 3 * 1024,
                  ResultRow{"daemon private growth, 1 to 128 held",
                            "<= " + std::to_string(growthTarget) + " KiB (" +
                                std::to_string(kGrowthPerAssertionKiB) + " KiB each)",
                            "-", std::to_string(growth) + " KiB", growth <= growthTarget});
    addMemoryRows(table, "helper", "blocking", helper, floor, 1024, 3 * 512);
    for (int i = 0; i < kHeldAtScale - 1; ++i)
        system.request(BenchedSystem::releaseRequest("bench:held-" + std::to_string(i)));
    system.request(BenchedSystem::releaseRequest("bench:probe"));
}

}  // namespace velantrix::bench

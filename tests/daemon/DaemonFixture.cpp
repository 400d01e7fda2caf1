/*
 * Sets up and drives a fixture that runs a real Daemon on fakes, with a temporary folder, a fake
 * /proc tree and manually advanced time. The constructor sets each test's starting conditions.
 * build() assembles the Daemon once from the fake machine's environment, and start() builds it,
 * starts it and runs what start-up posted. The other helpers either steer a fake and then settle
 * the scheduler, so the Daemon reacts before the test checks, or read the support folder's files
 * and the captured log back.
 */
#include "tests/daemon/DaemonFixture.hpp"

#include <filesystem>
#include <sstream>

#include "platform/linux/LinuxProcessTable.hpp"
#include "shared/model/Json.hpp"

namespace velantrix::testing {

namespace fs = std::filesystem;

DaemonFixture::DaemonFixture()
    : supportFolder((dir.path() / "support").string()),
      executable(dir.write("bin/VelantrixDaemon", "build 1")) {
    // The support folder is created even when a test writes no file into it.
    fs::create_directories(supportFolder);
    // By default a test sees a machine at 80 of 100 on mains power at 50 °C.
    power->setBattery(80, 100, false);
    setTemperature(50.0);
    proc.setBootTime(std::to_string(static_cast<long long>(700000000 + kReferenceDateOffset)));
}

DaemonFixture::~DaemonFixture() {
    // The Daemon is destroyed first, while the scheduler, fakes and folder it was built on still
    // exist.
    daemon.reset();
}

Daemon& DaemonFixture::build() {
    // A second call returns the same Daemon, so start() after build() does not rebuild it.
    if (daemon)
        return *daemon;
    const std::string root = proc.root();
    // A pid counts as alive only while its directory exists under the fake /proc root, so
    // removeProcess ends it.
    auto processes = std::make_shared<LinuxProcessTable>(
        root, 1, [root](std::int32_t pid) { return fs::exists(root + "/" + std::to_string(pid)); });
    DaemonEnvironment env =
        machine.environment(clock, scheduler, dir.str(), std::move(processes), backgroundWork);
    env.executablePath = executable;
    env.reconcileSeconds = reconcileSeconds;
    // An exit request is recorded in exitStatuses rather than ending the test process.
    env.exitProcess = [this](int status) { exitStatuses.push_back(status); };
    daemon = std::make_unique<Daemon>(std::move(env));
    daemon->statusBroadcaster().add(app, 1);
    return *daemon;
}

Daemon& DaemonFixture::start() {
    build();
    daemon->start();
    settle();
    return *daemon;
}

void DaemonFixture::writeConfig(const std::string& json) const {
    dir.write("support/config.json", json);
}

void DaemonFixture::writeState(const std::string& bytes) const {
    dir.write("support/state.json", bytes);
}

std::optional<std::string> DaemonFixture::stateBytes() const {
    return dir.read("support/state.json");
}

std::optional<PersistedDaemonState> DaemonFixture::state() const {
    const auto bytes = stateBytes();
    // Gives nullopt when no state file exists, and otherwise whatever decode returns.
    return bytes ? PersistedDaemonState::decode(*bytes) : std::nullopt;
}

std::vector<std::string> DaemonFixture::events() const {
    std::vector<std::string> kinds;
    // A missing events.log reads as empty and gives no events; each line is parsed as one JSON
    // object.
    std::istringstream in(dir.read("support/events.log").value_or(""));
    for (std::string line; std::getline(in, line);)
        kinds.push_back(json::parse(line).at("event").get<std::string>());
    return kinds;
}

void DaemonFixture::addProcess(std::int32_t pid, const std::string& name, const std::string& exe,
                               unsigned long long startTicks) {
    ProcFixture::Process process;
    process.startTicks = startTicks;
    process.pid = pid;
    process.parent = 1;
    process.comm = name;
    process.exe = exe;
    process.arguments = {exe};
    proc.add(process);
}

Assertion DaemonFixture::hook(const std::string& key, std::int32_t pid, std::optional<double> ttl,
                              bool display) const {
    // The tool is the text before the first colon, so "aider:a" gives "aider"; a key without a
    // colon is taken whole.
    const std::string tool = key.substr(0, key.find(':'));
    return Assertion::make(key, tool, std::nullopt, pid, tool, clock.now(), ttl,
                           AssertionOrigin::hook, display);
}

void DaemonFixture::moveLid(bool closed) {
    // The position is set before the notice, so the Daemon reads the new position when it reacts.
    lid->set(closed ? LidReading::Position::closed : LidReading::Position::open);
    lid->notify();
    settle();
}

void DaemonFixture::setTemperature(std::optional<double> celsius) {
    // The readout is cleared first, so nullopt leaves the sensors with no reading at all.
    temperature->readout = {};
    if (celsius)
        temperature->readout.celsius = {*celsius};
}

void DaemonFixture::setBattery(std::int64_t percent, bool onBattery) {
    power->setBattery(percent, 100, onBattery);
    power->notify();
    settle();
}

void DaemonFixture::replaceExecutable() {
    // The old file is removed, then a file with new contents is written at the same path.
    fs::remove(executable);
    dir.write("bin/VelantrixDaemon", "build 2");
}

// Counts matching lines, not occurrences; a line with the fragment twice counts once.
std::size_t DaemonFixture::loggedCount(const std::string& fragment) {
    std::size_t count = 0;
    for (const auto& line : logs.sink().lines())
        if (line.message.find(fragment) != std::string::npos)
            ++count;
    return count;
}

}  // namespace velantrix::testing

#include "tests/daemon/DaemonFixture.hpp"

#include <filesystem>
#include <sstream>

#include "VelantrixDaemon/monitors/SensorTemperatureReader.hpp"
#include "platform/linux/LinuxProcessTable.hpp"
#include "shared/model/Json.hpp"

namespace velantrix::testing {

namespace fs = std::filesystem;

DaemonFixture::DaemonFixture()
    : supportFolder((dir.path() / "support").string()),
      executable(dir.write("bin/VelantrixDaemon", "build 1")) {
    lid = lidOwned_.get();
    systemSleep = systemSleepOwned_.get();
    power = powerOwned_.get();
    temperature = temperatureOwned_.get();
    powerAssertions = powerAssertionsOwned_.get();
    fs::create_directories(supportFolder);
    power->setBattery(80, 100, false);
    setTemperature(50.0);
    proc.setBootTime(std::to_string(static_cast<long long>(700000000 + kReferenceDateOffset)));
}

DaemonFixture::~DaemonFixture() {
    daemon.reset();
}

Daemon& DaemonFixture::build() {
    if (daemon)
        return *daemon;
    DaemonEnvironment env;
    env.clock = &clock;
    env.scheduler = &scheduler;
    env.supportFolder = supportFolder;
    env.runtimeFolder = (dir.path() / "runtime").string();
    env.home = (dir.path() / "home").string();
    const std::string root = proc.root();
    env.processTable = std::make_shared<LinuxProcessTable>(
        root, 1, [root](std::int32_t pid) { return fs::exists(root + "/" + std::to_string(pid)); });
    env.commandRunner = commands;
    env.lidSensor = std::move(lidOwned_);
    env.systemSleep = std::move(systemSleepOwned_);
    env.powerSupplies = std::move(powerOwned_);
    env.temperatureReader = std::make_unique<SensorTemperatureReader>(std::move(temperatureOwned_));
    env.powerAssertions = std::move(powerAssertionsOwned_);
    env.processExitSource = exits;
    env.sleepInhibitor = inhibitor;
    env.displays = displays;
    env.soundOutput = sound;
    env.backgroundWork = std::make_shared<InlineBackgroundWork>();
    env.findProgram = [](std::string_view name) -> std::optional<std::string> {
        return "/usr/bin/" + std::string(name);
    };
    env.helperConnector = helper.connector();
    env.executablePath = executable;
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
    return bytes ? PersistedDaemonState::decode(*bytes) : std::nullopt;
}

std::vector<std::string> DaemonFixture::events() const {
    std::vector<std::string> kinds;
    std::istringstream in(dir.read("support/events.log").value_or(""));
    for (std::string line; std::getline(in, line);)
        kinds.push_back(json::parse(line).at("event").get<std::string>());
    return kinds;
}

void DaemonFixture::addProcess(std::int32_t pid, const std::string& name, const std::string& exe) {
    ProcFixture::Process process;
    process.pid = pid;
    process.parent = 1;
    process.comm = name;
    process.exe = exe;
    process.arguments = {exe};
    proc.add(process);
}

Assertion DaemonFixture::hook(const std::string& key, std::int32_t pid, std::optional<double> ttl,
                              bool display) const {
    const std::string tool = key.substr(0, key.find(':'));
    return Assertion::make(key, tool, std::nullopt, pid, tool, clock.now(), ttl,
                           AssertionOrigin::hook, display);
}

void DaemonFixture::moveLid(bool closed) {
    lid->set(closed ? LidReading::Position::closed : LidReading::Position::open);
    lid->notify();
    settle();
}

void DaemonFixture::setTemperature(std::optional<double> celsius) {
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
    fs::remove(executable);
    dir.write("bin/VelantrixDaemon", "build 2");
}

std::size_t DaemonFixture::loggedCount(const std::string& fragment) {
    std::size_t count = 0;
    for (const auto& line : logs.sink().lines())
        if (line.message.find(fragment) != std::string::npos)
            ++count;
    return count;
}

}  // namespace velantrix::testing

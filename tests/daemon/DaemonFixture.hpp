#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VelantrixDaemon/daemon/Daemon.hpp"
#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/ManualClock.hpp"
#include "platform/testing/ManualScheduler.hpp"
#include "shared/model/PersistedDaemonState.hpp"
#include "tests/daemon/DaemonFakes.hpp"
#include "tests/support/ProcFixture.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix::testing {

// A whole coordinator on fakes: a manually advanced clock and scheduler, a /proc tree, a lid,
// power supplies, temperature sensors, a scripted helper, a subscribed app and a temporary
// support folder. Tests drive it step by step and read back the helper's calls, the event log,
// the state file, the broadcasts and the log.
class DaemonFixture : public ::testing::Test {
  protected:
    DaemonFixture();
    ~DaemonFixture() override;

    // Builds the coordinator (not started); the fakes keep their current settings.
    Daemon& build();
    // Builds it when needed, starts it and runs what start-up posted.
    Daemon& start();
    // Runs every task posted so far (and those they post).
    void settle() { scheduler.runDue(); }
    void advance(double seconds) { scheduler.advance(seconds); }

    // Files of the support folder.
    void writeConfig(const std::string& json) const;
    void writeState(const std::string& bytes) const;
    std::optional<std::string> stateBytes() const;
    std::optional<PersistedDaemonState> state() const;
    // The raw values of the "event" key of events.log, in order.
    std::vector<std::string> events() const;

    // A process in the /proc tree, alive until removed, started at the clock tick given.
    void addProcess(std::int32_t pid, const std::string& name, const std::string& exe,
                    unsigned long long startTicks = ProcFixture::Process{}.startTicks);
    void removeProcess(std::int32_t pid) { proc.remove(pid); }
    // An acquire as the command socket builds it.
    Assertion hook(const std::string& key, std::int32_t pid = -1,
                   std::optional<double> ttl = std::nullopt, bool display = false) const;

    // The lid moved and the switch reported it.
    void moveLid(bool closed);
    void setTemperature(std::optional<double> celsius);
    void setBattery(std::int64_t percent, bool onBattery);
    // The executable file is replaced on disk.
    void replaceExecutable();

    bool logged(const std::string& fragment) { return logs.sink().contains(fragment); }
    std::size_t loggedCount(const std::string& fragment);

    ManualClock clock{800000000.0};
    ManualScheduler scheduler{clock};
    TempDir dir;
    ProcFixture proc;
    std::string supportFolder;
    std::string executable;
    ScopedLogCapture logs;

    // The doubles under the coordinator, and short names for steering them.
    FakeMachine machine{scheduler};
    FakeLidSensor* lid = machine.lid;
    // A service's lid notices (unavailable unless the test says otherwise).
    FakeLidNotices* lidNotices = machine.lidNotices;
    FakeSystemSleep* systemSleep = machine.systemSleep;
    FakePowerSupplies* power = machine.power;
    FakeTemperatureSensors* temperature = machine.temperature;
    std::shared_ptr<FakeProcessExitSource>& exits = machine.exits;
    std::shared_ptr<FakeDisplays>& displays = machine.displays;
    std::shared_ptr<FakeSoundOutput>& sound = machine.sound;
    std::shared_ptr<RecordingCommandRunner>& commands = machine.commands;
    std::shared_ptr<FakeSessionLocker>& sessionLocker = machine.sessionLocker;
    FakeHelper& helper = machine.helper;
    std::shared_ptr<CapturingApp> app = std::make_shared<CapturingApp>();
    // Runs the effectors' jobs (the screen lock, sounds) at once.
    std::shared_ptr<BackgroundWork> backgroundWork = std::make_shared<InlineBackgroundWork>();
    // The reconcile's period asked for, as by VELANTRIX_RECONCILE_SECONDS.
    std::optional<double> reconcileSeconds;
    std::vector<int> exitStatuses;

    std::unique_ptr<Daemon> daemon;
};

}  // namespace velantrix::testing

#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "VelantrixDaemon/daemon/DaemonEnvironment.hpp"
#include "VelantrixDaemon/monitors/SensorTemperatureReader.hpp"
#include "VelantrixDaemon/servers/HelperConnector.hpp"
#include "platform/BackgroundWork.hpp"
#include "platform/Clock.hpp"
#include "platform/CommandRunner.hpp"
#include "platform/Displays.hpp"
#include "platform/ProcessExitSource.hpp"
#include "platform/Scheduler.hpp"
#include "platform/SoundOutput.hpp"
#include "platform/testing/FakeInhibitorLocks.hpp"
#include "platform/testing/FakeLidNotices.hpp"
#include "platform/testing/FakeLidSensor.hpp"
#include "platform/testing/FakePowerAssertions.hpp"
#include "platform/testing/FakePowerSupplies.hpp"
#include "platform/testing/FakeSessionLocker.hpp"
#include "platform/testing/FakeSoundFileEncoder.hpp"
#include "platform/testing/FakeSystemSleep.hpp"
#include "platform/testing/FakeTcpConnectionTable.hpp"
#include "platform/testing/FakeTemperatureSensors.hpp"
#include "platform/testing/InlineBackgroundWork.hpp"
#include "shared/model/DaemonStatus.hpp"
#include "shared/model/DomainError.hpp"
#include "shared/model/XPCInterfaces.hpp"

namespace velantrix::testing {

// Exits the test reports by hand, for the watched process ids only.
class FakeProcessExitSource final : public ProcessExitSource {
  public:
    bool start(Notify notify) override {
        notify_ = std::move(notify);
        return true;
    }
    bool watch(std::int32_t pid) override {
        watched.insert(pid);
        return true;
    }
    void stop() override { notify_ = nullptr; }
    // Reports the exit the way the waiting thread would; false when the pid was not watched.
    bool exit(std::int32_t pid) {
        if (!notify_ || watched.erase(pid) == 0)
            return false;
        notify_(pid);
        return true;
    }
    std::set<std::int32_t> watched;

  private:
    Notify notify_;
};

// The built-in panel alone, unless the test attaches an external display.
class FakeDisplays final : public Displays {
  public:
    std::vector<OnlineDisplay> displays{{"card0-eDP-1", true, false}};
    std::optional<std::vector<OnlineDisplay>> onlineDisplays() const override { return displays; }
    DisplayWakeResult wake() override { return {}; }
    void attachExternal() { displays.push_back({"card0-HDMI-A-1", false, false}); }
};

// Remembers what was played; every playback ends at once.
class FakeSoundOutput final : public SoundOutput {
  public:
    bool isSystemOutputMuted() override { return false; }
    std::optional<std::string> systemSoundPath(const std::string& name) const override {
        return "/sounds/" + name + ".oga";
    }
    PlaybackResult play(const std::string& path, float, double) override {
        played.push_back(path);
        if (onPlay)
            onPlay();
        return {};
    }
    std::vector<std::string> played;
    std::function<void()> onPlay;
};

// Remembers each program run (every run succeeds) and each call to end them all.
class RecordingCommandRunner final : public CommandRunner {
  public:
    CommandResult run(const std::string& path, const std::vector<std::string>& arguments,
                      const CommandOptions&) override {
        runs.push_back({path, arguments});
        return {};
    }
    void terminateAll() override { ++terminations; }
    std::vector<std::pair<std::string, std::vector<std::string>>> runs;
    int terminations = 0;
};

// The privileged helper as a script: every setSleepBlocked call is recorded and, by the mode at
// the time of the call, answered with the state asked for, with the other state, with an error,
// or not at all until the test releases it. Answers arrive through the scheduler, never from
// inside the call.
class FakeHelper {
  public:
    // anotherUserBlocks: another user's wish keeps the computer blocked, so every call is
    // answered "blocked", as the helper tells the computer's state.
    enum class Mode { answer, mismatch, fail, hang, anotherUserBlocks };

    explicit FakeHelper(Scheduler& scheduler) : scheduler_(scheduler) {}

    Mode mode = Mode::answer;
    std::string version = "1.11.0";
    // Every state asked for, in order.
    std::vector<bool> calls;
    // Hand-overs of the block, answered "blocked" (or left hanging, by the mode).
    int handOvers = 0;
    int connections = 0;
    // The state this user's last answered call reached (another user's wish aside).
    bool blocked = false;
    // Questions about the computer's state.
    int stateQueries = 0;

    // Answers the calls left hanging, in order, with the state asked for.
    void answerHanging() {
        auto pending = std::move(hanging_);
        hanging_.clear();
        for (auto& reply : pending)
            reply();
    }
    std::size_t hangingCount() const { return hanging_.size(); }

    std::shared_ptr<HelperConnector> connector();

  private:
    class Proxy;
    class Connection;
    class Connector;

    Scheduler& scheduler_;
    std::vector<std::function<void()>> hanging_;
};

class FakeHelper::Proxy final : public HelperXPCProtocol {
  public:
    Proxy(FakeHelper& helper, XPCErrorHandler onError) : helper_(helper), onError_(onError) {}
    void setSleepBlocked(
        bool wanted,
        std::function<void(bool isBlocked, std::optional<DomainError> error)> reply) override {
        helper_.calls.push_back(wanted);
        FakeHelper& helper = helper_;
        auto answer = [&helper, wanted, reply] {
            helper.blocked = wanted;
            reply(wanted, std::nullopt);
        };
        switch (helper_.mode) {
            case Mode::answer:
                helper_.scheduler_.post(answer);
                break;
            case Mode::mismatch:
                helper_.scheduler_.post([reply, wanted] { reply(!wanted, std::nullopt); });
                break;
            case Mode::fail:
                helper_.scheduler_.post([reply, wanted] {
                    reply(wanted, DomainError("morvane.velantrix.helper", 1, "refused"));
                });
                break;
            case Mode::hang:
                helper_.hanging_.push_back(answer);
                break;
            case Mode::anotherUserBlocks:
                helper_.scheduler_.post([&helper, reply, wanted] {
                    helper.blocked = wanted;
                    reply(true, std::nullopt);
                });
                break;
        }
    }
    void sleepBlockedState(std::function<void(bool)> reply) override {
        ++helper_.stateQueries;
        helper_.scheduler_.post(
            [reply, state = helper_.blocked || helper_.mode == Mode::anotherUserBlocks] {
                reply(state);
            });
    }
    void version(std::function<void(std::string)> reply) override {
        helper_.scheduler_.post([reply, version = helper_.version] { reply(version); });
    }
    void handOverSleepBlock(BlockReply reply) override {
        ++helper_.handOvers;
        FakeHelper& helper = helper_;
        auto answer = [&helper, reply] {
            helper.blocked = true;
            reply(true, std::nullopt);
        };
        if (helper_.mode == Mode::hang)
            helper_.hanging_.push_back(answer);
        else
            helper_.scheduler_.post(answer);
    }

  private:
    FakeHelper& helper_;
    XPCErrorHandler onError_;
};

class FakeHelper::Connection final : public HelperConnection {
  public:
    explicit Connection(FakeHelper& helper) : helper_(helper) {}
    std::shared_ptr<HelperXPCProtocol> proxy(XPCErrorHandler onError) override {
        return std::make_shared<Proxy>(helper_, std::move(onError));
    }
    void invalidate() override {}

  private:
    FakeHelper& helper_;
};

class FakeHelper::Connector final : public HelperConnector {
  public:
    explicit Connector(FakeHelper& helper) : helper_(helper) {}
    std::shared_ptr<HelperConnection> connect(Events) override {
        ++helper_.connections;
        return std::make_shared<Connection>(helper_);
    }
    const std::string& socketPath() const override { return path_; }

  private:
    FakeHelper& helper_;
    std::string path_ = "/run/fake-helper.sock";
};

inline std::shared_ptr<HelperConnector> FakeHelper::connector() {
    return std::make_shared<Connector>(*this);
}

// A subscribed app that keeps every status pushed to it.
class CapturingApp final : public AppXPCProtocol {
  public:
    void statusChanged(XPCData status) override {
        statuses.push_back(DaemonStatus::decode(std::string(status.begin(), status.end())));
    }
    std::vector<DaemonStatus> statuses;
};

// Every platform piece of a coordinator as a double. The pieces a monitor owns move into the
// environment; the pointers stay for steering them.
struct FakeMachine {
    explicit FakeMachine(Scheduler& scheduler) : helper(scheduler) {}

    // The coordinator's environment over these doubles, in folder (support/, runtime/, home/),
    // with the given process table and worker for the state file. Call once.
    DaemonEnvironment environment(const Clock& clock, Scheduler& scheduler,
                                  const std::string& folder,
                                  std::shared_ptr<const ProcessTable> processes,
                                  std::shared_ptr<BackgroundWork> work) {
        DaemonEnvironment env;
        env.clock = &clock;
        env.scheduler = &scheduler;
        env.supportFolder = folder + "/support";
        env.runtimeFolder = folder + "/runtime";
        env.home = folder + "/home";
        env.processTable = std::move(processes);
        env.commandRunner = commands;
        env.lidSensor = std::move(lidOwned_);
        env.lidNotices.push_back(std::move(lidNoticesOwned_));
        env.systemSleep = std::move(systemSleepOwned_);
        env.powerSupplies = std::move(powerOwned_);
        env.temperatureReader =
            std::make_unique<SensorTemperatureReader>(std::move(temperatureOwned_));
        env.powerAssertions = std::move(powerAssertionsOwned_);
        env.tcpConnections = connections;
        env.processExitSource = exits;
        env.inhibitorLocks = inhibitorLocks;
        env.sessionLocker = sessionLocker;
        env.displays = displays;
        env.soundOutput = sound;
        env.soundFileEncoder = std::make_shared<FakeSoundFileEncoder>();
        env.backgroundWork = std::move(work);
        env.findProgram = [](std::string_view name) -> std::optional<std::string> {
            return "/usr/bin/" + std::string(name);
        };
        env.helperConnector = helper.connector();
        return env;
    }

  private:
    std::unique_ptr<FakeLidSensor> lidOwned_ = std::make_unique<FakeLidSensor>();
    std::unique_ptr<FakeLidNotices> lidNoticesOwned_ = std::make_unique<FakeLidNotices>("logind");
    std::unique_ptr<FakeSystemSleep> systemSleepOwned_ = std::make_unique<FakeSystemSleep>();
    std::unique_ptr<FakePowerSupplies> powerOwned_ = std::make_unique<FakePowerSupplies>();
    std::unique_ptr<FakeTemperatureSensors> temperatureOwned_ =
        std::make_unique<FakeTemperatureSensors>();
    std::unique_ptr<FakePowerAssertions> powerAssertionsOwned_ =
        std::make_unique<FakePowerAssertions>();

  public:
    FakeLidSensor* lid = lidOwned_.get();
    FakeLidNotices* lidNotices = lidNoticesOwned_.get();
    FakeSystemSleep* systemSleep = systemSleepOwned_.get();
    FakePowerSupplies* power = powerOwned_.get();
    FakeTemperatureSensors* temperature = temperatureOwned_.get();
    FakePowerAssertions* powerAssertions = powerAssertionsOwned_.get();
    std::shared_ptr<FakeTcpConnectionTable> connections =
        std::make_shared<FakeTcpConnectionTable>();
    std::shared_ptr<FakeProcessExitSource> exits = std::make_shared<FakeProcessExitSource>();
    std::shared_ptr<FakeDisplays> displays = std::make_shared<FakeDisplays>();
    std::shared_ptr<FakeSoundOutput> sound = std::make_shared<FakeSoundOutput>();
    std::shared_ptr<RecordingCommandRunner> commands = std::make_shared<RecordingCommandRunner>();
    std::shared_ptr<FakeInhibitorLocks> inhibitorLocks = [] {
        auto locks = std::make_shared<FakeInhibitorLocks>();
        locks->answerAtOnce = true;
        return locks;
    }();
    std::shared_ptr<FakeSessionLocker> sessionLocker = [] {
        auto locker = std::make_shared<FakeSessionLocker>();
        locker->outcome = SessionLockOutcome{{"2"}, {}};
        return locker;
    }();
    FakeHelper helper;
};

}  // namespace velantrix::testing

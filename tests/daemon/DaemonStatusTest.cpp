#include <gtest/gtest.h>

#include "VelantrixDaemon/servers/CLIRequestHandler.hpp"
#include "platform/FileSystem.hpp"
#include "platform/testing/ManualBackgroundWork.hpp"
#include "shared/model/Base64.hpp"
#include "shared/model/CLIFraming.hpp"
#include "shared/model/CLIRequestValidator.hpp"
#include "tests/daemon/DaemonFixture.hpp"

namespace velantrix::testing {
namespace {

class DaemonStatusAndSettings : public DaemonFixture {
  protected:
    // The command socket's answer to a request for the key claude-code:a.
    CLIResponse ask(CLIRequestHandler& handler, CLIRequest::Op op) {
        CLIRequest request;
        request.op = op;
        request.key = "claude-code:a";
        request.tool = "claude-code";
        std::optional<CLIResponse> answer;
        handler.handle(request, [&](CLIResponse response) { answer = std::move(response); });
        settle();
        EXPECT_TRUE(answer && answer->ok);
        return answer.value_or(CLIResponse{});
    }
};

// The warning while the block is wanted and not in place, for the cause given.
std::string notInPlace(const std::string& cause) {
    return "The sleep block is not in place, so your computer may sleep at any time. Cause: " +
           cause +
           " `systemctl status velantrix-helper.socket` shows whether the helper runs. Retrying.";
}
const std::string kApplyWarning =
    notInPlace("The helper at /run/fake-helper.sock could not block sleep: refused.");
const std::string kOverdueWarning = notInPlace("The helper has not answered for more than 2 s.");
const char* const kTemperatureWarning =
    "CPU temperature is unreadable, so the thermal cutout can't trigger.";
const char* const kLidWarning =
    "The lid's state is unreadable, so it counts as open and the safety cutouts can't trigger.";
const char* const kDisplayWarning =
    "A display hold is active but the lid is closed with no other display — the agent behind it "
    "can't see the screen.";

TEST_F(DaemonStatusAndSettings, NothingHeldGivesNoWarningsWhateverElseIsWrong) {
    setTemperature(std::nullopt);
    helper.mode = FakeHelper::Mode::fail;
    Daemon& d = start();
    const auto status = d.statusNow();
    EXPECT_FALSE(status.isBlocking);
    EXPECT_TRUE(status.warnings.empty());
    EXPECT_FALSE(status.cpuTemperatureCelsius);
    EXPECT_EQ(status.daemonBootID, d.bootID());
    EXPECT_FALSE(status.lastEvent);
}

TEST_F(DaemonStatusAndSettings, WarningsComeInOrderAndTheDisplayOneOnce) {
    setTemperature(std::nullopt);
    Daemon& d = start();
    moveLid(true);
    helper.mode = FakeHelper::Mode::fail;
    d.acquireNow(hook("claude-code:a", -1, std::nullopt, true));
    d.acquireNow(hook("codex:b", -1, std::nullopt, true));
    settle();
    EXPECT_EQ(d.statusNow().warnings,
              (std::vector<std::string>{kApplyWarning, kTemperatureWarning, kDisplayWarning}));

    // With the thermal cutout off there is no temperature warning; with another display
    // attached no display warning.
    writeConfig(R"({"thermalCutoutEnabled": false})");
    d.reloadSettings();
    displays->attachExternal();
    EXPECT_EQ(d.statusNow().warnings, std::vector<std::string>{kApplyWarning});

    // A latched cutout leads the list, also with nothing held.
    d.handleThermalCutout();
    settle();
    const auto status = d.statusNow();
    EXPECT_EQ(status.warnings, std::vector<std::string>{*d.cutoutLatch().blockedMessage()});
    EXPECT_FALSE(status.isBlocking);
    EXPECT_EQ(status.lastEvent, DaemonEvent::thermalCutout);
    EXPECT_TRUE(status.lidClosed);
    EXPECT_TRUE(status.helperConnected);
}

// The status claims the block only once the helper has applied it: a helper that answers (it did
// at start) but has not answered this acquire's request yet leaves the block asked for, not in
// place. A reconcile asking again for a block in place leaves it in place meanwhile, and a new
// wish to block after a release waits for its own answer.
TEST_F(DaemonStatusAndSettings, TheBlockCountsAsInPlaceOnlyOnceTheHelperHasAppliedIt) {
    Daemon& d = start();
    ASSERT_TRUE(d.statusNow().helperConnected);
    helper.mode = FakeHelper::Mode::hang;
    d.acquireNow(hook("claude-code:a"));
    settle();
    EXPECT_TRUE(d.statusNow().isBlocking);
    EXPECT_TRUE(d.statusNow().helperConnected);
    EXPECT_FALSE(d.statusNow().sleepBlockConfirmed) << "asked for, not answered yet";
    EXPECT_FALSE(d.statusNow().blockInPlace());

    helper.answerHanging();
    settle();
    EXPECT_TRUE(d.statusNow().sleepBlockConfirmed);
    EXPECT_TRUE(d.statusNow().blockInPlace());

    advance(Daemon::reconcileInterval);  // asked again, left hanging
    ASSERT_EQ(helper.hangingCount(), 1u);
    EXPECT_TRUE(d.statusNow().blockInPlace()) << "the block stays in place while asked again";
    helper.mode = FakeHelper::Mode::answer;
    helper.answerHanging();
    settle();

    d.releaseNow("claude-code:a");
    settle();
    EXPECT_TRUE(d.statusNow().sleepBlockConfirmed) << "nothing to confirm while not blocking";
    helper.mode = FakeHelper::Mode::hang;
    d.acquireNow(hook("claude-code:b"));
    settle();
    EXPECT_FALSE(d.statusNow().sleepBlockConfirmed) << "the new wish waits for its own answer";
}

// What the status and the answers to an acquire or a hold say is what the helper has done: a
// helper that does not answer is not "connected", and while something is held without the block
// in place both say so.
TEST_F(DaemonStatusAndSettings, TheStatusAndTheAnswersSayWhenTheBlockIsNotInPlace) {
    helper.mode = FakeHelper::Mode::hang;
    Daemon& d = start();
    CLIRequestHandler handler(d, clock);
    const auto ask = [&](CLIRequest::Op op) { return this->ask(handler, op); };

    // Asked, not answered yet: not connected, but nothing known to be wrong either.
    EXPECT_FALSE(d.statusNow().helperConnected);
    EXPECT_FALSE(ask(CLIRequest::Op::acquire).sleepBlockWarning);
    EXPECT_TRUE(d.statusNow().warnings.empty());

    // Overdue: the block it was asked for is not in place.
    advance(HelperClient::kAnswerOverdueSeconds);
    EXPECT_FALSE(d.statusNow().helperConnected);
    EXPECT_EQ(d.statusNow().warnings, std::vector<std::string>{kOverdueWarning});
    EXPECT_EQ(ask(CLIRequest::Op::acquire).sleepBlockWarning, kOverdueWarning);
    EXPECT_EQ(ask(CLIRequest::Op::hold).sleepBlockWarning, kOverdueWarning);
    EXPECT_FALSE(ask(CLIRequest::Op::status).sleepBlockWarning);

    // It answers: connected, nothing to warn of.
    helper.mode = FakeHelper::Mode::answer;
    helper.answerHanging();
    settle();
    EXPECT_TRUE(d.statusNow().helperConnected);
    EXPECT_TRUE(d.statusNow().warnings.empty());
    EXPECT_FALSE(ask(CLIRequest::Op::acquire).sleepBlockWarning);

    // It answers that it failed: connected (it answers), and the block is not in place.
    helper.mode = FakeHelper::Mode::fail;
    advance(Daemon::reconcileInterval);
    EXPECT_TRUE(d.statusNow().helperConnected);
    EXPECT_EQ(d.statusNow().warnings, std::vector<std::string>{kApplyWarning});
    EXPECT_EQ(ask(CLIRequest::Op::acquire).sleepBlockWarning, kApplyWarning);
}

// The helper tells the computer's state: lifting this user's block while another user keeps the
// computer awake is answered "blocked", and that is what was asked. No warning follows, neither
// in the status nor in the answer to the next acquire, which comes before the helper has
// confirmed the block again.
TEST_F(DaemonStatusAndSettings, AnotherUserKeepingTheComputerAwakeIsNoFailure) {
    Daemon& d = start();
    CLIRequestHandler handler(d, clock);
    EXPECT_FALSE(ask(handler, CLIRequest::Op::acquire).sleepBlockWarning);
    helper.mode = FakeHelper::Mode::anotherUserBlocks;
    EXPECT_TRUE(d.releaseNow("claude-code:a"));
    settle();
    EXPECT_EQ(helper.calls, (std::vector<bool>{false, true, false}));
    EXPECT_FALSE(d.helperClient().lastApplyFailed());
    EXPECT_TRUE(d.statusNow().warnings.empty());

    helper.mode = FakeHelper::Mode::hang;
    EXPECT_FALSE(ask(handler, CLIRequest::Op::acquire).sleepBlockWarning);
    EXPECT_TRUE(d.statusNow().warnings.empty());
    EXPECT_EQ(helper.hangingCount(), 1u);
    for (const auto& line : logs.sink().lines())
        EXPECT_NE(line.level, LogLevel::error) << line.message;
}

// With nothing held here, a status request asks the helper whether the computer is blocked all
// the same: then another user's Velantrix keeps it awake, and the status says so, as does the
// answer to a release-all. The status follows that user's block as it comes and goes, also one
// that came after this user's release; while this user holds something the helper is not asked.
TEST_F(DaemonStatusAndSettings, TheStatusAndReleaseAllSayWhenAnotherUserKeepsTheComputerAwake) {
    Daemon& d = start();
    CLIRequestHandler handler(d, clock);
    const auto othersKeepAwake = [&] {
        const CLIResponse answer = ask(handler, CLIRequest::Op::status);
        return DaemonStatus::decode(answer.statusJSON.value_or("")).anotherUserKeepsAwake;
    };
    EXPECT_FALSE(othersKeepAwake());
    ask(handler, CLIRequest::Op::acquire);
    helper.mode = FakeHelper::Mode::anotherUserBlocks;
    const int queries = helper.stateQueries;
    EXPECT_FALSE(othersKeepAwake());
    EXPECT_EQ(helper.stateQueries, queries);

    const CLIResponse released = ask(handler, CLIRequest::Op::releaseAll);
    EXPECT_EQ(released.releasedCount, 1);
    EXPECT_EQ(released.anotherUserKeepsAwake, true);
    EXPECT_TRUE(d.statusNow().anotherUserKeepsAwake);
    EXPECT_TRUE(othersKeepAwake());
    EXPECT_TRUE(d.statusNow().warnings.empty());

    helper.mode = FakeHelper::Mode::answer;
    EXPECT_FALSE(othersKeepAwake());
    EXPECT_EQ(ask(handler, CLIRequest::Op::releaseAll).anotherUserKeepsAwake, std::nullopt);
    helper.mode = FakeHelper::Mode::anotherUserBlocks;
    EXPECT_TRUE(othersKeepAwake());
}

// A display hold that logind refuses is told, not reported as kept: the hold's answer waits a
// moment for logind's and carries the refusal, as the status and a later acquire that wants the
// display do, until logind grants the lock at the next reconcile. Without an answer from logind
// the hold is answered after that moment all the same.
TEST_F(DaemonStatusAndSettings, ADisplayHoldLogindRefusesIsToldUntilLogindGrantsIt) {
    const std::string refused =
        "The display is not kept on, so the screen may blank or lock while an agent reads it. "
        "Cause: Cannot take the idle inhibitor lock from logind: Permission denied. Retrying.";
    FakeInhibitorLocks& locks = *machine.inhibitorLocks;
    locks.answerAtOnce = false;
    Daemon& d = start();
    CLIRequestHandler handler(d, clock);
    const auto send = [&](CLIRequest::Op op, const std::string& key) {
        CLIRequest request;
        request.op = op;
        request.key = key;
        request.tool = "claude-code";
        request.display = true;
        auto answer = std::make_shared<std::optional<CLIResponse>>();
        handler.handle(request, [answer](CLIResponse response) { *answer = std::move(response); });
        settle();
        return answer;
    };

    const auto held = send(CLIRequest::Op::hold, "");
    EXPECT_FALSE(*held) << "the answer waits for logind's";
    ASSERT_TRUE(locks.refuse("cannot take the idle inhibitor lock from logind: Permission denied"));
    settle();
    ASSERT_TRUE(*held);
    EXPECT_TRUE((*held)->holdKey);
    EXPECT_EQ((*held)->displayHoldWarning, refused);
    EXPECT_EQ(d.statusNow().warnings, std::vector<std::string>{refused});
    const auto acquired = send(CLIRequest::Op::acquire, "claude-code:screen");
    ASSERT_TRUE(*acquired);
    EXPECT_EQ((*acquired)->displayHoldWarning, refused);

    locks.answerAtOnce = true;
    d.reconcile();
    settle();
    EXPECT_TRUE(d.displayHold().isHeld());
    EXPECT_TRUE(d.statusNow().warnings.empty());

    d.forceReleaseAll({});
    settle();
    locks.answerAtOnce = false;
    const auto unanswered = send(CLIRequest::Op::hold, "");
    EXPECT_FALSE(*unanswered);
    advance(Daemon::displayAnswerWait);
    ASSERT_TRUE(*unanswered);
    EXPECT_EQ((*unanswered)->displayHoldWarning, std::nullopt);
}

// The temperature in a status is read off the main loop: an ACPI thermal zone waits for the
// embedded controller, which a wedged firmware holds for seconds. A request waits a moment for a
// fresh reading and is then answered with the last one; requests meanwhile share one read.
TEST_F(DaemonStatusAndSettings, AStatusRequestWaitsAMomentForTheTemperatureNotForAHeldUpSensor) {
    auto work = std::make_shared<ManualBackgroundWork>();
    backgroundWork = work;
    setTemperature(61);
    Daemon& d = start();
    std::vector<std::optional<double>> answers;
    const auto ask = [&] {
        d.currentStatus(
            [&](DaemonStatus status) { answers.push_back(status.cpuTemperatureCelsius); });
    };

    ask();
    settle();
    EXPECT_EQ(temperature->reads, 0) << "nothing is read on the main loop";
    EXPECT_TRUE(answers.empty());
    work->runAll();
    settle();
    EXPECT_EQ(answers, (std::vector<std::optional<double>>{61.0})) << "a fresh reading at once";

    answers.clear();
    setTemperature(70);
    ask();
    ask();
    advance(Daemon::statusReadingWait - 0.01);
    EXPECT_TRUE(answers.empty());
    advance(0.01);
    EXPECT_EQ(answers, (std::vector<std::optional<double>>{61.0, 61.0}))
        << "a sensor that does not answer: the last reading, after a moment";
    ask();
    advance(Daemon::statusReadingWait);
    EXPECT_EQ(answers.size(), 3u);
    EXPECT_EQ(work->pending(), 1u) << "one read at a time, however many ask";

    work->runAll();
    settle();
    answers.clear();
    d.acquireNow(hook("claude-code:a"));
    settle();
    ask();
    EXPECT_EQ(answers, (std::vector<std::optional<double>>{70.0}))
        << "while blocking the temperature is polled anyway: answered at once";
}

// A temperature read that never returns (a wedged ACPI zone or embedded controller): within two
// poll intervals the status carries no temperature but the unreadable warning, the stall is
// logged once however long it lasts, and a reading that comes back clears the warning.
TEST_F(DaemonStatusAndSettings, AWedgedTemperatureSensorShowsAsUnreadableUntilAReadingComes) {
    auto work = std::make_shared<ManualBackgroundWork>();
    backgroundWork = work;
    setTemperature(50);
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a"));
    work->runWith(scheduler);
    ASSERT_EQ(d.statusNow().cpuTemperatureCelsius, 50.0);
    ASSERT_TRUE(d.statusNow().warnings.empty());

    // Runs what is due until the thermal poll `in` seconds from now, then holds the read that
    // poll starts (the session files are read on the background work too, every 10 s).
    const auto holdPollRead = [&](double in) {
        work->runWith(scheduler, in - 0.5);
        advance(0.5);
        EXPECT_EQ(work->pending(), 1u);
        return work->take();
    };
    auto stuck = holdPollRead(ThermalMonitor::pollInterval);  // a read that does not return
    advance(ThermalMonitor::pollInterval + 1);
    EXPECT_EQ(d.statusNow().cpuTemperatureCelsius, std::nullopt);
    EXPECT_EQ(d.statusNow().warnings, std::vector<std::string>{kTemperatureWarning});

    auto retry = holdPollRead(ThermalMonitor::pollInterval - 1);  // stalled: read again behind it
    work->runWith(scheduler, 600);
    EXPECT_EQ(d.thermalMonitor().readsOut(), 2);
    EXPECT_EQ(d.statusNow().warnings, std::vector<std::string>{kTemperatureWarning});
    EXPECT_EQ(loggedCount("CPU temperature: a read has been out for 30 s"), 1u);

    setTemperature(55);
    retry();
    settle();
    EXPECT_EQ(d.statusNow().cpuTemperatureCelsius, 55.0);
    EXPECT_TRUE(d.statusNow().warnings.empty());
}

// After a quiet spell (nothing held, so the temperature was not read for longer than a reading
// counts) the next acquire is told to the app before the temperature read it starts comes back.
// That is no stall: the status calls the sensor unreadable only once that read comes back without
// a value, or stalls. A reading that changes the warnings is broadcast; one that only brings a
// temperature is not.
TEST_F(DaemonStatusAndSettings,
       AReadAfterAQuietSpellIsNoStallAndAReadingThatChangesTheWarningsIsTold) {
    auto work = std::make_shared<ManualBackgroundWork>();
    backgroundWork = work;
    Daemon& d = start();
    work->runWith(scheduler);
    std::size_t told = 0;
    // What the app was told since the last call: the warnings of each broadcast.
    const auto broadcastWarnings = [&] {
        std::vector<std::vector<std::string>> warnings;
        for (; told < app->statuses.size(); ++told)
            warnings.push_back(app->statuses[told].warnings);
        return warnings;
    };
    // Releases what is held, lets a quiet spell go by and acquires the key; the reads it starts
    // are held.
    const auto acquireAfterAQuietSpell = [&](const std::string& key) {
        for (const auto& assertion : d.registry().snapshot())
            d.releaseNow(assertion.key);
        work->runWith(scheduler, 10 * ThermalMonitor::maxReadingAge);
        broadcastWarnings();
        d.acquireNow(hook(key));
        settle();
        EXPECT_TRUE(d.thermalMonitor().isReading());
        const auto warnings = broadcastWarnings();
        EXPECT_FALSE(warnings.empty());
        for (const auto& each : warnings)
            EXPECT_TRUE(each.empty()) << each.front();
        const auto status = d.statusNow();
        EXPECT_TRUE(status.warnings.empty());
        EXPECT_EQ(status.cpuTemperatureCelsius, std::nullopt) << "the last reading is old";
    };
    using Told = std::vector<std::vector<std::string>>;

    {
        SCOPED_TRACE("a sensor that answers");
        acquireAfterAQuietSpell("claude-code:a");
        work->runWith(scheduler);
        EXPECT_EQ(d.statusNow().cpuTemperatureCelsius, 50.0);
        EXPECT_TRUE(d.statusNow().warnings.empty());
        EXPECT_EQ(broadcastWarnings(), Told{}) << "a new temperature alone is not broadcast";
    }
    {
        SCOPED_TRACE("a sensor that answers without a value");
        setTemperature(std::nullopt);
        acquireAfterAQuietSpell("codex:b");
        work->runWith(scheduler);
        EXPECT_EQ(d.statusNow().warnings, std::vector<std::string>{kTemperatureWarning});
        EXPECT_EQ(broadcastWarnings(), Told{{kTemperatureWarning}});
        setTemperature(52);
        work->runWith(scheduler, ThermalMonitor::pollInterval);
        EXPECT_EQ(d.statusNow().cpuTemperatureCelsius, 52.0);
        EXPECT_EQ(broadcastWarnings(), Told{{}}) << "the warning is gone";
        work->runWith(scheduler, ThermalMonitor::pollInterval);
        EXPECT_EQ(broadcastWarnings(), Told{});
    }
    {
        SCOPED_TRACE("a sensor that does not answer");
        acquireAfterAQuietSpell("claude-code:c");
        advance(ThermalMonitor::maxReadingAge + 1);  // the read stalls
        EXPECT_EQ(d.statusNow().warnings, std::vector<std::string>{kTemperatureWarning});
        EXPECT_EQ(broadcastWarnings(), Told{{kTemperatureWarning}});
        work->runWith(scheduler);
        EXPECT_TRUE(d.statusNow().warnings.empty());
        EXPECT_EQ(broadcastWarnings(), Told{{}});
    }
}

// The app that saw the sensor answer quits, the warning that the sensor is unreadable comes while
// no app listens, and a new app subscribes: it is answered with the warning, and it must be told
// when the warning goes, like any subscriber.
TEST_F(DaemonStatusAndSettings, AnAppThatSubscribesWhileAWarningStandsIsToldWhenItGoes) {
    auto work = std::make_shared<ManualBackgroundWork>();
    backgroundWork = work;
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a"));
    work->runWith(scheduler);
    ASSERT_TRUE(d.statusNow().warnings.empty());

    d.statusBroadcaster().remove(1);
    setTemperature(std::nullopt);
    for (int poll = 0; poll < 10 && d.statusNow().warnings.empty(); ++poll)
        work->runWith(scheduler, ThermalMonitor::pollInterval);
    ASSERT_EQ(d.statusNow().warnings, std::vector<std::string>{kTemperatureWarning});

    // Subscribed as the app service does it: added, then answered with the current status.
    auto late = std::make_shared<CapturingApp>();
    d.statusBroadcaster().add(late, 2);
    std::optional<DaemonStatus> answer;
    d.currentStatus([&](DaemonStatus status) { answer = std::move(status); });
    settle();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->warnings, std::vector<std::string>{kTemperatureWarning});

    setTemperature(50);
    work->runWith(scheduler, ThermalMonitor::pollInterval);
    ASSERT_EQ(d.statusNow().cpuTemperatureCelsius, 50.0);
    ASSERT_TRUE(d.statusNow().warnings.empty());
    const DaemonStatus& lastTold = late->statuses.empty() ? *answer : late->statuses.back();
    EXPECT_TRUE(lastTold.warnings.empty())
        << "the app was last told that a sensor that answers is unreadable ("
        << late->statuses.size() << " statuses pushed to it)";
}

// A lid switch whose read never returns (a wedged embedded controller) counts as open, and the
// safety cutouts trip only with the lid closed: while something is held the status says that they
// cannot, until a reading comes back. A switch that answers but cannot be read says the same.
TEST_F(DaemonStatusAndSettings, AnUnreadableLidShowsInTheStatusWhileSomethingIsHeld) {
    auto work = std::make_shared<ManualBackgroundWork>();
    backgroundWork = work;
    setTemperature(50);
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a"));
    work->runWith(scheduler);
    ASSERT_TRUE(d.statusNow().warnings.empty());

    lid->set(LidReading::Position::closed);
    lid->notify();
    settle();
    ASSERT_EQ(work->pending(), 1u);
    auto stuck = work->take();  // the lid's read, which does not return
    advance(2 * LidStateMonitor::pollInterval + 1);
    EXPECT_FALSE(d.statusNow().lidClosed);
    EXPECT_EQ(d.statusNow().warnings, std::vector<std::string>{kLidWarning});

    stuck();
    settle();
    EXPECT_TRUE(d.statusNow().lidClosed);
    EXPECT_TRUE(d.statusNow().warnings.empty()) << "a reading came back";

    lid->reading = {LidReading::Position::open, "/proc/acpi/button/lid/LID0/state: I/O error"};
    lid->notify();
    work->runWith(scheduler);
    EXPECT_EQ(d.statusNow().warnings, std::vector<std::string>{kLidWarning});
    lid->set(LidReading::Position::open);
    lid->notify();
    work->runWith(scheduler);
    EXPECT_TRUE(d.statusNow().warnings.empty());
}

// The warning's cause is what happened, as a user reads it, not a line of the log's own wording.
TEST_F(DaemonStatusAndSettings, TheCauseOfABlockNotInPlaceSaysWhatHappened) {
    struct Case {
        FakeHelper::Mode mode;
        std::string cause;
    };
    const Case cases[] = {
        {FakeHelper::Mode::mismatch,
         "The helper at /run/fake-helper.sock answered that the sleep block is off."},
        {FakeHelper::Mode::fail,
         "The helper at /run/fake-helper.sock could not block sleep: refused."},
    };
    Daemon& d = start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cause);
        helper.mode = c.mode;
        d.acquireNow(hook("claude-code:a"));
        settle();
        EXPECT_EQ(d.statusNow().warnings, std::vector<std::string>{notInPlace(c.cause)});
        helper.mode = FakeHelper::Mode::answer;
        d.releaseNow("claude-code:a");
        settle();
    }
}

TEST_F(DaemonStatusAndSettings, GenerationMovesWithEveryMutationOnly) {
    Daemon& d = start();
    const auto first = d.statusNow().generation;
    EXPECT_EQ(d.statusNow().generation, first);
    d.acquireNow(hook("claude-code:a"));
    const auto second = d.statusNow().generation;
    EXPECT_NE(second, first);
    // A repeated acquire still mutates (it refreshes the assertion).
    d.acquireNow(hook("claude-code:a"));
    EXPECT_NE(d.statusNow().generation, second);
}

TEST_F(DaemonStatusAndSettings, AReloadPushesTheNewValuesIntoTheMonitors) {
    writeConfig(R"({"processSniffingEnabled": true, "autoAcquireForKnownAgents": true})");
    Daemon& d = start();
    d.acquireNow(hook("claude-code:a"));
    settle();
    EXPECT_TRUE(d.isSweepTimerRunning());
    const auto broadcasts = app->statuses.size();

    writeConfig(R"({"agentWaitingGraceMinutes": 500, "idleReleaseSeconds": 45,
                    "idleReleaseEnabled": false, "thermalThresholdCelsius": 70,
                    "thermalCutoutEnabled": false, "lowBatteryThresholdPercent": 30,
                    "lowBatteryCutoutEnabled": false, "agentWaitingPolicy": "sleep",
                    "autoAcquireForKnownAgents": false})");
    d.reloadSettings();
    EXPECT_EQ(d.sessionStatusMonitor().graceSeconds(), 7200);
    EXPECT_EQ(d.sessionStatusMonitor().policy(), AgentWaitingPolicy::sleep);
    EXPECT_EQ(d.idleMonitor().idleThresholdSeconds(), 45);
    EXPECT_FALSE(d.idleMonitor().enabled());
    EXPECT_EQ(d.thermalMonitor().thresholdCelsius(), 70);
    EXPECT_FALSE(d.thermalMonitor().enabled());
    EXPECT_EQ(d.batteryMonitor().thresholdPercent(), 30);
    EXPECT_FALSE(d.batteryMonitor().enabled());
    // Sniffing stops at once; nothing is broadcast or written.
    EXPECT_FALSE(d.isSweepTimerRunning());
    EXPECT_EQ(app->statuses.size(), broadcasts);
}

// A config.json with problems is still used as far as it goes; each problem is a warning in
// the log at start and at every reload, and the status carries one warning while they last.
TEST_F(DaemonStatusAndSettings, AConfigFileWithProblemsIsToldOfUntilItIsCorrected) {
    writeConfig(R"({"soundVolum": 0.3, "thermalThresholdCelsius": 200,
                    "idleReleaseSeconds": "abc", "agentWaitingPolicy": "nap",
                    "lockOnLidClose": false})");
    Daemon& d = start();
    const std::vector<std::string> told = {
        "config.json: 'agentWaitingPolicy' is \"nap\", not one of \"keepAwake\", \"grace\", "
        "\"sleep\", so its default \"grace\" is used",
        "config.json: 'idleReleaseSeconds' is \"abc\", not a whole number, so its default 90 is "
        "used",
        "config.json: 'thermalThresholdCelsius' is 200, out of range (50 to 105), so 105 is used",
        "config.json: unknown key 'soundVolum', ignored",
    };
    EXPECT_EQ(logs.sink().messages("Daemon", LogLevel::warning), told);
    // What could be read is used, and the rest takes its fallback.
    EXPECT_FALSE(d.settings().lockOnLidClose);
    EXPECT_EQ(d.settings().thermalThresholdCelsius, 105);
    EXPECT_EQ(d.settings().idleReleaseSeconds, 90);
    const std::string warning =
        "config.json has 4 problems (the daemon's log names each), the first: "
        "'agentWaitingPolicy' is \"nap\", not one of \"keepAwake\", \"grace\", \"sleep\", so its "
        "default \"grace\" is used. Correct the file, then restart the daemon (`systemctl --user "
        "restart velantrix-daemon`).";
    EXPECT_EQ(d.statusNow().warnings, std::vector<std::string>{warning});

    // Each reload tells again what is still wrong.
    writeConfig(R"({"soundVolum": 0.3, "lockOnLidClose": false})");
    d.reloadSettings();
    std::vector<std::string> toldAgain = told;
    toldAgain.push_back(told.back());
    EXPECT_EQ(logs.sink().messages("Daemon", LogLevel::warning), toldAgain);
    EXPECT_EQ(d.statusNow().warnings,
              std::vector<std::string>{"config.json has a problem: unknown key 'soundVolum', "
                                       "ignored. Correct the file, then restart the daemon "
                                       "(`systemctl --user restart velantrix-daemon`)."});

    // Corrected, the file is read without a word and the warning goes.
    writeConfig(R"({"soundVolume": 0.3, "lockOnLidClose": false})");
    d.reloadSettings();
    EXPECT_EQ(logs.sink().messages("Daemon", LogLevel::warning), toldAgain);
    EXPECT_TRUE(d.statusNow().warnings.empty());
    EXPECT_EQ(d.settings().soundVolume, 0.3f);
}

TEST_F(DaemonStatusAndSettings, BrokenConfigFilesGiveDefaultsForWhatIsBroken) {
    const std::pair<const char*, const char*> cases[] = {
        {"empty", ""},
        {"not JSON", "{{{"},
        {"an array", "[1,2]"},
    };
    for (const auto& [what, text] : cases) {
        writeConfig(text);
        Daemon& d = build();
        d.reloadSettings();
        EXPECT_EQ(d.settings(), VelantrixSettings()) << what;
    }
    writeConfig(R"({"idleReleaseSeconds": "ninety", "thermalThresholdCelsius": 90,
                    "lockOnLidClose": 1, "manualHoldMaxHours": 2})");
    daemon->reloadSettings();
    VelantrixSettings expected;
    expected.thermalThresholdCelsius = 90;
    expected.manualHoldMaxHours = 2;
    EXPECT_EQ(daemon->settings(), expected);
    EXPECT_EQ(daemon->settings().idleReleaseSeconds, 90);
}

TEST_F(DaemonStatusAndSettings, TheAwaySummaryIsHandedOverOnce) {
    Daemon& d = start();
    d.acquireNow(hook("aider:a"));
    moveLid(true);
    moveLid(false);
    EXPECT_TRUE(d.statusNow().awaySummaryPending);
    EXPECT_TRUE(d.consumeAwaySummary());
    EXPECT_FALSE(d.statusNow().awaySummaryPending);
    EXPECT_FALSE(d.consumeAwaySummary());
}

// The largest text the validator lets through, in JSON bytes: as many characters as allowed, each
// a control character that JSON writes as six bytes, the last one a letter whose combining marks
// fill the byte bound. `tag` makes texts differ.
std::string largestText(const std::string& tag, std::size_t characters, std::size_t bytes) {
    std::string out = tag + std::string(characters - tag.size() - 1, '\x01') + 'e';
    while (out.size() + 2 <= bytes)
        out += "\xCC\x81";
    return out;
}

TEST_F(DaemonStatusAndSettings, AFullRegistryOfTheLargestTextsFitsOneFrameAndASmallStateFile) {
    Daemon& d = start();
    d.statusBroadcaster().remove(1);  // the app would decode every one of 128 growing snapshots
    CLIRequestHandler handler(d, clock);
    using V = CLIRequestValidator;
    for (std::size_t i = 0; i < Daemon::maxAssertions; ++i) {
        CLIRequest request;
        request.op = CLIRequest::Op::acquire;
        request.key = largestText("k" + std::to_string(i), V::maxKeyLength, V::maxKeyBytes);
        request.tool = largestText("t", V::maxToolLength, V::maxToolBytes);
        request.reason = largestText("r", V::maxReasonLength, V::maxReasonBytes);
        request.processName = std::string(V::maxProcessNameBytes, '\x01');
        request.ttlSeconds = 3600;
        request.display = true;
        ASSERT_EQ(request.key->size(), V::maxKeyBytes);
        ASSERT_EQ(request.reason->size(), V::maxReasonBytes);
        std::optional<CLIResponse> answer;
        handler.handle(request, [&](CLIResponse response) { answer = std::move(response); });
        settle();
        ASSERT_TRUE(answer && answer->ok)
            << i << ": " << (answer ? answer->error.value_or("") : "");
    }
    ASSERT_EQ(d.registry().count(), Daemon::maxAssertions);

    std::optional<CLIResponse> status;
    CLIRequest statusRequest;
    statusRequest.op = CLIRequest::Op::status;
    handler.handle(statusRequest, [&](CLIResponse response) { status = std::move(response); });
    settle();
    ASSERT_TRUE(status && status->statusJSON);
    // One frame to the tool, and the same bytes (as Base64) in one message to the app, with room.
    EXPECT_LT(CLIFraming::encode(*status).size(), CLIFraming::maxBodyLength / 2);
    EXPECT_LT(base64::encode(*status->statusJSON).size(), CLIFraming::maxBodyLength / 2);
    EXPECT_EQ(DaemonStatus::decode(*status->statusJSON).assertions.size(), Daemon::maxAssertions);

    const auto state = stateBytes();
    ASSERT_TRUE(state);
    EXPECT_LT(state->size(), kMaxFileBytes / 16);
}

}  // namespace
}  // namespace velantrix::testing

#include "VelantrixHelper/SleepBlocker.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "platform/testing/CapturingLogSink.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "shared/model/DomainError.hpp"
#include "tests/support/RecordingSleepSwitches.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::RecordingClamshell;
using testing::RecordingIdleAssertion;
using testing::ScopedLogCapture;
using testing::SwitchJournal;
using Calls = std::vector<std::string>;

std::vector<std::string> messages(const testing::CapturingLogSink& sink) {
    std::vector<std::string> out;
    for (const auto& line : sink.lines()) {
        EXPECT_EQ(line.subsystem, "morvane.velantrix.helper");
        EXPECT_EQ(line.category, "SleepBlocker");
        out.push_back(line.message);
    }
    return out;
}

class SleepBlockerTest : public ::testing::Test {
  protected:
    ScopedLogCapture capture;
    std::shared_ptr<SwitchJournal> journal = std::make_shared<SwitchJournal>();
    std::shared_ptr<RecordingIdleAssertion> idle =
        std::make_shared<RecordingIdleAssertion>(journal);
    std::shared_ptr<RecordingClamshell> lid = std::make_shared<RecordingClamshell>(journal);
};

TEST_F(SleepBlockerTest, ConstructionClearsTheLidSwitchAndEveryApplyIsLogged) {
    SleepBlocker blocker(idle, lid);
    EXPECT_EQ(journal->calls(), (Calls{"disableSleep(0)"}));
    EXPECT_FALSE(blocker.isBlocked());

    blocker.set(true);
    blocker.set(true);
    blocker.set(false);
    EXPECT_FALSE(blocker.isBlocked());
    EXPECT_EQ(journal->calls(), (Calls{"disableSleep(0)", "ensure", "disableSleep(1)", "ensure",
                                       "disableSleep(1)", "release", "disableSleep(0)"}));
    EXPECT_EQ(
        messages(capture.sink()),
        (Calls{"init — clearing any stale logind locks from a prior instance",
               "set(blocked: true) — was false",
               "sleep block on: logind's sleep:idle and handle-lid-switch locks held",
               "set(blocked: true) — was true", "set complete — isBlocked=true",
               "set(blocked: false) — was true", "sleep block off: logind's locks handed back"}));
}

TEST_F(SleepBlockerTest, LidFailureWhileBlockingReachesTheCallerWithoutACompletionLine) {
    SleepBlocker blocker(idle, lid);
    lid->failWith = std::make_exception_ptr(std::runtime_error("lid refused"));
    EXPECT_THROW(blocker.set(true), std::runtime_error);
    EXPECT_FALSE(blocker.isBlocked());
    EXPECT_TRUE(idle->hasIdleAssertion());
    EXPECT_FALSE(capture.sink().contains("set complete"));
    EXPECT_FALSE(capture.sink().contains("sleep block on"));

    // The lock was released on the way out: the next request goes through.
    lid->failWith = nullptr;
    blocker.set(false);
    EXPECT_FALSE(idle->hasIdleAssertion());
}

TEST_F(SleepBlockerTest, ClearIfClearsOnlyWhenTheConditionHolds) {
    SleepBlocker blocker(idle, lid);
    blocker.set(true);
    journal->clear();

    EXPECT_FALSE(blocker.clearIf([] { return false; }));
    EXPECT_TRUE(blocker.isBlocked());
    EXPECT_TRUE(journal->calls().empty());

    EXPECT_TRUE(blocker.clearIf([] { return true; }));
    EXPECT_FALSE(blocker.isBlocked());
    EXPECT_EQ(journal->calls(), (Calls{"release", "disableSleep(0)"}));

    EXPECT_THROW(blocker.clearIf([]() -> bool { throw std::runtime_error("x"); }),
                 std::runtime_error);
    blocker.set(true);  // the lock is free again
    EXPECT_TRUE(blocker.isBlocked());
}

// A request arriving while the condition is being tested waits until the clearing is done, so
// it is applied after it and wins.
TEST_F(SleepBlockerTest, ClearIfHoldsTheLockFromTheTestToTheClearing) {
    SleepBlocker blocker(idle, lid);
    blocker.set(true);
    journal->clear();

    std::thread request;
    bool cleared = blocker.clearIf([&] {
        request = std::thread([&] { blocker.set(true); });
        // Give the request every chance to run; with the lock held it cannot.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < deadline && journal->calls().empty())
            std::this_thread::yield();
        return journal->calls().empty();
    });
    request.join();
    EXPECT_TRUE(cleared);
    EXPECT_TRUE(blocker.isBlocked());
    EXPECT_EQ(journal->calls(), (Calls{"release", "disableSleep(0)", "ensure", "disableSleep(1)"}));
}

// What the caller is handed after an apply (a reply, say) is dealt with before anyone else sees the
// new state; a failure is handed over, not thrown.
TEST_F(SleepBlockerTest, SetHandsTheOutcomeOverUnderTheLock) {
    SleepBlocker blocker(idle, lid);
    std::atomic<bool> looked{false};
    std::thread reader;
    bool seen = true;
    blocker.set(false, [&](bool isBlocked, std::exception_ptr failure) {
        EXPECT_FALSE(isBlocked);
        EXPECT_FALSE(failure);
        reader = std::thread([&] {
            (void)blocker.isBlocked();
            looked = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        while (std::chrono::steady_clock::now() < deadline && !looked)
            std::this_thread::yield();
        seen = looked;
    });
    reader.join();
    EXPECT_FALSE(seen);
    EXPECT_TRUE(looked);

    lid->failWith = std::make_exception_ptr(std::runtime_error("lid refused"));
    bool handed = false;
    EXPECT_NO_THROW(blocker.set(true, [&](bool isBlocked, std::exception_ptr failure) {
        handed = true;
        EXPECT_FALSE(isBlocked);
        EXPECT_THROW(std::rethrow_exception(failure), std::runtime_error);
    }));
    EXPECT_TRUE(handed);
}

// What the requests of a test were answered and when their afterwards ran, in order.
class Answers {
  public:
    SleepBlocker::Applied done(std::string label) {
        return [this, label](bool isBlocked, std::exception_ptr failure) {
            EXPECT_FALSE(failure);
            add(label + "->" + (isBlocked ? "on" : "off"));
        };
    }
    std::function<void()> afterwards(std::string label) {
        return [this, label] { add("after " + label); };
    }
    std::vector<std::string> taken() {
        std::lock_guard lock(mutex_);
        return std::exchange(lines_, {});
    }

  private:
    void add(std::string line) {
        std::lock_guard lock(mutex_);
        lines_.push_back(std::move(line));
    }
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Requests that arrive while an apply runs only queue. Each is applied in its turn with the
// wish it left, so the block ends as the last one asked, whatever came between; requests in a
// row that leave the same wish share one apply, and each is answered with what it reached.
TEST_F(SleepBlockerTest, QueuedRequestsAreAppliedInTurnAndARunOfOneWishSharesAnApply) {
    auto gated = std::make_shared<testing::GatedClamshell>();
    SleepBlocker blocker(idle, gated);
    journal->clear();
    gated->close();
    Answers answers;
    auto request = [&](bool wish) {
        const std::string label = wish ? "on" : "off";
        return blocker.request(0, wish, answers.done(label), answers.afterwards(label));
    };
    ASSERT_TRUE(request(true));  // nothing applies the queue yet: this caller must
    std::thread applier([&] { blocker.applyQueued(); });
    gated->waitEntered(2);  // the construction's clearing, then this apply
    // The blocker is busy: these queue and return at once, leaving the applier to them.
    EXPECT_FALSE(request(false));
    EXPECT_FALSE(request(true));
    EXPECT_FALSE(request(true));
    EXPECT_FALSE(request(false));
    EXPECT_TRUE(answers.taken().empty());
    gated->open();
    applier.join();

    EXPECT_EQ(gated->entered(), 5);
    EXPECT_FALSE(blocker.isBlocked());
    EXPECT_EQ(journal->calls(), (Calls{"ensure", "release", "ensure", "release"}));
    EXPECT_EQ(answers.taken(), (Calls{"on->on", "after on", "off->off", "after off", "on->on",
                                      "on->on", "after on", "after on", "off->off", "after off"}));
    // The queue is empty again: the next request's caller applies it.
    EXPECT_TRUE(request(true));
    blocker.applyQueued();
    EXPECT_TRUE(blocker.isBlocked());
}

// Each user's wish counts on its own: the block is on while anyone wants it, and every answer
// says what the machine holds, whoever asked.
TEST_F(SleepBlockerTest, TheBlockStaysWhileAnyUserWantsIt) {
    struct Step {
        std::uint32_t user;
        bool wish;
        bool reached;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        Calls switches;
    };
    const Case cases[] = {
        {"one user, as always",
         {{1000, true, true}, {1000, true, true}, {1000, false, false}},
         {"ensure", "disableSleep(1)", "ensure", "disableSleep(1)", "release", "disableSleep(0)"}},
        {"a second user starting up does not lift the first one's block",
         {{1000, true, true}, {1001, false, true}},
         {"ensure", "disableSleep(1)", "ensure", "disableSleep(1)"}},
        {"the first user leaving keeps the second one's block",
         {{1000, true, true}, {1001, true, true}, {1000, false, true}, {1001, false, false}},
         {"ensure", "disableSleep(1)", "ensure", "disableSleep(1)", "ensure", "disableSleep(1)",
          "release", "disableSleep(0)"}},
        {"a user's repeated unblock while another blocks",
         {{0, true, true}, {1000, false, true}, {1000, false, true}, {0, false, false}},
         {"ensure", "disableSleep(1)", "ensure", "disableSleep(1)", "ensure", "disableSleep(1)",
          "release", "disableSleep(0)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SleepBlocker blocker(idle, lid);
        journal->clear();
        Calls reached;
        for (const Step& step : c.steps) {
            const bool mustApply =
                blocker.request(step.user, step.wish, [&](bool isBlocked, std::exception_ptr) {
                    reached.push_back(isBlocked ? "on" : "off");
                });
            ASSERT_TRUE(mustApply);
            blocker.applyQueued();
            EXPECT_EQ(reached.back(), step.reached ? "on" : "off");
            EXPECT_EQ(blocker.wants(step.user), step.wish);
        }
        EXPECT_EQ(journal->calls(), c.switches);
    }
}

// A user whose clients are gone is forgotten; only when nobody wants the block any more is it
// cleared, and a request that comes before the clearing's turn keeps the block without a lapse.
TEST_F(SleepBlockerTest, ForgettingTheLastWantingUserClearsUnlessARequestCameSince) {
    SleepBlocker blocker(idle, lid);
    auto ask = [&](std::uint32_t user, bool wish) {
        if (blocker.request(user, wish, [](bool, std::exception_ptr) {}))
            blocker.applyQueued();
    };
    int clearings = 0;
    auto clearing = [&] { ++clearings; };
    ask(1000, true);
    ask(1001, true);
    journal->clear();

    EXPECT_FALSE(blocker.forget(1000, clearing));  // the other user still wants it
    EXPECT_FALSE(blocker.wants(1000));
    EXPECT_FALSE(blocker.forget(1000, clearing));  // forgotten already
    EXPECT_TRUE(blocker.isBlocked());

    ASSERT_TRUE(blocker.forget(1001, clearing));
    EXPECT_FALSE(blocker.request(1001, true, [](bool, std::exception_ptr) {}));  // queued behind
    blocker.applyQueued();
    EXPECT_EQ(clearings, 0);
    EXPECT_TRUE(blocker.isBlocked());
    EXPECT_EQ(journal->calls(), (Calls{"ensure", "disableSleep(1)"}));

    journal->clear();
    ASSERT_TRUE(blocker.forget(1001, clearing));
    blocker.applyQueued();
    EXPECT_EQ(clearings, 1);
    EXPECT_FALSE(blocker.holdsAnything());
    EXPECT_EQ(journal->calls(), (Calls{"release", "disableSleep(0)"}));
}

// A reply that throws costs nobody else their turn: the queue goes on and stays usable.
TEST_F(SleepBlockerTest, ARequestWhoseAnswerThrowsLeavesTheQueueApplying) {
    auto gated = std::make_shared<testing::GatedClamshell>();
    SleepBlocker blocker(idle, gated);
    gated->close();
    ASSERT_TRUE(blocker.request(0, true, [](bool, std::exception_ptr) {
        throw std::runtime_error("the reply could not be sent");
    }));
    std::thread applier([&] { blocker.applyQueued(); });
    gated->waitEntered(2);
    bool answered = false;
    EXPECT_FALSE(blocker.request(
        0, false, [&](bool isBlocked, std::exception_ptr) { answered = !isBlocked; }));
    gated->open();
    applier.join();
    EXPECT_TRUE(answered);
    EXPECT_TRUE(capture.sink().contains("the reply could not be sent"));
    EXPECT_TRUE(blocker.request(0, true, [](bool, std::exception_ptr) {}));
}

TEST_F(SleepBlockerTest, LiftingEverythingForgetsEveryWishAndLeavesUnderTheLock) {
    SleepBlocker blocker(idle, lid);
    for (const std::uint32_t user : {0u, 1000u})
        if (blocker.request(user, true, [](bool, std::exception_ptr) {}))
            blocker.applyQueued();
    bool leftUnblocked = false;
    blocker.liftEverything([&] {
        // Still under the lock: isBlocked() would wait for it, so look without it.
        leftUnblocked = !lid->disabled && !idle->hasIdleAssertion();
    });
    EXPECT_TRUE(leftUnblocked);
    EXPECT_FALSE(blocker.isBlocked());
    EXPECT_FALSE(blocker.wants(0));
    EXPECT_FALSE(blocker.wants(1000));
}

// A closed-lid switch that notices when two applies overlap.
class OverlapDetectingClamshell final : public ClamshellSleepControlling {
  public:
    void setDisableSleep(bool) override {
        if (inside_.fetch_add(1) != 0)
            overlapped = true;
        for (int i = 0; i < 200; ++i)
            std::this_thread::yield();
        inside_.fetch_sub(1);
    }
    std::atomic<bool> overlapped{false};

  private:
    std::atomic<int> inside_{0};
};

TEST_F(SleepBlockerTest, ConcurrentRequestsAreAppliedOneAtATime) {
    auto overlapping = std::make_shared<OverlapDetectingClamshell>();
    SleepBlocker blocker(idle, overlapping);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                if (i % 5 == 4)
                    (void)blocker.isBlocked();
                else if (i % 7 == 6)
                    blocker.clearIf([] { return true; });
                else if (i % 3 == 2) {
                    if (blocker.request(static_cast<std::uint32_t>(t), i % 2 == 0,
                                        [](bool, std::exception_ptr) {}))
                        blocker.applyQueued();
                } else {
                    blocker.set((i + t) % 2 == 0);
                }
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_FALSE(overlapping->overlapped);
}

// The blocker with its real switches against the tests' fake logind.
class LogindSleepBlockerTest : public ::testing::Test {
  protected:
    ScopedLogCapture capture;
    testing::FakeLogin1& fake = testing::FakeLogin1::instance();
    const std::size_t before = fake.inhibitors(testing::ownPid()).size();

    // The locks this test took, in order.
    std::vector<testing::FakeInhibitor> taken() const {
        auto all = fake.inhibitors(testing::ownPid());
        return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
    }
    // Blocks; what was thrown, absent when nothing was.
    static std::optional<DomainError> blockingFailure(SleepBlocker& blocker) {
        try {
            blocker.set(true);
        } catch (const DomainError& e) {
            return e;
        }
        return std::nullopt;
    }
    std::vector<std::string> openLocks() const {
        std::vector<std::string> out;
        for (const auto& lock : taken())
            if (lock.open)
                out.push_back(lock.what);
        return out;
    }
};

TEST_F(LogindSleepBlockerTest, BlockTakesBothLocksAndUnblockClosesBoth) {
    auto blocker = SleepBlocker::makeLogind();
    EXPECT_TRUE(taken().empty());  // clearing a stale block takes nothing

    blocker->set(true);
    EXPECT_TRUE(blocker->isBlocked());
    auto locks = taken();
    ASSERT_EQ(locks.size(), 2u);
    EXPECT_EQ(locks[0].what, "sleep:idle");
    EXPECT_EQ(locks[0].why, "Velantrix: AI agents or holds at work");
    EXPECT_EQ(locks[1].what, "handle-lid-switch");
    EXPECT_EQ(locks[1].why, "Velantrix: AI agents or holds at work; also with the lid closed");
    for (const auto& lock : locks) {
        EXPECT_EQ(lock.mode, "block");
        EXPECT_EQ(lock.who, "Velantrix");
        EXPECT_TRUE(lock.open);
    }

    blocker->set(false);
    EXPECT_FALSE(blocker->isBlocked());
    EXPECT_EQ(taken().size(), 2u);
    EXPECT_TRUE(openLocks().empty());
}

TEST_F(LogindSleepBlockerTest, AResendKeepsOneLockOfEachKind) {
    auto blocker = SleepBlocker::makeLogind();
    blocker->set(true);
    blocker->set(true);
    EXPECT_TRUE(capture.sink().contains("idle-sleep lock already held"));
    // The lid lock was taken afresh and the old one handed back; the idle lock was kept.
    EXPECT_EQ(taken().size(), 3u);
    EXPECT_EQ(openLocks(), (Calls{"sleep:idle", "handle-lid-switch"}));

    EXPECT_FALSE(capture.sink().contains("idle-sleep lock handed back"));
    blocker.reset();  // the helper going away lets go of everything
    EXPECT_TRUE(openLocks().empty());
    EXPECT_TRUE(capture.sink().contains("idle-sleep lock handed back (descriptor "));
}

// Either lock refused: the block fails with logind's reason (so the daemon says the block is not
// in place and asks again) and the other lock is taken all the same; with the idle lock alone
// missing the block counts as applied, for the lid lock is held and must be let go of later.
TEST_F(LogindSleepBlockerTest, ARefusedLockFailsTheBlockAndTheOtherIsTakenAllTheSame) {
    struct Case {
        std::string refused;
        std::string other;
        bool blocked;
    };
    for (const Case& c : {Case{"handle-lid-switch", "sleep:idle", false},
                          Case{"sleep:idle", "handle-lid-switch", true}}) {
        SCOPED_TRACE(c.refused);
        auto blocker = SleepBlocker::makeLogind();
        fake.failInhibit(testing::ownPid(), c.refused, "org.freedesktop.DBus.Error.AccessDenied",
                         "Permission denied");
        const auto failure = blockingFailure(*blocker);
        ASSERT_TRUE(failure) << "expected the lock to be refused";
        EXPECT_TRUE(failure->is("Velantrix.Helper.SleepBlocker", EACCES));
        EXPECT_EQ(failure->description(), "cannot take the " + c.refused +
                                              " inhibitor lock from logind: Permission denied "
                                              "(org.freedesktop.DBus.Error.AccessDenied)");
        fake.failInhibit(testing::ownPid(), c.refused, "");
        EXPECT_EQ(blocker->isBlocked(), c.blocked);
        EXPECT_EQ(openLocks(), Calls{c.other});

        // The next resend takes both.
        blocker->set(true);
        EXPECT_EQ(openLocks(), (Calls{"sleep:idle", "handle-lid-switch"}));
        blocker->set(false);
        EXPECT_TRUE(openLocks().empty());
    }
}

// Whether a lock is held is asked of logind, not of the descriptor kept: locks a restarted
// logind no longer lists are taken again by the next resend (the fresh ones before the old are
// handed back). One that cannot be had again fails the resend.
TEST_F(LogindSleepBlockerTest, LocksLogindNoLongerListsAreTakenAgainByTheNextResend) {
    auto blocker = SleepBlocker::makeLogind();
    blocker->set(true);
    fake.forgetLocks(testing::ownPid());
    ASSERT_TRUE(openLocks().empty());

    blocker->set(true);
    EXPECT_EQ(openLocks(), (Calls{"sleep:idle", "handle-lid-switch"}));
    EXPECT_TRUE(capture.sink().contains("logind no longer lists the idle-sleep lock"));

    fake.forgetLocks(testing::ownPid());
    fake.failInhibit(testing::ownPid(), "sleep:idle", "org.freedesktop.DBus.Error.AccessDenied",
                     "Permission denied");
    EXPECT_THROW(blocker->set(true), DomainError);
    fake.failInhibit(testing::ownPid(), "sleep:idle", "");
    EXPECT_EQ(openLocks(), (Calls{"handle-lid-switch"}));
}

TEST_F(LogindSleepBlockerTest, WithoutAnyBusBlockingFailsClearlyAndNothingCrashes) {
    testing::TempDir dir;
    testing::ScopedEnv noBus("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + dir.str() + "/none");
    auto blocker = SleepBlocker::makeLogind();
    const auto failure = blockingFailure(*blocker);
    ASSERT_TRUE(failure) << "expected no bus";
    EXPECT_TRUE(failure->is("Velantrix.Helper.SleepBlocker", ENOENT));
    EXPECT_EQ(failure->description(),
              "cannot take the handle-lid-switch inhibitor lock from logind: no system bus "
              "(No such file or directory)");
    EXPECT_FALSE(blocker->isBlocked());
    EXPECT_NO_THROW(blocker->set(false));
    EXPECT_TRUE(blocker->clearIf([] { return true; }));
}

}  // namespace
}  // namespace velantrix

// Whose notices are believed: every signal the daemon subscribes to counts only when it comes
// from the current owner of its service's name. Anyone on a system bus may send a signal straight
// to our connection, past the match rules that name the service.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/bus/BusHandles.hpp"
#include "platform/bus/LogindLidNotices.hpp"
#include "platform/bus/LogindSystemSleep.hpp"
#include "platform/bus/PropertyNotices.hpp"
#include "platform/bus/UPowerLidNotices.hpp"
#include "platform/testing/BusStandIn.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "platform/testing/PrivateSystemBus.hpp"
#include "tests/bus/BusTestSupport.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::AvailabilityReports;
using testing::BusStandIn;
using testing::FakeLogin1;
using testing::ownPid;

constexpr auto kShortCall = std::chrono::milliseconds(200);

// What a watch on the test's connection reported.
struct Watched {
    testing::Received<int> events;
    AvailabilityReports reports;
};

// A subscription that keeps its source of notices.
template <typename Source>
struct Kept final : Subscription {
    Kept(std::unique_ptr<Source> source, std::unique_ptr<Subscription> watch)
        : source(std::move(source)), watch(std::move(watch)) {}
    std::unique_ptr<Source> source;
    std::unique_ptr<Subscription> watch;
};

template <typename Source>
std::unique_ptr<Subscription> watchLid(std::unique_ptr<Source> notices, Watched& into) {
    auto watch = notices->watch([&into] { into.events.add(1); },
                                [&into](bool available, const std::string& why) {
                                    into.reports.add({available, why});
                                });
    return std::make_unique<Kept<Source>>(std::move(notices), std::move(watch));
}

// One kind of notice the daemon takes from the bus: whose it is, how it is watched, and how a
// connection (the service's stand-in or someone pretending) or the fake logind sends it.
struct NoticeKind {
    const char* what;
    const char* service;
    std::function<std::unique_ptr<Subscription>(std::shared_ptr<SystemBusConnection>, Watched&)>
        watch;
    std::function<std::uint32_t(BusStandIn&)> send;
    std::function<std::uint32_t(const FakeLogin1&)> sendAsFake;
};

const NoticeKind kNoticeKinds[] = {
    {"logind's wake", kLogindService,
     [](std::shared_ptr<SystemBusConnection> connection, Watched& into) {
         auto system = std::make_unique<LogindSystemSleep>(std::move(connection), kShortCall);
         auto watch = system->watch([&into](SystemSleep::Event) { into.events.add(1); },
                                    [&into](bool available, const std::string& why) {
                                        into.reports.add({available, why});
                                    });
         return std::unique_ptr<Subscription>(
             std::make_unique<Kept<LogindSystemSleep>>(std::move(system), std::move(watch)));
     },
     [](BusStandIn& sender) { return sender.prepareForSleep(ownPid(), false); },
     [](const FakeLogin1& fake) { return fake.emitPrepareForSleep(ownPid(), false); }},
    {"logind's lid", kLogindService,
     [](std::shared_ptr<SystemBusConnection> connection, Watched& into) {
         return watchLid(LogindLidNotices::make(std::move(connection), kShortCall), into);
     },
     [](BusStandIn& sender) { return sender.lidChanged(ownPid(), "logind", true); },
     [](const FakeLogin1& fake) { return fake.emitLidChanged(ownPid(), "logind"); }},
    {"UPower's lid", "org.freedesktop.UPower",
     [](std::shared_ptr<SystemBusConnection> connection, Watched& into) {
         return watchLid(UPowerLidNotices::make(std::move(connection), kShortCall), into);
     },
     [](BusStandIn& sender) { return sender.lidChanged(ownPid(), "UPower", true); },
     [](const FakeLogin1& fake) { return fake.emitLidChanged(ownPid(), "UPower"); }},
};

// The connection under test, and a mark that shows when everything sent to it before has been
// handled: a notice of a service of the test's own (a name of this process), whose owner sends
// it through the same bus, which hands a connection its messages in order.
struct SignalSenderTest : ::testing::Test {
    // The bus at the address: the shared fake logind's, or one of the test's own.
    void connect(const std::string& address) {
        connection = std::make_shared<SystemBusConnection>();
        marker = std::make_unique<BusStandIn>(address);
        marker->takeName(markName);
        PropertyNotices notices(
            connection, {"mark", markName.c_str(), "/mark", kMarkInterface, "Mark"},
            [](sd_bus*, std::function<void(std::string)> answer) { answer(""); });
        markWatch = watchLid(std::make_unique<PropertyNotices>(std::move(notices)), marks);
        ASSERT_TRUE(testing::lastSays(marks.reports, true));
    }
    // Waits until the connection has handled everything sent to it so far.
    void settle() {
        const auto before = marks.events.size();
        ASSERT_GE(marker->signal(ownPid(), "/mark", "org.freedesktop.DBus.Properties",
                                 "PropertiesChanged",
                                 [](sd_bus_message* signal) {
                                     return sd_bus_message_append(
                                         signal, "sa{sv}as", kMarkInterface, 1, "Mark", "b", 1, 0);
                                 }),
                  1u);
        ASSERT_TRUE(marks.events.atLeast(before + 1));
    }

    static constexpr const char* kMarkInterface = "morvane.velantrix.test.Mark";
    const std::string markName = "morvane.velantrix.test.Mark.p" + std::to_string(ownPid());
    std::shared_ptr<SystemBusConnection> connection;
    std::unique_ptr<BusStandIn> marker;
    Watched marks;
    std::unique_ptr<Subscription> markWatch;
};

// On the bus the fake logind (also UPower) owns, shared by the tests of one run: what the test
// changes there goes back.
struct SharedBusSignalSenderTest : SignalSenderTest {
    void SetUp() override { fake.setUPowerLid(ownPid(), true); }
    void TearDown() override { fake.setUPowerLid(ownPid(), false); }
    FakeLogin1& fake = FakeLogin1::instance();
};

TEST_F(SharedBusSignalSenderTest, AnotherConnectionsNoticesSentStraightToUsAreIgnored) {
    connect(fake.address());
    for (const NoticeKind& kind : kNoticeKinds) {
        SCOPED_TRACE(kind.what);
        Watched watched;
        auto watch = kind.watch(connection, watched);
        ASSERT_TRUE(testing::lastSays(watched.reports, true));

        // Someone claims, as if the bus said so, to own the service now, and sends its notice.
        BusStandIn pretender(fake.address());
        ASSERT_GE(pretender.nameOwnerChanged(ownPid(), kind.service, "", pretender.uniqueName()),
                  1u);
        for (int i = 0; i < 3; ++i)
            ASSERT_GE(kind.send(pretender), 1u);
        settle();
        EXPECT_EQ(watched.events.size(), 0u);

        // The service's own notice still counts.
        ASSERT_GE(kind.sendAsFake(fake), 1u);
        settle();
        EXPECT_EQ(watched.events.size(), 1u);
    }
}

TEST_F(SignalSenderTest, OnlyTheServicesCurrentOwnerIsBelievedAsItChanges) {
    testing::TempDir dir;
    testing::PrivateSystemBus bus(dir.str() + "/system_bus_socket", /*withFakeLogin1=*/false);
    testing::ScopedEnv address("DBUS_SYSTEM_BUS_ADDRESS", bus.address());
    connect(bus.address());
    for (const NoticeKind& kind : kNoticeKinds) {
        SCOPED_TRACE(kind.what);
        auto first = std::make_unique<BusStandIn>(bus.address());
        auto second = std::make_unique<BusStandIn>(bus.address());
        Watched watched;
        auto watch = kind.watch(connection, watched);
        ASSERT_TRUE(watched.reports.atLeast(1));
        const auto counted = [&] {
            settle();
            return watched.events.size();
        };

        // Nobody owns the name yet: nobody's notice counts.
        ASSERT_GE(kind.send(*first), 1u);
        EXPECT_EQ(counted(), 0u);

        first->takeName(kind.service);
        ASSERT_GE(kind.send(*first), 1u);
        EXPECT_EQ(counted(), 1u);

        // The service comes back under a new unique name: the old one is not believed any more.
        second->takeName(kind.service);
        ASSERT_GE(kind.send(*first), 1u);
        EXPECT_EQ(counted(), 1u);
        ASSERT_GE(kind.send(*second), 1u);
        EXPECT_EQ(counted(), 2u);

        // It goes away, and is back.
        second.reset();
        ASSERT_GE(kind.send(*first), 1u);
        EXPECT_EQ(counted(), 2u);
        first->takeName(kind.service);
        ASSERT_GE(kind.send(*first), 1u);
        EXPECT_EQ(counted(), 3u);
    }
}

}  // namespace
}  // namespace velantrix

/*
 * Tests the two lid-change sources against a shared fake login service. A table checks how
 * LogindLidNotices::announcesLidChanges reads a bus introspection document. Fixture tests check
 * that each source reports availability through its watch callback and counts lid-change signals
 * only from its own service.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "platform/bus/LogindLidNotices.hpp"
#include "platform/bus/UPowerLidNotices.hpp"
#include "platform/testing/FakeLogin1.hpp"
#include "platform/testing/OwnProcess.hpp"
#include "tests/bus/BusTestSupport.hpp"

namespace velantrix {
namespace {

using testing::AvailabilityReports;
using testing::FakeLogin1;

TEST(LogindLidNotices, TheDescriptionTellsWhetherLidClosedIsAnnounced) {
    // Builds a manager description with a decoy LidClosed property first, in a different
    // interface, so a parser that ignores which interface a property belongs to would fail; head
    // holds interface-level annotations that come before the members.
    const auto manager = [](const std::string& members, const std::string& head = "") {
        return "<node>\n <interface name=\"org.freedesktop.DBus.Peer\">\n"
               "  <property name=\"LidClosed\" type=\"b\" access=\"read\"/>\n </interface>\n"
               " <interface name=\"org.freedesktop.login1.Manager\">\n" +
               head + members + " </interface>\n</node>\n";
    };
    // An empty value gives the property no annotation at all.
    const auto lidClosed = [](const std::string& value) {
        return "  <property name=\"LidClosed\" type=\"b\" access=\"read\">\n" +
               (value.empty() ? std::string()
                              : "   <annotation name=\"org.freedesktop.DBus.Property."
                                "EmitsChangedSignal\" value=\"" +
                                    value + "\"/>\n") +
               "  </property>\n";
    };
    const std::string falseForAll =
        "  <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" "
        "value=\"false\"/>\n";
    struct Case {
        const char* what;
        std::string description;
        bool announced;
    };
    // A missing annotation, or any value other than false or const, means changes are announced.
    // An interface-wide false applies unless the property has its own annotation. A truncated
    // document, or one padded past maxDescriptionBytes with spaces, counts as not announced.
    const Case cases[] = {
        {"systemd 256: no annotation", manager(lidClosed("")), true},
        {"annotated true", manager(lidClosed("true")), true},
        {"announced without the value", manager(lidClosed("invalidates")), true},
        {"systemd before 256", manager(lidClosed("false")), false},
        {"constant", manager(lidClosed("const")), false},
        {"self-closing element", manager("  <property name=\"LidClosed\" type=\"b\"/>\n"), true},
        {"the interface says false for all", manager(lidClosed(""), falseForAll), false},
        {"its own annotation wins", manager(lidClosed("true"), falseForAll), true},
        {"another property's annotation is not its own",
         manager("  <property name=\"Docked\" type=\"b\">\n" + falseForAll + "  </property>\n" +
                 lidClosed("")),
         true},
        {"no LidClosed in the manager (only in another interface)", manager(""), false},
        {"no manager", "<node/>", false},
        {"cut off", manager(lidClosed("")).substr(0, 200), false},
        {"larger than the bound",
         manager(lidClosed("") + std::string(LogindLidNotices::maxDescriptionBytes, ' ')), false},
    };
    // The case's label is printed with any mismatch, so a failure shows which description broke.
    for (const auto& c : cases)
        EXPECT_EQ(LogindLidNotices::announcesLidChanges(c.description), c.announced) << c.what;
}

// One source's notices on a connection of the test's own, against the shared fake.
struct LidNoticesTest : ::testing::Test {
    FakeLogin1& fake = FakeLogin1::instance();
    std::shared_ptr<SystemBusConnection> connection = std::make_shared<SystemBusConnection>();
    testing::Received<int> events;
    AvailabilityReports reports;

    std::unique_ptr<Subscription> watch(LidNotices& notices) {
        return notices.watch([this] { events.add(1); },
                             [this](bool available, const std::string& why) {
                                 reports.add({available, why});
                             });
    }
    // The fake is shared by the tests of one run: what a test changed goes back.
    void TearDown() override {
        // Puts back the defaults every test assumes: fake answering, lid changes announced, UPower
        // not tracking the lid, lid open.
        fake.stall(testing::ownPid(), false);
        fake.setLidAnnounced(testing::ownPid(), true);
        fake.setUPowerLid(testing::ownPid(), false);
        fake.setLid(testing::ownPid(), false);
    }
    bool oneMoreNotice(const std::string& service) {
        const auto before = events.size();
        // Counts a notice only when the fake sent at least one signal and a new event arrived;
        // comparing with the earlier count keeps older notices from satisfying it.
        return fake.emitLidChanged(testing::ownPid(), service) >= 1 && events.atLeast(before + 1);
    }
};

TEST_F(LidNoticesTest, LogindsLidClosedChangesAreNoticedAndNothingElseIs) {
    auto notices = LogindLidNotices::make(connection);
    EXPECT_EQ(notices->name(), "logind");
    auto watching = watch(*notices);
    // Waits for the available report before changing the lid, so the change is not sent before the
    // watch is set up.
    ASSERT_TRUE(testing::lastSays(reports, true));
    fake.setLid(testing::ownPid(), true);
    ASSERT_TRUE(oneMoreNotice("logind"));
    // The foreign signal is followed by one more own notice, and the total of two shows the
    // foreign one added no event.
    fake.emitLidChanged(testing::ownPid(), "UPower");  // another service's lid: not logind's
    ASSERT_TRUE(oneMoreNotice("logind"));
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(LidNoticesTest, ALogindBefore256SaysItGivesNoNotices) {
    fake.setLidAnnounced(testing::ownPid(), false);
    auto notices = LogindLidNotices::make(connection);
    auto watching = watch(*notices);
    ASSERT_TRUE(testing::lastSays(reports, false));
    EXPECT_EQ(reports.all().back().second,
              "logind does not announce lid changes (systemd before 256)");
}

TEST_F(LidNoticesTest, ALogindThatDoesNotAnswerGivesNoNoticesAfterTheTimeOut) {
    fake.stall(testing::ownPid(), true);
    // A 200 ms time-out keeps the test short, since the stalled fake never answers the description
    // request.
    auto notices = LogindLidNotices::make(connection, std::chrono::milliseconds(200));
    auto watching = watch(*notices);
    ASSERT_TRUE(testing::lastSays(reports, false));
    EXPECT_NE(reports.all().back().second.find("logind did not describe itself"), std::string::npos)
        << reports.all().back().second;
}

TEST_F(LidNoticesTest, UPowerGivesNoticesOnlyWhereItTracksTheLid) {
    {
        auto notices = UPowerLidNotices::make(connection);
        EXPECT_EQ(notices->name(), "UPower");
        auto watching = watch(*notices);
        ASSERT_TRUE(testing::lastSays(reports, false));
        EXPECT_EQ(reports.all().back().second, "UPower does not track the lid");
    }
    fake.setUPowerLid(testing::ownPid(), true);
    auto notices = UPowerLidNotices::make(connection);
    auto watching = watch(*notices);
    // Once UPower tracks the lid, the new source reports available and counts only UPower's
    // signals, as the logind signal below shows.
    ASSERT_TRUE(testing::lastSays(reports, true));
    ASSERT_TRUE(oneMoreNotice("UPower"));
    fake.emitLidChanged(testing::ownPid(), "logind");
    ASSERT_TRUE(oneMoreNotice("UPower"));
    EXPECT_EQ(events.size(), 2u);
}

}  // namespace
}  // namespace velantrix

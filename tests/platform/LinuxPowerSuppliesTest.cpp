/*
 * Tests power supply reading against a fake sysfs tree in a temporary directory. read() lists each
 * folder under class/power_supply that has a type, sorted by name. For batteries it takes energy
 * figures first, then charge figures, then the kernel's capacity percentage. A malformed figure is
 * recorded as a problem and the next measure is tried. isPowerSupplyEvent classifies raw kernel
 * uevent messages. watch() and watchSocket() run a thread that reads such messages from a socket
 * and calls the notice callback only for power_supply ones; dropping the returned subscription
 * stops that thread.
 */
#include "platform/linux/LinuxPowerSupplies.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::TempDir;

// Writes one supply folder with the given attribute files.
void supply(const TempDir& sys, const std::string& name,
            const std::map<std::string, std::string>& attributes) {
    // The folder is created first so that it exists even when attributes is empty.
    std::filesystem::create_directories(sys.path() / "class/power_supply" / name);
    for (const auto& [file, content] : attributes)
        sys.write("class/power_supply/" + name + "/" + file, content);
}

TEST(LinuxPowerSupplies, DescribesEachSupplyInNameOrder) {
    TempDir sys;
    supply(sys, "AC", {{"type", "Mains\n"}, {"online", "1\n"}});
    supply(sys, "BAT0",
           {{"type", "Battery\n"},
            {"status", "Discharging\n"},
            {"energy_now", "41000000\n"},
            {"energy_full", "200000000\n"},
            {"capacity", "99\n"}});
    supply(sys, "BAT1",
           {{"type", "Battery\n"},
            {"scope", "System\n"},
            {"status", "Charging\n"},
            {"charge_now", "3000\n"},
            {"charge_full", "4000\n"}});
    supply(sys, "BAT2", {{"type", "Battery\n"}, {"status", "Not charging\n"}, {"capacity", "57"}});
    supply(sys, "hidpp_battery_0",
           {{"type", "Battery\n"}, {"scope", "Device\n"}, {"capacity", "10\n"}});
    supply(sys, "ups", {{"type", "UPS\n"}, {"capacity", "5\n"}, {"status", "Discharging\n"}});
    supply(sys, "ADP1", {{"type", "Mains\n"}, {"online", "0\n"}});
    supply(sys, "usbc-source-psy", {{"type", "USB\n"}, {"online", "1\n"}});

    // The result is sorted by byte order, with uppercase before lowercase: AC, ADP1, BAT0, BAT1,
    // BAT2, hidpp_battery_0, ups, usbc-source-psy, which makes 8 entries.
    auto sources = LinuxPowerSupplies(sys.str()).read();
    ASSERT_EQ(sources.size(), 8u);
    EXPECT_EQ(sources[0].name, "AC");
    EXPECT_FALSE(sources[0].internalBattery);
    EXPECT_TRUE(sources[0].mainsOnline);
    EXPECT_EQ(sources[1].name, "ADP1");
    EXPECT_FALSE(sources[1].mainsOnline);
    EXPECT_EQ(sources[7].name, "usbc-source-psy");
    EXPECT_FALSE(sources[7].mainsOnline) << "only a mains adapter counts";
    // With ADP1 removed, index 1 is BAT0, 2 is BAT1, 3 is BAT2, 4 is hidpp_battery_0 and 5 is ups.
    sources.erase(sources.begin() + 1);

    // BAT0 has both energy figures, so they are used and its capacity of 99 is ignored. A
    // Discharging internal battery means the machine runs on battery.
    EXPECT_TRUE(sources[1].internalBattery);
    EXPECT_EQ(sources[1].currentCapacity, 41000000);
    EXPECT_EQ(sources[1].maxCapacity, 200000000);
    EXPECT_TRUE(sources[1].onBattery);

    // Scope System still counts as an internal battery. Charging means the machine is not on
    // battery.
    EXPECT_TRUE(sources[2].internalBattery);
    EXPECT_EQ(sources[2].currentCapacity, 3000);
    EXPECT_EQ(sources[2].maxCapacity, 4000);
    EXPECT_FALSE(sources[2].onBattery);

    // BAT2 has only a capacity, written without a line feed: 57 is read against a maximum of 100.
    // Not charging is not on battery.
    EXPECT_EQ(sources[3].currentCapacity, 57);
    EXPECT_EQ(sources[3].maxCapacity, 100);
    EXPECT_FALSE(sources[3].onBattery);

    // Scope Device marks a peripheral's battery, which is not internal.
    EXPECT_FALSE(sources[4].internalBattery) << "a mouse's battery";
    // A UPS is not an internal battery, so its Discharging status does not put the machine on
    // battery.
    EXPECT_FALSE(sources[5].internalBattery);
    EXPECT_FALSE(sources[5].onBattery);
    for (const auto& source : sources)
        EXPECT_EQ(source.problem, "") << source.name;
}

TEST(LinuxPowerSupplies, SaysWhatEachChargeCountsAndSkipsFiguresThatSayNothing) {
    using Measure = PowerSource::Measure;
    TempDir sys;
    supply(sys, "BAT0",
           {{"type", "Battery\n"},
            {"present", "1\n"},
            {"energy_now", "41000000\n"},
            {"energy_full", "50000000\n"}});
    // charge_full has no trailing line feed and must still parse.
    supply(sys, "BAT1", {{"type", "Battery\n"}, {"charge_now", "3000\n"}, {"charge_full", "4000"}});
    // Firmware that does not know the full charge: the kernel's own percentage stands in.
    supply(sys, "BAT2",
           {{"type", "Battery\n"},
            {"energy_now", "2000000\n"},
            {"energy_full", "0\n"},
            {"capacity", "64\n"}});
    // An empty bay: present is 0, whatever the other files say.
    supply(sys, "BAT3",
           {{"type", "Battery\n"},
            {"present", "0\n"},
            {"status", "Discharging\n"},
            {"energy_now", "0\n"},
            {"energy_full", "0\n"},
            {"capacity", "0\n"}});

    const auto sources = LinuxPowerSupplies(sys.str()).read();
    ASSERT_EQ(sources.size(), 4u);
    EXPECT_EQ(sources[0].measure, Measure::energy);
    EXPECT_EQ(sources[0].currentCapacity, 41000000);
    EXPECT_EQ(sources[1].measure, Measure::charge);
    EXPECT_EQ(sources[1].maxCapacity, 4000);
    // With energy_full at 0 no fraction can be formed, so the measure falls back to percent: 64
    // against 100.
    EXPECT_EQ(sources[2].measure, Measure::percent);
    EXPECT_EQ(sources[2].currentCapacity, 64);
    EXPECT_EQ(sources[2].maxCapacity, 100);
    // An absent battery is still listed as internal, but it has no capacity and does not put the
    // machine on battery.
    EXPECT_TRUE(sources[3].internalBattery);
    EXPECT_FALSE(sources[3].currentCapacity);
    EXPECT_FALSE(sources[3].onBattery);
    for (const auto& source : sources)
        EXPECT_EQ(source.problem, "") << source.name;
}

TEST(LinuxPowerSupplies, AMalformedChargeIsAProblemAndTheNextMeasureIsTried) {
    TempDir sys;
    supply(sys, "BAT0",
           {{"type", "Battery\n"},
            {"status", "Discharging\n"},
            {"energy_now", "12x\n"},
            {"energy_full", "50000\n"},
            {"capacity", "33\n"}});
    // An empty charge_now, with no capacity file to fall back on, leaves no measure at all.
    supply(sys, "BAT1", {{"type", "Battery\n"}, {"charge_now", "\n"}, {"charge_full", "10\n"}});
    // 99999999999999999999 is larger than an unsigned 64-bit value can hold, and -3 is not a valid
    // capacity, so neither can be used.
    supply(sys, "BAT2",
           {{"type", "Battery\n"},
            {"energy_now", "99999999999999999999\n"},
            {"energy_full", "1\n"},
            {"capacity", "-3\n"}});
    // A folder where the energy_now file should be makes reading it fail, which is recorded as a
    // problem naming the file.
    std::filesystem::create_directories(sys.path() / "class/power_supply/BAT3/energy_now");
    sys.write("class/power_supply/BAT3/type", "Battery\n");
    sys.write("class/power_supply/BAT3/energy_full", "100\n");
    // A folder without a type file is left out, so only four sources are listed.
    std::filesystem::create_directories(sys.path() / "class/power_supply/gone");  // no type

    const auto sources = LinuxPowerSupplies(sys.str()).read();
    ASSERT_EQ(sources.size(), 4u);
    // energy_now "12x" is rejected, the problem quotes it without its line feed, and the capacity
    // of 33 is used instead.
    EXPECT_EQ(sources[0].currentCapacity, 33);
    EXPECT_EQ(sources[0].problem, "energy_now: not a charge (\"12x\")");
    EXPECT_FALSE(sources[1].currentCapacity);
    EXPECT_EQ(sources[1].problem, "charge_now: not a charge (\"\")");
    EXPECT_FALSE(sources[2].currentCapacity) << "out of range";
    EXPECT_NE(sources[2].problem.find("energy_now: not a charge"), std::string::npos);
    EXPECT_FALSE(sources[3].currentCapacity);
    EXPECT_NE(sources[3].problem.find("energy_now: "), std::string::npos) << "unreadable";
}

TEST(LinuxPowerSupplies, NoSupplyFolderListsNothing) {
    TempDir sys;
    // A missing class/power_supply folder gives an empty list rather than an error.
    EXPECT_TRUE(LinuxPowerSupplies(sys.str()).read().empty());
}

TEST(LinuxPowerSupplies, OnlyKernelEventsOfThePowerSupplySubsystemCount) {
    using namespace std::string_literals;
    struct Case {
        std::string message;
        bool expected;
    };
    // A message is a header, action@path, followed by NUL-separated KEY=value fields. The s suffix
    // keeps the embedded NULs in the string. SUBSYSTEM must match as a whole field, and a last
    // field without a trailing NUL still counts. A message starting with libudev, one without a
    // header, and an empty one are all rejected.
    const Case cases[] = {
        {"change@/devices/LNXSYSTM:00/PNP0C0A:00/power_supply/BAT0\0ACTION=change\0"
         "DEVPATH=/devices/x\0SUBSYSTEM=power_supply\0POWER_SUPPLY_NAME=BAT0\0"s,
         true},
        {"change@/x\0ACTION=change\0SUBSYSTEM=power_supply"s, true},
        {"add@/devices/usb1\0ACTION=add\0SUBSYSTEM=usb\0"s, false},
        {"change@/x\0SUBSYSTEM=power_supply_x\0"s, false},
        {"change@/x\0XSUBSYSTEM=power_supply\0"s, false},
        {"libudev\0\xfe\xed\xca\xfe SUBSYSTEM=power_supply\0"s, false},
        {"SUBSYSTEM=power_supply\0"s, false},
        {""s, false},
    };
    // PrintToString shows the embedded NULs when a case fails.
    for (const auto& c : cases)
        EXPECT_EQ(LinuxPowerSupplies::isPowerSupplyEvent(c.message), c.expected)
            << ::testing::PrintToString(c.message);
}

TEST(LinuxPowerSupplies, AWatchOnTheKernelsEventsStopsWhenDropped) {
    TempDir sys;
    std::unique_ptr<Subscription> watch;
    // watch() opens a kernel uevent socket. Where that cannot be done it throws runtime_error, and
    // the test is skipped rather than failed.
    try {
        watch = LinuxPowerSupplies(sys.str()).watch([] {}, [](const std::string&) {});
    } catch (const std::runtime_error& e) {
        GTEST_SKIP() << "no uevent socket here: " << e.what();
    }
    ASSERT_TRUE(watch);
    watch.reset();  // wakes and joins the thread
}

TEST(LinuxPowerSupplies, AWatchReportsPowerSupplyEventsAndNothingElse) {
    using namespace std::string_literals;
    int ends[2];
    // A datagram pair delivers each send as one whole message, the same way the uevent socket
    // delivers one event per datagram.
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, ends), 0);
    std::atomic<int> notices{0};
    auto watch = LinuxPowerSupplies::watchSocket(
        ends[0], [&] { ++notices; }, [](const std::string&) {});
    const auto send = [&](const std::string& message) {
        ASSERT_EQ(::send(ends[1], message.data(), message.size(), 0),
                  static_cast<ssize_t>(message.size()));
    };
    // The usb event comes first and must not count. Only the two power_supply messages should give
    // notices.
    send("add@/devices/usb1\0ACTION=add\0SUBSYSTEM=usb\0"s);
    send("change@/devices/BAT0\0ACTION=change\0SUBSYSTEM=power_supply\0"s);
    ASSERT_TRUE(testing::eventually([&] { return notices >= 1; }));
    send("change@/devices/AC\0ACTION=change\0SUBSYSTEM=power_supply\0"s);
    ASSERT_TRUE(testing::eventually([&] { return notices >= 2; }));
    // Exactly 2 after both power_supply events confirms that the usb message gave no notice.
    EXPECT_EQ(notices.load(), 2);
    watch.reset();
    ::close(ends[1]);
}

}  // namespace
}  // namespace velantrix

/*
 * Builds small sysfs trees in a temporary directory and checks which CPU temperatures
 * LinuxTemperatureSensors::readCPU reports from them, and which problems it names. The hwmon and
 * zone helpers write the name or type files and the reading files the reader scans. readSensors
 * runs the reader over such a tree with the plausible window as its filter. The tests pin an order
 * of kinds: CPU hwmon chips first, then CPU thermal zones, then the acpitz device or zone. A kind
 * with no plausible value gives way to the next. Readings are written in millidegrees, so 45000
 * comes back as 45.0.
 */
#include "platform/linux/LinuxTemperatureSensors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::TempDir;

// Writes the device's name with a trailing newline, then each listed file as given. A test can
// therefore leave a reading without its newline, write an empty file, or add label and crit files
// beside the inputs.
void hwmon(const TempDir& sys, const std::string& device, const std::string& name,
           const std::vector<std::pair<std::string, std::string>>& inputs) {
    sys.write("class/hwmon/" + device + "/name", name + "\n");
    for (const auto& [file, value] : inputs)
        sys.write("class/hwmon/" + device + "/" + file, value);
}

// Writes one thermal zone's type and its temp, the temp in millidegrees as for hwmon inputs.
void zone(const TempDir& sys, const std::string& zone, const std::string& type,
          const std::string& temp) {
    sys.write("class/thermal/" + zone + "/type", type + "\n");
    sys.write("class/thermal/" + zone + "/temp", temp);
}

// The daemon's window: strictly between 5 and 120 degrees.
bool plausible(double celsius) {
    // Both bounds are excluded: 5000 and 120000 millidegrees (5.0 and 120.0) fail, and the
    // nothing-plausible case below relies on that.
    return celsius > 5.0 && celsius < 120.0;
}

TemperatureReadout readSensors(const TempDir& sys) {
    // The temporary directory is passed as the sysfs root, so class/hwmon and class/thermal are
    // read beneath it.
    return LinuxTemperatureSensors(sys.str()).readCPU(plausible);
}

TEST(LinuxTemperatureSensors, CPUHwmonDevicesComeFirst) {
    TempDir sys;
    // acpitz and nvme both read plausibly here, yet neither shows in the result once a CPU chip
    // has given readings.
    hwmon(sys, "hwmon0", "acpitz", {{"temp1_input", "30000\n"}});
    hwmon(sys, "hwmon1", "nvme", {{"temp1_input", "41000\n"}});
    // Only the *_input files yield readings, so coretemp gives 45.0 and 47.5; the label and crit
    // files add no values and no problems.
    hwmon(sys, "hwmon3", "coretemp",
          {{"temp1_input", "45000\n"},
           {"temp2_input", "47500\n"},
           {"temp1_label", "Package"},
           {"temp2_crit", "100000\n"}});
    // -2.0 lies outside the window but is still reported, because this kind already holds
    // plausible values from hwmon3.
    hwmon(sys, "hwmon4", "k10temp", {{"temp1_input", "-2000\n"}});
    // This package zone is ignored because CPU chips have already answered.
    zone(sys, "thermal_zone0", "x86_pkg_temp", "60000\n");
    const TemperatureReadout readout = readSensors(sys);
    // The order follows the devices, hwmon3 before hwmon4, and within a device temp1 before temp2.
    EXPECT_EQ(readout.celsius, (std::vector<double>{45.0, 47.5, -2.0}));
    EXPECT_TRUE(readout.problems.empty());
}

TEST(LinuxTemperatureSensors, FallsBackToTheCPUThermalZonesThenToAcpitz) {
    // The package zone has no hwmon device of its own; the board's ACPI zone does.
    TempDir package;
    // With no CPU chip, the CPU zone's 60 wins over the acpitz values of 30.
    hwmon(package, "hwmon0", "acpitz", {{"temp1_input", "30000\n"}});
    zone(package, "thermal_zone0", "acpitz", "30000\n");
    zone(package, "thermal_zone1", "x86_pkg_temp", "60000\n");
    EXPECT_EQ(readSensors(package).celsius, std::vector<double>{60.0});

    // No CPU chip and no CPU zone: acpitz is read, and its 30 appears once although it shows both
    // as a device and as a zone.
    TempDir acpi;
    hwmon(acpi, "hwmon0", "acpitz", {{"temp1_input", "30000\n"}});
    zone(acpi, "thermal_zone0", "acpitz", "30000\n");
    zone(acpi, "thermal_zone1", "iwlwifi_1", "40000\n");
    EXPECT_EQ(readSensors(acpi).celsius, std::vector<double>{30.0});

    // The acpitz thermal zone alone is enough when no hwmon device exists.
    TempDir acpiZone;  // no hwmon device at all
    zone(acpiZone, "thermal_zone0", "acpitz", "35000\n");
    EXPECT_EQ(readSensors(acpiZone).celsius, std::vector<double>{35.0});

    TempDir zones;
    hwmon(zones, "hwmon0", "iwlwifi_1", {{"temp1_input", "40000\n"}});
    zone(zones, "thermal_zone0", "iwlwifi_1", "40000\n");
    // Both x86_pkg_temp and cpu-thermal count, in zone order. The iwlwifi device and zone do not
    // count, and neither does cooling_device0, although it sits under class/thermal with the type
    // Processor.
    zone(zones, "thermal_zone1", "x86_pkg_temp", "61000\n");
    zone(zones, "thermal_zone2", "cpu-thermal", "59000\n");
    zones.write("class/thermal/cooling_device0/type", "Processor\n");
    EXPECT_EQ(readSensors(zones).celsius, (std::vector<double>{61.0, 59.0}));

    TempDir none;
    // An empty tree is not a problem: it gives no values and no problems.
    const TemperatureReadout empty = readSensors(none);
    EXPECT_TRUE(empty.celsius.empty());
    EXPECT_TRUE(empty.problems.empty());
}

TEST(LinuxTemperatureSensors, AKindWithNoPlausibleValueGivesWayToTheNext) {
    struct Case {
        const char* what;
        std::function<void(const TempDir&)> build;
        std::vector<double> expected;
        // How many problem strings the readout must carry; most cases expect none.
        std::size_t problems = 0;
    };
    const Case cases[] = {
        {"a coretemp chip that reads 0 hides no package zone",
         [](const TempDir& sys) {
             // Both readings are 0, outside the window, so the chip kind yields nothing and the
             // package zone's 61 is used.
             hwmon(sys, "hwmon2", "coretemp", {{"temp1_input", "0\n"}, {"temp2_input", "0\n"}});
             zone(sys, "thermal_zone1", "x86_pkg_temp", "61000\n");
         },
         {61.0}},
        {"200 degrees on the chip and 0 in the package zone leave the ACPI zone",
         [](const TempDir& sys) {
             hwmon(sys, "hwmon0", "acpitz", {{"temp1_input", "30000\n"}});
             // k10temp at 200 degrees is too hot and the package zone at 0 too cold, so the
             // fallback goes on down to acpitz.
             hwmon(sys, "hwmon2", "k10temp", {{"temp1_input", "200000\n"}});
             zone(sys, "thermal_zone0", "acpitz", "30000\n");
             zone(sys, "thermal_zone1", "x86_pkg_temp", "0\n");
         },
         {30.0}},
        {"an implausible acpitz hwmon device leaves the acpitz thermal zone",
         [](const TempDir& sys) {
             // The acpitz device reads 0, but the acpitz zone's 35 is still taken.
             hwmon(sys, "hwmon0", "acpitz", {{"temp1_input", "0\n"}});
             hwmon(sys, "hwmon2", "coretemp", {{"temp1_input", "200000\n"}});
             zone(sys, "thermal_zone0", "acpitz", "35000\n");
         },
         {35.0}},
        {"a CPU chip with no temperature input at all",
         [](const TempDir& sys) {
             // A chip with a name file and no inputs gives neither values nor a problem.
             sys.write("class/hwmon/hwmon2/name", "coretemp\n");
             zone(sys, "thermal_zone1", "x86_pkg_temp", "61000\n");
         },
         {61.0}},
        {"an unreadable chip is named, and the next kind read",
         [](const TempDir& sys) {
             // "hot" cannot be parsed: it is counted as one problem, and the next kind still
             // supplies the value.
             hwmon(sys, "hwmon2", "coretemp", {{"temp1_input", "hot\n"}});
             zone(sys, "thermal_zone1", "x86_pkg_temp", "61000\n");
         },
         {61.0},
         1},
        {"one plausible value keeps the kind, with its implausible ones",
         [](const TempDir& sys) {
             // One plausible reading keeps the kind, and the implausible 0 is reported alongside
             // it.
             hwmon(sys, "hwmon2", "coretemp", {{"temp1_input", "0\n"}, {"temp2_input", "45000\n"}});
             zone(sys, "thermal_zone1", "x86_pkg_temp", "61000\n");
         },
         {0.0, 45.0}},
        {"nothing plausible anywhere gives no value",
         [](const TempDir& sys) {
             hwmon(sys, "hwmon0", "acpitz", {{"temp1_input", "5000\n"}});
             hwmon(sys, "hwmon2", "coretemp", {{"temp1_input", "120000\n"}});
             // -273000 and 0 fail the window just as 5000 and 120000 fail its exclusive bounds.
             zone(sys, "thermal_zone0", "acpitz", "-273000\n");
             zone(sys, "thermal_zone1", "x86_pkg_temp", "0\n");
         },
         {}},
    };
    for (const auto& c : cases) {
        TempDir sys;
        c.build(sys);
        const TemperatureReadout readout = readSensors(sys);
        // Each failure is labelled with the case's description.
        EXPECT_EQ(readout.celsius, c.expected) << c.what;
        EXPECT_EQ(readout.problems.size(), c.problems) << c.what;
    }
}

TEST(LinuxTemperatureSensors, AMDsControlTemperatureGivesWayToTheDiesOwn) {
    struct Case {
        const char* what;
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<double> expected;
    };
    // k10temp and zenpower drop the reading labelled Tctl when another is labelled Tdie, in either
    // order. Tctl stays when no Tdie exists, Tccd readings stay, and every coretemp label counts.
    const Case cases[] = {
        // A Threadripper's Tctl runs 27 degrees above its die.
        {"k10temp with Tctl and Tdie",
         "k10temp",
         {{"temp1_input", "77000\n"},
          {"temp1_label", "Tctl\n"},
          {"temp2_input", "50000\n"},
          {"temp2_label", "Tdie\n"},
          {"temp3_input", "48000\n"},
          {"temp3_label", "Tccd1\n"}},
         {50.0, 48.0}},
        {"zenpower puts Tdie first",
         "zenpower",
         {{"temp1_input", "52000\n"},
          {"temp1_label", "Tdie\n"},
          {"temp2_input", "62000\n"},
          {"temp2_label", "Tctl\n"}},
         {52.0}},
        {"Tctl alone is the die's",
         "k10temp",
         {{"temp1_input", "55000\n"},
          {"temp1_label", "Tctl\n"},
          {"temp3_input", "53000\n"},
          {"temp3_label", "Tccd1\n"}},
         {55.0, 53.0}},
        {"Intel's package and cores all count",
         "coretemp",
         {{"temp1_input", "60000\n"},
          {"temp1_label", "Package id 0\n"},
          {"temp2_input", "58000\n"},
          {"temp2_label", "Core 0\n"}},
         {60.0, 58.0}},
    };
    for (const auto& c : cases) {
        TempDir sys;
        hwmon(sys, "hwmon2", c.name, c.files);
        EXPECT_EQ(readSensors(sys).celsius, c.expected) << c.what;
    }
}

TEST(LinuxTemperatureSensors, AMalformedSensorIsNamedAndTheOthersStillCount) {
    TempDir sys;
    // Three malformed inputs (an exponent form, an empty file and a doubled sign) each become a
    // problem, in file order, while the 45000 beside them still counts.
    hwmon(sys, "hwmon2", "coretemp",
          {{"temp1_input", "45000\n"},
           {"temp2_input", "4.5e4\n"},
           {"temp3_input", ""},
           {"temp4_input", "+-5000\n"}});
    const TemperatureReadout readout = readSensors(sys);
    EXPECT_EQ(readout.celsius, std::vector<double>{45.0});
    ASSERT_EQ(readout.problems.size(), 3u);
    // A problem names the device and file and quotes the rejected text without its newline.
    EXPECT_NE(readout.problems[0].find("hwmon2/temp2_input: not a number (\"4.5e4\")"),
              std::string::npos)
        << readout.problems[0];
    EXPECT_NE(readout.problems[1].find("temp3_input"), std::string::npos);
    EXPECT_NE(readout.problems[2].find("temp4_input: not a number"), std::string::npos)
        << "two signs are no number";
}

}  // namespace
}  // namespace velantrix

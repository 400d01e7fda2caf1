#include "platform/linux/LinuxTemperatureSensors.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::TempDir;

void hwmon(const TempDir& sys, const std::string& device, const std::string& name,
           const std::vector<std::pair<std::string, std::string>>& inputs) {
    sys.write("class/hwmon/" + device + "/name", name + "\n");
    for (const auto& [file, value] : inputs)
        sys.write("class/hwmon/" + device + "/" + file, value);
}

void zone(const TempDir& sys, const std::string& zone, const std::string& type,
          const std::string& temp) {
    sys.write("class/thermal/" + zone + "/type", type + "\n");
    sys.write("class/thermal/" + zone + "/temp", temp);
}

TEST(LinuxTemperatureSensors, CPUHwmonDevicesComeFirst) {
    TempDir sys;
    hwmon(sys, "hwmon0", "acpitz", {{"temp1_input", "30000\n"}});
    hwmon(sys, "hwmon1", "nvme", {{"temp1_input", "41000\n"}});
    hwmon(sys, "hwmon3", "coretemp",
          {{"temp1_input", "45000\n"},
           {"temp2_input", "47500\n"},
           {"temp1_label", "Package"},
           {"temp2_crit", "100000\n"}});
    hwmon(sys, "hwmon4", "k10temp", {{"temp1_input", "-2000\n"}});
    zone(sys, "thermal_zone0", "x86_pkg_temp", "60000\n");
    const TemperatureReadout readout = LinuxTemperatureSensors(sys.str()).readCPU();
    EXPECT_EQ(readout.celsius, (std::vector<double>{45.0, 47.5, -2.0}));
    EXPECT_TRUE(readout.problems.empty());
}

TEST(LinuxTemperatureSensors, FallsBackToTheCPUThermalZonesThenToAcpitz) {
    // The package zone has no hwmon device of its own; the board's ACPI zone does.
    TempDir package;
    hwmon(package, "hwmon0", "acpitz", {{"temp1_input", "30000\n"}});
    zone(package, "thermal_zone0", "acpitz", "30000\n");
    zone(package, "thermal_zone1", "x86_pkg_temp", "60000\n");
    EXPECT_EQ(LinuxTemperatureSensors(package.str()).readCPU().celsius, std::vector<double>{60.0});

    TempDir acpi;
    hwmon(acpi, "hwmon0", "acpitz", {{"temp1_input", "30000\n"}});
    zone(acpi, "thermal_zone0", "acpitz", "30000\n");
    zone(acpi, "thermal_zone1", "iwlwifi_1", "40000\n");
    EXPECT_EQ(LinuxTemperatureSensors(acpi.str()).readCPU().celsius, std::vector<double>{30.0});

    TempDir acpiZone;  // no hwmon device at all
    zone(acpiZone, "thermal_zone0", "acpitz", "35000\n");
    EXPECT_EQ(LinuxTemperatureSensors(acpiZone.str()).readCPU().celsius, std::vector<double>{35.0});

    TempDir zones;
    hwmon(zones, "hwmon0", "iwlwifi_1", {{"temp1_input", "40000\n"}});
    zone(zones, "thermal_zone0", "iwlwifi_1", "40000\n");
    zone(zones, "thermal_zone1", "x86_pkg_temp", "61000\n");
    zone(zones, "thermal_zone2", "cpu-thermal", "59000\n");
    zones.write("class/thermal/cooling_device0/type", "Processor\n");
    EXPECT_EQ(LinuxTemperatureSensors(zones.str()).readCPU().celsius,
              (std::vector<double>{61.0, 59.0}));

    TempDir none;
    const TemperatureReadout empty = LinuxTemperatureSensors(none.str()).readCPU();
    EXPECT_TRUE(empty.celsius.empty());
    EXPECT_TRUE(empty.problems.empty());
}

TEST(LinuxTemperatureSensors, AMDsControlTemperatureGivesWayToTheDiesOwn) {
    struct Case {
        const char* what;
        std::string name;
        std::vector<std::pair<std::string, std::string>> files;
        std::vector<double> expected;
    };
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
        EXPECT_EQ(LinuxTemperatureSensors(sys.str()).readCPU().celsius, c.expected) << c.what;
    }
}

TEST(LinuxTemperatureSensors, AMalformedSensorIsNamedAndTheOthersStillCount) {
    TempDir sys;
    hwmon(sys, "hwmon2", "coretemp",
          {{"temp1_input", "45000\n"},
           {"temp2_input", "4.5e4\n"},
           {"temp3_input", ""},
           {"temp4_input", "+-5000\n"}});
    const TemperatureReadout readout = LinuxTemperatureSensors(sys.str()).readCPU();
    EXPECT_EQ(readout.celsius, std::vector<double>{45.0});
    ASSERT_EQ(readout.problems.size(), 3u);
    EXPECT_NE(readout.problems[0].find("hwmon2/temp2_input: not a number (\"4.5e4\")"),
              std::string::npos)
        << readout.problems[0];
    EXPECT_NE(readout.problems[1].find("temp3_input"), std::string::npos);
    EXPECT_NE(readout.problems[2].find("temp4_input: not a number"), std::string::npos)
        << "two signs are no number";
}

}  // namespace
}  // namespace velantrix

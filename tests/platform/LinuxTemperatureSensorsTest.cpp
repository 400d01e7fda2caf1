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

TEST(LinuxTemperatureSensors, FallsBackToAcpitzThenToTheCPUThermalZones) {
    TempDir acpi;
    hwmon(acpi, "hwmon0", "acpitz", {{"temp1_input", "30000\n"}});
    zone(acpi, "thermal_zone0", "x86_pkg_temp", "60000\n");
    EXPECT_EQ(LinuxTemperatureSensors(acpi.str()).readCPU().celsius, std::vector<double>{30.0});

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

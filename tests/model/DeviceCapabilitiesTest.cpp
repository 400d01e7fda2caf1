/*
 * Checks how device capabilities classify a machine: the lid and battery flags compare by value,
 * and a machine counts as a desktop only when both are false. Also checks that current() returns
 * one shared object on every call, equal to a fresh probe of lid and battery.
 */
#include "shared/model/DeviceCapabilities.hpp"

#include <gtest/gtest.h>

namespace velantrix {
namespace {

TEST(DeviceCapabilities, OnlyNeitherLidNorBatteryIsADesktop) {
    EXPECT_TRUE(DeviceCapabilities(false, false).isDesktop());
    EXPECT_FALSE(DeviceCapabilities(true, false).isDesktop());
    EXPECT_FALSE(DeviceCapabilities(false, true).isDesktop());
    EXPECT_FALSE(DeviceCapabilities(true, true).isDesktop());
    EXPECT_EQ(DeviceCapabilities(true, false), DeviceCapabilities(true, false));
    EXPECT_NE(DeviceCapabilities(true, false), DeviceCapabilities(false, true));
}

TEST(DeviceCapabilities, CurrentIsProbedOnceAndKept) {
    const DeviceCapabilities& first = DeviceCapabilities::current();
    EXPECT_EQ(&DeviceCapabilities::current(), &first);
    EXPECT_EQ(first, DeviceCapabilities(DeviceCapabilities::probeHasLid(),
                                        DeviceCapabilities::probeHasBattery()));
}

}  // namespace
}  // namespace velantrix

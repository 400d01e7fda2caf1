/*
 * Tests SMCReader: decode() turning four value bytes into a double by type name, the conversions
 * between four-character codes and 32-bit values, and readCPUTemperature(). readCPUTemperature()
 * searches the controller once for CPU sensor keys, keeps them, and returns the mean of the
 * plausible readings. The fixture hands the reader a FakeSmc and keeps a raw pointer to it.
 * Through that pointer, tests add keys, fail reads, drop the connection and count opens and driver
 * calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "VelantrixDaemon/monitors/SMCTemperatureReader.hpp"
#include "platform/testing/FakeSmc.hpp"

namespace velantrix {
namespace {

using testing::FakeSmc;

class SMCReaderTest : public ::testing::Test {
  protected:
    SMCReaderTest() {
        auto fake = std::make_unique<FakeSmc>();
        // The pointer stays valid only while reader owns the fake.
        smc = fake.get();
        reader = std::make_unique<SMCReader>(std::move(fake));
    }
    FakeSmc* smc;
    std::unique_ptr<SMCReader> reader;
};

TEST(SMCDecoding, ValuesComeFromTheirBytesInTheOrderTheirTypeNames) {
    struct Case {
        const char* type;
        SMCReader::ValueBytes bytes;
        std::optional<double> expected;
    };
    // A NaN never compares equal, so for "flt " an absent expected value means NaN. For other
    // types it means decode() returns nothing; the three-character "flt" is not taken as a float.
    const Case cases[] = {
        {"sp78", {0x1A, 0x80, 0, 0}, 26.5},
        {"sp78", {0xFF, 0x00, 0, 0}, -1.0},
        {"sp78", {0x00, 0x01, 0xAA, 0xBB}, 1.0 / 256},     // bytes past the second are ignored
        {"flt ", {0x00, 0x00, 0x29, 0x42}, 42.25},         // little-endian float
        {"flt ", {0x00, 0x00, 0xC0, 0x7F}, std::nullopt},  // NaN: checked below
        {"ui32", {0, 0, 0, 42}, std::nullopt},
        {"flt", {0, 0, 0x29, 0x42}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto value = SMCReader::decode(c.type, c.bytes);
        if (std::string(c.type) == "flt " && !c.expected) {
            ASSERT_TRUE(value);
            EXPECT_TRUE(std::isnan(*value));
            continue;
        }
        EXPECT_EQ(value, c.expected) << c.type;
    }
}

TEST(SMCDecoding, FourCharacterCodesPutTheFirstCharacterInTheTopByte) {
    EXPECT_EQ(SMCReader::fourCharCode("TC0P"), 0x54433050u);
    EXPECT_EQ(SMCReader::fourCharCode("#KEY"), 0x234B4559u);
    EXPECT_EQ(SMCReader::fourCharText(0x54433050u), "TC0P");
    EXPECT_EQ(SMCReader::fourCharText(0x666C7420u), "flt ");
    EXPECT_EQ(SMCReader::fourCharText(0x54C33050u), "") << "a byte above 0x7F is not ASCII";
}

TEST_F(SMCReaderTest, TheSearchKeepsPlausibleFloatSensorsAndReadsTheirMean) {
    smc->addFloat("Tp01", 40.0f);
    smc->addSp78("Tp02", 50.0);    // not a float: left out of the search
    smc->addFloat("TG0P", 60.0f);  // not a CPU key
    smc->addFloat("Te05", 44.0f);
    smc->addFloat("Tp09", 130.0f);  // implausible at search time
    smc->add("Tp0A", "flt ", {0, 0});
    smc->failRead.insert("Tp0A");
    // Only Tp01 and Te05 survive the search, so the mean is (40 + 44) / 2 = 42.
    EXPECT_EQ(reader->readCPUTemperature(), 42.0);
    EXPECT_EQ(reader->cpuSensorKeys(), (std::vector<std::string>{"Tp01", "Te05"}));

    // Once found, the keys are kept: two driver calls per key and no new search.
    smc->addFloat("Tp0B", 70.0f);
    const int before = smc->calls;
    EXPECT_EQ(reader->readCPUTemperature(), 42.0);
    // Two keys at two calls each give 4, so Tp0B, added after the search, is never read.
    EXPECT_EQ(smc->calls - before, 4);
}

TEST_F(SMCReaderTest, TheWindowEndsAreLeftOutAndNothingPlausibleIsNoReading) {
    smc->addFloat("Tp01", 30.0f);
    smc->addFloat("Tp02", 60.0f);
    ASSERT_EQ(reader->readCPUTemperature(), 45.0);
    smc->addFloat("Tp01", 5.0f);
    smc->addFloat("Tp02", 120.0f);
    // At 5 and 120 both readings sit on or past the ends, leaving no reading at all.
    EXPECT_EQ(reader->readCPUTemperature(), std::nullopt) << "absent, not 0";
    smc->addFloat("Tp02", 119.5f);
    // Just inside the upper end, so it counts, and being the only plausible value it is the mean.
    EXPECT_EQ(reader->readCPUTemperature(), 119.5);
}

TEST_F(SMCReaderTest, WithoutAKeyCountTheFixedKeysAreKeptEvenWhenImplausible) {
    smc->enumerable = false;
    smc->addSp78("TC0P", 26.5);
    smc->addSp78("TC0D", -1.0);      // kept as a key, dropped from each mean
    smc->add("TC0E", "ui8 ", {50});  // not a temperature type
    smc->addFloat("TCXC", 31.5f);
    smc->addFloat("Tp01", 90.0f);  // never enumerated
    // Only TC0P and TCXC count: (26.5 + 31.5) / 2 = 29.
    EXPECT_EQ(reader->readCPUTemperature(), 29.0);
    EXPECT_EQ(reader->cpuSensorKeys(), (std::vector<std::string>{"TC0P", "TC0D", "TCXC"}));
}

TEST_F(SMCReaderTest, ASearchThatFindsNothingIsRepeatedOnTheNextReading) {
    smc->addFloat("TG0P", 50.0f);
    EXPECT_EQ(reader->readCPUTemperature(), std::nullopt);
    // An empty result means no keys are held, so the next reading searches again.
    EXPECT_FALSE(reader->cpuSensorKeys());
    smc->addFloat("Tp01", 50.0f);
    EXPECT_EQ(reader->readCPUTemperature(), 50.0);
}

TEST_F(SMCReaderTest, WithoutAControllerEveryReadingIsAbsentAndTriesToOpenAgain) {
    smc->present = false;
    smc->addFloat("Tp01", 50.0f);
    EXPECT_FALSE(reader->open());
    EXPECT_EQ(reader->readCPUTemperature(), std::nullopt);
    EXPECT_EQ(reader->readCPUTemperature(), std::nullopt);
    // One open from the explicit call and one from each of the two readings; no driver call
    // happens without a connection.
    EXPECT_EQ(smc->opens, 3);
    EXPECT_EQ(smc->calls, 0);
    smc->present = true;
    EXPECT_EQ(reader->readCPUTemperature(), 50.0);
}

TEST_F(SMCReaderTest, ALostConnectionIsOpenedAgainForTheNextKey) {
    smc->addFloat("Tp01", 40.0f);
    smc->addFloat("Tp02", 50.0f);
    ASSERT_EQ(reader->readCPUTemperature(), 45.0);
    smc->disconnect();
    // After the disconnect the reader reopens and still reads both keys.
    EXPECT_EQ(reader->readCPUTemperature(), 45.0);
    smc->disconnect();
    smc->refuseOpen = true;
    // With reopening refused, the reading is absent rather than a stale mean.
    EXPECT_EQ(reader->readCPUTemperature(), std::nullopt);
}

}  // namespace
}  // namespace velantrix

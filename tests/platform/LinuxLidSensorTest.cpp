/*
 * Tests the lid sensor against fake proc and input folders in temporary directories. read() takes
 * the first lid folder that has a state file and parses its "state:" line. A lid folder without a
 * state file counts as no lid. A state it cannot read or parse reads as open, with a problem
 * naming the file and the text. watch() throws runtime_error when no input device in the folder
 * reports a lid switch, or when the folder is absent. watchDevice reads input_event records from a
 * descriptor and calls its notice callback for lid switch events and dropped-event markers. When
 * the device goes away it calls its second callback once.
 */
#include "platform/linux/LinuxLidSensor.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/input.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/Eventually.hpp"
#include "tests/support/TempDir.hpp"

namespace velantrix {
namespace {

using testing::TempDir;
using Position = LidReading::Position;

TEST(LinuxLidSensor, ReadsTheFirstLidThatHasAStateAndNamesWhatItCannotRead) {
    struct Case {
        const char* what;
        const char* lid0;  // content of LID0/state; nullptr: a LID0 folder without state
        const char* lid1;  // content of LID1/state; nullptr: none
        Position expected;
        const char* problem;  // fragment of the problem, or "" for none
    };
    // The last three cases show the fallback: text that is not a known state reads as open, and
    // the problem carries the offending line or the file's path.
    const Case cases[] = {
        {"open", "state:      open\n", nullptr, Position::open, ""},
        {"closed", "state:      closed\n", nullptr, Position::closed, ""},
        {"no trailing line feed", "state: closed", nullptr, Position::closed, ""},
        {"first lid has no state", nullptr, "state:      closed\n", Position::closed, ""},
        {"unknown word", "state:      ajar\n", nullptr, Position::open, "\"state:      ajar\""},
        {"empty file", "", nullptr, Position::open, "LID0/state: unexpected text"},
        {"a word without the label", "closed\n", nullptr, Position::open, "unexpected text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir proc;
        // A LID0 folder without a state file lets the "first lid has no state" case check that the
        // search moves on to LID1.
        if (c.lid0)
            proc.write("acpi/button/lid/LID0/state", c.lid0);
        else
            std::filesystem::create_directories(proc.path() / "acpi/button/lid/LID0");
        if (c.lid1)
            proc.write("acpi/button/lid/LID1/state", c.lid1);
        const LidReading reading = LinuxLidSensor(proc.str()).read();
        EXPECT_EQ(reading.position, c.expected);
        // An empty expected fragment means the reading must carry no problem at all.
        if (*c.problem == '\0')
            EXPECT_EQ(reading.problem, "");
        else
            EXPECT_NE(reading.problem.find(c.problem), std::string::npos) << reading.problem;
    }
}

TEST(LinuxLidSensor, NoLidFolderOrAnUnreadableStateAreToldApart) {
    TempDir none;
    EXPECT_EQ(LinuxLidSensor(none.str()).read().position, Position::noLid);

    TempDir folderOnly;
    std::filesystem::create_directories(folderOnly.path() / "acpi/button/lid/LID0");
    // A lid folder with no state file is no lid. This differs from a state the sensor cannot read,
    // which is checked below.
    EXPECT_EQ(LinuxLidSensor(folderOnly.str()).read().position, Position::noLid);

    TempDir unreadable;  // a folder where the file should be: reading it fails
    std::filesystem::create_directories(unreadable.path() / "acpi/button/lid/LID0/state");
    const LidReading reading = LinuxLidSensor(unreadable.str()).read();
    // A state that exists but cannot be read reads as open with a problem, not as noLid.
    EXPECT_EQ(reading.position, Position::open);
    EXPECT_NE(reading.problem.find("LID0/state: "), std::string::npos) << reading.problem;
}

TEST(LinuxLidSensor, WatchingFailsClearlyWithoutAnInputDeviceForTheSwitch) {
    TempDir proc;
    TempDir input;
    input.write("event0", "not a device");  // its capability query fails
    // The input folder has entries, but none of them is a device that reports a lid switch.
    input.write("mice", "");
    try {
        LinuxLidSensor(proc.str(), input.str()).watch([] {}, [](const std::string&) {});
        FAIL() << "watch() should have thrown";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("reports a lid switch"), std::string::npos)
            << e.what();
    }
    TempDir missing;
    // An input folder that does not exist also makes watch() throw runtime_error.
    EXPECT_THROW(
        LinuxLidSensor(proc.str(), missing.str() + "/none").watch([] {}, [](const std::string&) {}),
        std::runtime_error);
}

// The event is value-initialised, so its timestamp fields are zero and only type, code and value
// are set.
input_event inputEvent(unsigned short type, unsigned short code, int value) {
    input_event e{};
    e.type = type;
    e.code = code;
    e.value = value;
    return e;
}

TEST(LinuxLidSensor, OnlyLidSwitchEventsAndDroppedEventsFromTheDeviceAreNotices) {
    int ends[2];
    // The pipe's read end is handed to watchDevice as the device descriptor. Writing whole
    // input_event records to the write end feeds it in order.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    std::atomic<int> notices{0}, lost{0};
    auto watch = LinuxLidSensor::watchDevice(
        ends[0], [&] { ++notices; }, [&](const std::string&) { ++lost; });
    const auto send = [&](const std::vector<input_event>& events) {
        const auto bytes = static_cast<ssize_t>(events.size() * sizeof(input_event));
        ASSERT_EQ(::write(ends[1], events.data(), static_cast<std::size_t>(bytes)), bytes);
    };
    const input_event sync = inputEvent(EV_SYN, SYN_REPORT, 0);
    // A key press and a tablet-mode switch are not lid switch events, so this first batch must
    // cause no notice.
    send({inputEvent(EV_KEY, KEY_A, 1), sync, inputEvent(EV_SW, SW_TABLET_MODE, 1), sync});
    send({inputEvent(EV_SW, SW_LID, 1), sync});
    // The pipe keeps order, so by the time the lid event is counted, the first batch has already
    // been read without a notice.
    ASSERT_TRUE(testing::eventually([&] { return notices >= 1; }));
    // SYN_DROPPED means the kernel discarded events, so the lid state may have changed unseen; it
    // counts as a notice too.
    send({inputEvent(EV_SYN, SYN_DROPPED, 0)});
    ASSERT_TRUE(testing::eventually([&] { return notices >= 2; }));
    // Exactly 2, one for the lid switch and one for the drop, confirms that the key and
    // tablet-mode events added nothing.
    EXPECT_EQ(notices.load(), 2);

    EXPECT_EQ(lost.load(), 0);
    ::close(ends[1]);  // the device goes away: the watch says so once, and can still be dropped
    ASSERT_TRUE(testing::eventually([&] { return lost == 1; }));
    // Dropping the watch after the device has ended must still return, and must not report the
    // loss a second time.
    watch.reset();
    EXPECT_EQ(lost.load(), 1);
}

}  // namespace
}  // namespace velantrix

/*
 * Reads the lid position from ACPI state files under procRoot_ and watches lid changes on an evdev
 * device under inputRoot_. read takes the first lid folder, in sorted order, that has a state
 * file. watch opens each event device in sorted order and keeps the first whose switch bitmap
 * includes SW_LID. It hands that device to a PollThread, which drains events and closes the
 * descriptor when the watch ends.
 */
#include "platform/linux/LinuxLidSensor.hpp"

#include <fcntl.h>
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/linux/PollThread.hpp"
#include "platform/linux/SysfsAttributes.hpp"

namespace velantrix {
namespace {

// One bit for each switch code from 0 to SW_MAX, rounded up to whole bytes.
constexpr std::size_t kSwitchBytes = (SW_MAX + 8) / 8;

bool reportsLidSwitch(int fd) {
    unsigned char bits[kSwitchBytes] = {};
    if (::ioctl(fd, EVIOCGBIT(EV_SW, sizeof bits), bits) < 0)
        return false;
    // Bit SW_LID of the kernel's bitmap is bit SW_LID % 8 of byte SW_LID / 8.
    return (bits[SW_LID / 8] >> (SW_LID % 8)) & 1;
}

// Reads every pending event; true while the device is still there. Any lid switch event or a
// dropped-events marker is a notice.
bool drainEvents(int fd, const LidSensor::Event& onEvent) {
    bool notice = false;
    for (;;) {
        input_event events[16];
        // Reads up to 16 events at a time until the non-blocking read has nothing left, so onEvent
        // runs at most once per drain.
        const ssize_t n = ::read(fd, events, sizeof events);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // EAGAIN means the queue is empty and the device remains. End of file or any other
            // error returns false, which reports the device as gone.
            const bool stillThere = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
            if (notice)
                onEvent();
            return stillThere;
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(input_event); ++i) {
            const input_event& e = events[i];
            if ((e.type == EV_SW && e.code == SW_LID) ||
                (e.type == EV_SYN && e.code == SYN_DROPPED))
                notice = true;
        }
    }
}

}  // namespace

std::unique_ptr<Subscription> LinuxLidSensor::watchDevice(int fd, Event onEvent,
                                                          SourceLost onLost) {
    // Each callback captures its own copy of fd, and only the last one closes it.
    return std::make_unique<PollThread>(
        fd, [fd, onEvent] { return drainEvents(fd, onEvent); },
        [onLost] { onLost("the lid's input device went away"); }, [fd] { ::close(fd); });
}

std::optional<LidReading::Position> LinuxLidSensor::parseState(const std::string& text) {
    if (text.rfind("state:", 0) != 0)
        return std::nullopt;
    // Leading spaces and tabs after "state:" are skipped. Trailing white space is not stripped
    // here, so "open\n" would not be recognised.
    std::string word = text.substr(6);
    word.erase(0, word.find_first_not_of(" \t"));
    if (word == "open")
        return LidReading::Position::open;
    if (word == "closed")
        return LidReading::Position::closed;
    return std::nullopt;
}

LidReading LinuxLidSensor::read() {
    const std::string folder = procRoot_ + "/acpi/button/lid";
    for (const std::string& lid : sortedFolderEntries(folder)) {
        const std::string path = folder + "/" + lid + "/state";
        const AttributeText state = readAttribute(path);
        if (state.status == AttributeText::Status::missing)
            continue;
        // An unreadable or unexpected state reports open together with the problem, and later lids
        // are not tried.
        if (state.status == AttributeText::Status::unreadable)
            return {LidReading::Position::open, path + ": " + state.error};
        if (const auto position = parseState(state.text))
            return {*position, {}};
        return {LidReading::Position::open, path + ": unexpected text \"" + state.text + "\""};
    }
    // No lid folder with a state file means the machine has no lid.
    return {LidReading::Position::noLid, {}};
}

std::unique_ptr<Subscription> LinuxLidSensor::watch(Event onEvent, SourceLost onLost) {
    std::string openFailure;
    for (const std::string& name : sortedFolderEntries(inputRoot_)) {
        if (name.rfind("event", 0) != 0)
            continue;
        const std::string path = inputRoot_ + "/" + name;
        // O_NONBLOCK is required because drainEvents reads until EAGAIN.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd < 0) {
            // Only the last open failure is kept, and it appears in the error only when no device
            // qualifies.
            openFailure = path + ": " + std::strerror(errno);
            continue;
        }
        if (!reportsLidSwitch(fd)) {
            ::close(fd);
            continue;
        }
        return watchDevice(fd, std::move(onEvent), std::move(onLost));
    }
    if (openFailure.empty())
        throw std::runtime_error("no input device under " + inputRoot_ + " reports a lid switch");
    throw std::runtime_error("no readable input device under " + inputRoot_ +
                             " reports a lid switch (" + openFailure + ")");
}

}  // namespace velantrix

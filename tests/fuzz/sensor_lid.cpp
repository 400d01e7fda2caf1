// The lid switch's state files under a fake /proc (acpi/button/lid/<lid>/state): the first lid
// with a state file gives the position, a text it cannot read gives "open" with the problem.

#include "platform/linux/LinuxLidSensor.hpp"
#include "tests/fuzz/SensorTree.hpp"

namespace {

using namespace velantrix;
using fuzz::check;

// The position the firmware's words name: "state:", blanks, then "open" or "closed".
std::optional<LidReading::Position> named(const std::string& line) {
    if (!line.starts_with("state:"))
        return std::nullopt;
    std::string_view word = std::string_view(line).substr(6);
    while (!word.empty() && (word.front() == ' ' || word.front() == '\t'))
        word.remove_prefix(1);
    if (word == "open")
        return LidReading::Position::open;
    if (word == "closed")
        return LidReading::Position::closed;
    return std::nullopt;
}

LidReading expected(const std::string& folder) {
    for (const std::string& lid : fuzz::namesIn(folder)) {
        const std::string path = folder + "/" + lid + "/state";
        if (!fuzz::sensorfs::exists(path))
            continue;
        const auto line = fuzz::firstLine(path);
        if (const auto position = line ? named(*line) : std::nullopt)
            return {*position, {}};
        return {LidReading::Position::open, "unreadable"};
    }
    return {LidReading::Position::noLid, {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string proc = fuzz::scratchFolder() + "/proc";
    fuzz::buildTree(proc + "/acpi/button/lid", fuzz::text(data, size));
    LidReading reading;
    try {
        reading = LinuxLidSensor(proc, fuzz::scratchFolder() + "/no-input").read();
    } catch (const std::exception& e) {
        fuzz::fail("reading the lid throws nothing", e.what());
    }
    const LidReading wanted = expected(proc + "/acpi/button/lid");
    check(reading.position == wanted.position, "the first lid's state file gives the position");
    check(reading.problem.empty() == wanted.problem.empty(),
          "a problem is reported exactly when the state cannot be read", reading.problem);
    for (const std::string_view text : {"state: open", "state:\tclosed", "state:open"})
        check(LinuxLidSensor::parseState(std::string(text)) == named(std::string(text)),
              "the known states read");
    return 0;
}

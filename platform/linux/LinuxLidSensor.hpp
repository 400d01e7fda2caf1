#pragma once

#include <optional>
#include <string>

#include "platform/LidSensor.hpp"

namespace velantrix {

// The lid switch as Linux exposes it: the firmware's state in <procRoot>/acpi/button/lid/*/state
// ("state:      open" or "closed"; the first lid with a state file counts), and change events
// from the input device under <inputRoot> that reports the lid switch (SW_LID). Reading an input
// device usually needs membership of the "input" group; without it, watch() fails and says so.
class LinuxLidSensor final : public LidSensor {
  public:
    explicit LinuxLidSensor(std::string procRoot = "/proc", std::string inputRoot = "/dev/input")
        : procRoot_(std::move(procRoot)), inputRoot_(std::move(inputRoot)) {}

    LidReading read() override;
    std::unique_ptr<Subscription> watch(Event onEvent, SourceLost onLost) override;

    // Watches an open, non-blocking input-event descriptor (and closes it when the watch ends):
    // a lid switch event or a dropped-events marker calls onEvent once per batch.
    static std::unique_ptr<Subscription> watchDevice(int fd, Event onEvent, SourceLost onLost);

    // The position a lid state file's text names; absent for any other text.
    static std::optional<LidReading::Position> parseState(const std::string& text);

  private:
    std::string procRoot_;
    std::string inputRoot_;
};

}  // namespace velantrix

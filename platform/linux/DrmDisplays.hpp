#pragma once

#include <string>

#include "platform/CommandRunner.hpp"
#include "platform/Displays.hpp"
#include "platform/ProgramSearch.hpp"

namespace velantrix {

// Displays from the kernel's DRM connectors: every <root>/card<N>-<connector> whose "status"
// reads "connected" is attached; eDP, LVDS and DSI connectors are built-in panels; a "dpms" other
// than "On" means the display sleeps. Displays in use come first (an "enabled" other than
// "disabled"), built-in panels before others, then by name. Waking needs an
// X display: "xset dpms force on" with $DISPLAY set; elsewhere the system offers no way to wake a
// display from a background service.
class DrmDisplays final : public Displays {
  public:
    static constexpr const char* systemRoot = "/sys/class/drm";

    // The runner must outlive the displays.
    DrmDisplays(CommandRunner& runner, const ProgramFinder& findProgram,
                std::string root = systemRoot);

    std::optional<std::vector<OnlineDisplay>> onlineDisplays() const override;
    DisplayWakeResult wake() override;

  private:
    CommandRunner& runner_;
    std::string root_;
    std::optional<std::string> xset_;
};

}  // namespace velantrix

#pragma once

#include <optional>
#include <string>

namespace velantrix::testing {

// A new pseudo-terminal's two ends, both close-on-exec; the follower is a terminal for isatty.
// Throws std::runtime_error naming the cause when none can be had. Any thread.
void openPseudoTerminal(int& leader, int& follower);

// Why no pseudo-terminal can be had here, as openPseudoTerminal would say it, or nothing when one
// can: a chroot whose /dev/pts has no devpts mounted has none. For the tests that need one to
// skip with. Any thread.
std::optional<std::string> whyNoPseudoTerminal();

}  // namespace velantrix::testing

// The displays from a fake DRM class folder (card<N>-<connector>/{status,dpms}): the connected
// ones, built-in panels first, each asleep when its power management says it is not on.

#include <cctype>
#include <stdexcept>

#include "platform/linux/DrmDisplays.hpp"
#include "tests/fuzz/SensorTree.hpp"

namespace {

using namespace velantrix;
using fuzz::check;

// Any command the reader tried to run would throw here, which the catch below turns into a
// failure.
class NoCommands final : public CommandRunner {
  public:
    CommandResult run(const std::string&, const std::vector<std::string>&,
                      const CommandOptions&) override {
        throw std::logic_error("reading the displays runs no command");
    }
};

std::optional<std::string> attribute(const std::string& path) {
    auto text = fuzz::fileText(path);
    // Missing or over-4096-byte files count as unreadable, so they never match "connected".
    if (!text || text->size() > 4096)
        return std::nullopt;
    // Trailing whitespace, such as the newline sysfs writes, is dropped before comparing.
    while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back())))
        text->pop_back();
    return text;
}

std::optional<OnlineDisplay> expected(const std::string& root, const std::string& entry) {
    if (!entry.starts_with("card"))
        return std::nullopt;
    // The card number must be one or more digits followed by a dash and a non-empty connector:
    // "card0-eDP-1" gives dash 5 and connector "eDP-1", while "card-x", "card12" and "card1-" are
    // refused.
    const auto dash = entry.find_first_not_of("0123456789", 4);
    if (dash == 4 || dash == std::string::npos || entry[dash] != '-' || dash + 1 == entry.size())
        return std::nullopt;
    const std::string connector = entry.substr(dash + 1);
    if (attribute(root + "/" + entry + "/status") != "connected")
        return std::nullopt;
    const auto dpms = attribute(root + "/" + entry + "/dpms");
    const bool builtIn = connector.starts_with("eDP-") || connector.starts_with("LVDS-") ||
                         connector.starts_with("DSI-");
    // A display with no readable dpms file counts as awake; only a readable text other than "On"
    // marks it asleep.
    return OnlineDisplay{entry, builtIn, dpms && *dpms != "On"};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string root = fuzz::scratchFolder() + "/drm";
    fuzz::buildTree(root, fuzz::text(data, size));
    NoCommands runner;
    // The lookup answers nothing for every name, so only the files under root decide the result.
    DrmDisplays displays(
        runner, [](std::string_view) { return std::nullopt; }, root);
    std::optional<std::vector<OnlineDisplay>> online;
    try {
        online = displays.onlineDisplays();
    } catch (const std::exception& e) {
        fuzz::fail("listing the displays throws nothing", e.what());
    }
    check(online.has_value(), "a folder that is there can be listed");
    std::vector<OnlineDisplay> wanted;
    for (const std::string& entry : fuzz::namesIn(root))
        if (auto display = expected(root, entry))
            wanted.push_back(std::move(*display));
    // Stable, so each group keeps the order namesIn gave.
    std::stable_partition(wanted.begin(), wanted.end(),
                          [](const OnlineDisplay& d) { return d.builtIn; });
    check(*online == wanted, "the connected displays come built-in first, then by name");
    return 0;
}

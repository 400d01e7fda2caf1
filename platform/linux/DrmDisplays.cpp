/*
 * Lists the attached displays from the DRM connector folders under root_ and wakes sleeping ones
 * through xset. onlineDisplays walks the folder once, reading the status, dpms and enabled
 * attributes of each card<N>-<connector> entry, then sorts the result so displays in use lead.
 * wake runs "xset dpms force on" with a two-second bound. Neither method keeps state between calls
 * apart from the xset path found at construction.
 */
#include "platform/linux/DrmDisplays.hpp"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <set>
#include <system_error>

#include "platform/FileSystem.hpp"
#include "platform/Paths.hpp"

namespace velantrix {
namespace {

// Upper bound on how much of one attribute file is read.
constexpr std::size_t kMaxAttributeBytes = 4096;

// The connector part of "card<N>-<connector>", or empty for anything else ("card0",
// "renderD128", "version").
std::string connectorOf(const std::string& entry) {
    if (!entry.starts_with("card"))
        return {};
    // Example: for "card1-HDMI-A-1" the digits end at index 5, entry[5] is '-', and the connector
    // is "HDMI-A-1". "card0" fails because i reaches the end, and "cardX-1" fails because no digit
    // follows "card".
    std::size_t i = 4;
    while (i < entry.size() && std::isdigit(static_cast<unsigned char>(entry[i])))
        ++i;
    if (i == 4 || i >= entry.size() || entry[i] != '-')
        return {};
    return entry.substr(i + 1);
}

bool isBuiltInConnector(const std::string& connector) {
    for (const char* type : {"eDP-", "LVDS-", "DSI-"})
        if (connector.starts_with(type))
            return true;
    return false;
}

// A sysfs attribute without its trailing white space, or absent.
std::optional<std::string> attribute(const std::string& path) {
    auto text = readRegularFile(path, kMaxAttributeBytes);
    if (!text)
        return std::nullopt;
    // sysfs values end in a newline, and stripping it lets callers compare against "connected",
    // "On" or "disabled" directly.
    while (!text->empty() && std::isspace(static_cast<unsigned char>(text->back())))
        text->pop_back();
    return text;
}

}  // namespace

// xset is looked up once here. If it is absent, wake() reports unavailable without running
// anything.
DrmDisplays::DrmDisplays(CommandRunner& runner, const ProgramFinder& findProgram, std::string root)
    : runner_(runner), root_(std::move(root)), xset_(findProgram("xset")) {}

std::optional<std::vector<OnlineDisplay>> DrmDisplays::onlineDisplays() const {
    std::error_code error;
    // The error-code overloads keep a missing or unreadable root from throwing; it becomes an
    // absent result instead.
    std::filesystem::directory_iterator entries(root_, error);
    if (error)
        return std::nullopt;
    std::vector<OnlineDisplay> displays;
    std::set<std::string> inUse;  // connectors driving an output ("enabled")
    // increment(error) ends the loop on the first failure, and that error makes the whole listing
    // absent below rather than partial.
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::string name = entries->path().filename().string();
        const std::string connector = connectorOf(name);
        if (connector.empty())
            continue;
        const std::string folder = root_ + "/" + name;
        if (attribute(folder + "/status") != "connected")
            continue;  // disconnected, unknown, or unplugged while being read
        const auto dpms = attribute(folder + "/dpms");
        // A missing dpms file counts as awake; only a readable value other than "On" marks the
        // display as sleeping.
        displays.push_back({name, isBuiltInConnector(connector), dpms && *dpms != "On"});
        // A missing enabled file counts as in use; only the exact text "disabled" leaves a
        // connector out.
        if (attribute(folder + "/enabled") != "disabled")
            inUse.insert(name);
    }
    if (error)
        return std::nullopt;
    // The main display is one in use: a closed lid's panel is often switched off (dpms "Off")
    // while an external display carries the desktop.
    std::sort(displays.begin(), displays.end(), [&inUse](const auto& a, const auto& b) {
        // Example: an unused "card0-eDP-1" and an in-use "card0-HDMI-A-1" sort HDMI first. Between
        // two in-use displays, the built-in one wins, then the lower name.
        const bool aInUse = inUse.count(a.name) != 0, bInUse = inUse.count(b.name) != 0;
        if (aInUse != bInUse)
            return aInUse;
        return a.builtIn != b.builtIn ? a.builtIn : a.name < b.name;
    });
    return displays;
}

DisplayWakeResult DrmDisplays::wake() {
    const auto display = environmentVariable("DISPLAY");
    // An empty $DISPLAY is treated the same as an unset one.
    if (!xset_ || !display || display->empty())
        return {DisplayWakeResult::Kind::unavailable,
                "no X display to wake (needs xset and $DISPLAY)"};
    CommandOptions options;
    options.timeout = std::chrono::seconds(2);
    options.terminateGrace = std::chrono::milliseconds(500);
    try {
        const auto result = runner_.run(*xset_, {"dpms", "force", "on"}, options);
        if (result.succeeded())
            return {DisplayWakeResult::Kind::woken, ""};
        return {DisplayWakeResult::Kind::failed, result.standardError.empty()
                                                     ? "xset dpms force on did not succeed"
                                                     : result.standardError};
    } catch (const std::system_error& error) {
        // A std::system_error escaping the run becomes a failed result carrying its message.
        return {DisplayWakeResult::Kind::failed, error.what()};
    }
}

}  // namespace velantrix

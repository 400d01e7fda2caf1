// Install and uninstall of the Hermes hooks on an existing ~/.hermes/config.yaml and
// shell-hooks-allowlist.json. The first input byte picks the tool's path; the rest is the
// config, a NUL byte, then the allowlist (absent when there is no NUL byte).
//
// Every line outside the managed block and every approval that is not this system's survive
// both edits, in order; an install reads as installed and repeats as a no-op; an uninstall leaves
// no managed line behind.

#include "shared/hooks/HermesIntegration.hpp"
#include "shared/hooks/HookFiles.hpp"
#include "shared/model/Text.hpp"
#include "tests/fuzz/HookTableChecks.hpp"

namespace {

using namespace velantrix;
using fuzz::check;
using fuzz::Json;

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

// The config's lines that are someone else's: outside the managed block, and not the hooks:
// line the block is written under.
std::vector<std::string> foreignLines(std::string_view text) {
    std::vector<std::string> kept;
    for (auto& line : hookfiles::splitLines(HermesIntegration::stripManagedBlock(text)))
        if (line != "hooks:" && line != "hooks: {}" && !line.empty())
            kept.push_back(std::move(line));
    return kept;
}

bool keptInOrder(const std::vector<std::string>& wanted, std::string_view text) {
    const auto lines = hookfiles::splitLines(text);
    auto at = lines.begin();
    for (const auto& line : wanted) {
        at = std::find(at, lines.end(), line);
        if (at == lines.end())
            return false;
        ++at;
    }
    return true;
}

bool isOwnApproval(const Json& entry) {
    const auto command = hookfiles::stringAt(entry, "command");
    return command && hookfiles::isOwnHookCommand(std::optional<std::string_view>(*command)) &&
           contains(*command, "--tool hermes");
}

Json foreignApprovals(const Json& document) {
    Json kept = Json::array();
    if (const Json* approvals = hookfiles::listAt(document, "approvals"))
        for (const Json& entry : *approvals)
            if (!isOwnApproval(entry))
                kept.push_back(entry);
    return kept;
}

// The allowlist after an edit keeps every key and approval that is not this system's.
void checkAllowlist(const std::optional<Json>& before, const std::string& path,
                    std::string_view step) {
    if (!before)
        return;
    const Json after = fuzz::documentAt(path, step);
    for (const auto& [key, value] : before->items())
        if (key != "approvals")
            check(after.contains(key) && after.at(key) == value, "an allowlist key is kept", key);
    if (hookfiles::listAt(*before, "approvals") != nullptr)
        check(foreignApprovals(after) == foreignApprovals(*before),
              "foreign approvals are kept in order", std::string(step));
}

template <typename Edit>
bool runs(Edit edit, bool configText, bool allowlistReadable, std::string_view step) {
    try {
        edit();
        return true;
    } catch (const HookSkipReason& reason) {
        check(reason.kind() == HookSkipReason::Kind::configUnreadable && !allowlistReadable,
              "only an unreadable allowlist is refused",
              std::string(step) + ": " + reason.errorDescription());
    } catch (const std::runtime_error& e) {
        check(!configText, "only a config that is not text is refused",
              std::string(step) + ": " + e.what());
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const HookContext context = fuzz::contextFor(data[0]);
    const HermesIntegration hermes;
    const std::string configPath = hermes.configPath(context);
    const std::string allowlistPath = HermesIntegration::allowlistPath(context);
    const std::string_view input = fuzz::text(data + 1, size - 1);
    const auto parts = fuzz::split(input, 2);
    const bool hasAllowlist = input.find('\0') != std::string_view::npos;

    fuzz::removeAll(context.homeRoot);
    fuzz::writeFile(configPath, parts[0]);
    if (hasAllowlist)
        fuzz::writeFile(allowlistPath, parts[1]);
    const bool configText = text::isValidUtf8(parts[0]);
    std::optional<Json> allowlist = Json::object();
    if (hasAllowlist) {
        allowlist = json::tryParse(parts[1]);
        if (allowlist && !allowlist->is_object())
            allowlist.reset();
    }
    const bool allowlistReadable = allowlist.has_value();
    if (!allowlistReadable)
        allowlist.reset();

    HookInstallResult installed;
    if (!runs([&] { installed = hermes.install(context, false); }, configText, allowlistReadable,
              "install"))
        return 0;
    const std::string config = fuzz::readFile(configPath).value_or("");
    check(keptInOrder(foreignLines(parts[0]), config), "foreign config lines are kept in order",
          config);
    checkAllowlist(hasAllowlist ? allowlist : std::nullopt, allowlistPath, "install");
    const bool refused = contains(installed.summary, "already has a hooks: section");
    if (refused) {
        check(config == parts[0], "a config with its own hooks: section is left alone");
    } else {
        check(hermes.installState(context) == HookInstallState::installed,
              "an install reads as installed", config);
        const HookInstallResult again = hermes.install(context, false);
        check(again.summary == "already installed", "a second install sees the first",
              again.summary);
        check(fuzz::readFile(configPath) == config, "a second install leaves the config alone");
    }

    if (!runs([&] { hermes.uninstall(context, false); }, configText, allowlistReadable,
              "uninstall"))
        return 0;
    const std::string removed = fuzz::readFile(configPath).value_or("");
    check(keptInOrder(foreignLines(parts[0]), removed),
          "foreign config lines are kept in order by an uninstall", removed);
    check(!contains(removed, HermesIntegration::startMarker), "an uninstall leaves no block",
          removed);
    check(hermes.installState(context) != HookInstallState::installed,
          "an uninstall does not read as installed", removed);
    checkAllowlist(hasAllowlist ? allowlist : std::nullopt, allowlistPath, "uninstall");
    if (fuzz::readFile(allowlistPath)) {
        // A list without approvals of ours is left as it was, or not there at all.
        const Json revoked = fuzz::documentAt(allowlistPath, "uninstall");
        const Json* approvals = hookfiles::listAt(revoked, "approvals");
        check(approvals == nullptr || foreignApprovals(revoked) == *approvals,
              "an uninstall revokes every own approval");
    }
    return 0;
}

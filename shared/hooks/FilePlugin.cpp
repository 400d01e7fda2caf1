/*
 * Installs, removes and checks one plugin file whose whole text comes from content(): install
 * writes it when the file differs, uninstall deletes the file, installState compares trimmed
 * texts.
 */
#include "shared/hooks/FilePlugin.hpp"

#include <filesystem>

#include "shared/hooks/HookFiles.hpp"
#include "shared/model/Text.hpp"

namespace velantrix {

HookInstallResult FilePlugin::install(bool dryRun) const {
    const std::string canonical = content();
    const std::string file = path();
    const auto existing = hookfiles::readUTF8Text(file);
    // Equal text means no write and no directory creation, even outside a dry run.
    if (existing && *existing == canonical)
        return {"already installed", "(unchanged)"};
    if (!dryRun) {
        std::filesystem::create_directories(pluginRoot);
        hookfiles::writeString(canonical, file);
    }
    const std::string diff =
        existing ? "~ " + file + " (rewritten to canonical content)" : "+ " + file;
    return {installSummary, diff + "\n" + canonical};
}

HookInstallResult FilePlugin::uninstall(bool dryRun) const {
    const std::string file = path();
    if (!hookfiles::fileExists(file))
        return {"nothing to remove", "(unchanged)"};
    if (!dryRun)
        std::filesystem::remove(file);
    return {"removed plugin file", "- " + file};
}

HookInstallState FilePlugin::installState() const {
    // An absent file reads as no text.
    const auto text = hookfiles::readUTF8Text(path());
    // A file that never mentions velantrix is taken as someone else's, so it reports not installed
    // rather than modified.
    if (!text || text->find("velantrix") == std::string::npos)
        return HookInstallState::notInstalled;
    // Leading and trailing whitespace and newlines are ignored, so a file differing only by a
    // final newline still counts as installed.
    return text::trimWhitespaceAndNewlines(*text) == text::trimWhitespaceAndNewlines(content())
               ? HookInstallState::installed
               : HookInstallState::modifiedExternally;
}

}  // namespace velantrix

#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "shared/hooks/AgentIntegration.hpp"

namespace velantrix {

// Hermes takes shell hooks from ~/.hermes/config.yaml and runs them only once approved in
// ~/.hermes/shell-hooks-allowlist.json. The YAML file is edited as lines of text: a managed block
// fenced by two marker comments, never merged into a hooks: section someone else wrote.
class HermesIntegration : public AgentIntegration {
  public:
    HermesIntegration() : AgentIntegration(AgentKind::hermes) {}

    static constexpr std::string_view startMarker = "  # >>> velantrix (managed)";
    static constexpr std::string_view endMarker = "  # <<< velantrix";

    static std::string allowlistPath(const HookContext& context);
    // The path in single quotes (when it holds a single quote, in double quotes with "\", "$",
    // "`" and the double quote escaped), the verb and " --tool hermes": the command as Hermes
    // runs and approves it.
    static std::string hookCommand(const HookContext& context, std::string_view verb);
    // The nine lines of the managed block, joined by line feeds.
    static std::string managedBlock(const HookContext& context);
    static std::vector<std::string> nonCommentLines(std::string_view text);
    static std::string stripManagedBlock(std::string_view text);

    bool isInstalled(const HookContext& context) const override;
    std::string configPath(const HookContext& context) const override;
    // The diff names each file written, with what is written on the lines after it: the managed
    // block put into config.yaml, the whole allowlist.
    HookInstallResult install(const HookContext& context, bool dryRun) const override;
    HookInstallResult uninstall(const HookContext& context, bool dryRun) const override;
    HookInstallState installState(const HookContext& context) const override;
};

}  // namespace velantrix

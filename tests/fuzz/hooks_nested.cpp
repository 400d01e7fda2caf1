// Install and uninstall of the nested hook tables (Claude Code's and Gemini CLI's
// settings.json) on an existing file's bytes. The first input byte picks the agent and the
// tool's path; the rest is the file.

#include "shared/hooks/AgentIntegrations.hpp"
#include "shared/hooks/HookFiles.hpp"
#include "tests/fuzz/HookTableChecks.hpp"

namespace {

using namespace velantrix;
using fuzz::Json;

// A group with a list of handlers is kept with its foreign handlers alone, and only while it
// has any; an older flat group of ours goes.
void foreignParts(const Json& group, Json& kept) {
    if (!group.is_object()) {
        kept.push_back(group);
        return;
    }
    if (hookfiles::listAt(group, "hooks") != nullptr) {
        fuzz::keepForeignHandlers(group, hookfiles::isOwnHandler, kept);
        return;
    }
    if (!hookfiles::isOwnHookCommand(json::find(group, "command")))
        kept.push_back(group);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const HookContext context = fuzz::contextFor(data[0] >> 1);
    const NestedJSONHookShape shape = (data[0] & 1) != 0 ? GeminiCLIIntegration::shape(context)
                                                         : ClaudeCodeIntegration::shape(context);
    std::set<std::string> written{shape.startEvent};
    if (shape.endEvent)
        written.insert(*shape.endEvent);
    for (const auto& extra : shape.extraHandlers)
        written.insert(extra.event);
    written.insert(shape.obsoleteEvents.begin(), shape.obsoleteEvents.end());
    fuzz::checkShapeEdits(shape, fuzz::text(data + 1, size - 1), written, foreignParts);
    return 0;
}

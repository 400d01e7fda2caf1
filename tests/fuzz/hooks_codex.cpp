// Install and uninstall of Codex's hooks.json on an existing file's bytes. The first input byte
// picks the tool's path; the rest is the file.

#include "shared/hooks/AgentIntegrations.hpp"
#include "shared/hooks/HookFiles.hpp"
#include "tests/fuzz/HookTableChecks.hpp"

namespace {

using namespace velantrix;
using fuzz::Json;

// Codex handlers carry no marker: a handler is this system's when its command is.
bool isOwnHandler(const Json& handler) {
    return hookfiles::isOwnHookCommand(json::find(handler, "command"));
}

void foreignParts(const Json& group, Json& kept) {
    if (hookfiles::listAt(group, "hooks") == nullptr)
        kept.push_back(group);
    else
        fuzz::keepForeignHandlers(group, isOwnHandler, kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const CodexHookShape shape = CodexIntegration::shape(fuzz::contextFor(data[0]));
    std::set<std::string> written;
    for (const auto& handler : shape.handlerPairs())
        written.insert(handler.event);
    written.insert(shape.obsoleteEvents.begin(), shape.obsoleteEvents.end());
    fuzz::checkShapeEdits(shape, fuzz::text(data + 1, size - 1), written, foreignParts);
    return 0;
}

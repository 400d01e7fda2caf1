// Install and uninstall of the flat hook table (Cursor's hooks.json) on an existing file's
// bytes. The first input byte picks the tool's path; the rest is the file.

#include "shared/hooks/AgentIntegrations.hpp"
#include "shared/hooks/HookFiles.hpp"
#include "tests/fuzz/HookTableChecks.hpp"

namespace {

using namespace velantrix;
using fuzz::Json;

void foreignParts(const Json& handler, Json& kept) {
    if (!hookfiles::isOwnHandler(handler))
        kept.push_back(handler);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return 0;
    const FlatJSONHookShape shape = CursorIntegration::shape(fuzz::contextFor(data[0]));
    // Install moves this system's handlers out of every event before writing its own.
    std::set<std::string> written;
    for (const auto& entry : shape.entries)
        written.insert(entry.event);
    fuzz::checkShapeEdits(shape, fuzz::text(data + 1, size - 1), written, foreignParts);
    return 0;
}

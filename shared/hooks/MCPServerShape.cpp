/*
 * Adds, removes and inspects one named server entry inside a container object of a JSON
 * configuration file. Install and uninstall read the file for editing, rebuild the document with
 * the container replaced, and hand it to finishJSONEdit, whose result becomes the diff.
 * installState reads without editing and compares the stored entry with the expected one.
 */
#include "shared/hooks/MCPServerShape.hpp"

#include "shared/hooks/HookFiles.hpp"

namespace velantrix {

using hookfiles::Json;

Json mcpStdioEntry(const std::string& tool, const std::string& cliPath) {
    return Json{
        {"type", "stdio"}, {"command", cliPath}, {"args", Json::array({"mcp", "--tool", tool})}};
}

HookInstallResult MCPServerShape::install(bool dryRun) const {
    const auto read = hookfiles::readJSONForEdit(configPath);
    Json document = read.object;
    Json container = hookfiles::objectAtOrEmpty(document, containerKey);
    // Assignment overwrites any entry of the same name, so installing again replaces a modified
    // entry, while other servers in the container stay.
    container[serverName] = entry;
    document[containerKey] = std::move(container);
    return {"registered " + serverName + " MCP server",
            hookfiles::finishJSONEdit(configPath, read, document, dryRun, /*createFolder=*/true)};
}

HookInstallResult MCPServerShape::uninstall(bool dryRun) const {
    const auto read = hookfiles::readJSONForEdit(configPath);
    const Json* servers = hookfiles::objectIn(read, containerKey);
    // An absent container or server leaves the file untouched and reports no change.
    if (!servers || !servers->contains(serverName))
        return {"nothing to remove", "(unchanged)"};
    Json document = read.object;
    Json container = *servers;
    container.erase(serverName);
    document[containerKey] = std::move(container);
    // The folder is created only when installing; removal never creates it.
    return {"removed " + serverName + " MCP server",
            hookfiles::finishJSONEdit(configPath, read, document, dryRun, /*createFolder=*/false)};
}

HookInstallState MCPServerShape::installState() const {
    const auto read = hookfiles::readJSONObject(configPath);
    if (const auto early = hookfiles::stateWithoutDocument(read))
        return *early;
    const Json* servers = hookfiles::objectIn(read, containerKey);
    if (!servers)
        return HookInstallState::notInstalled;
    auto server = servers->find(serverName);
    // A value stored under the name that is not an object counts as not installed rather than
    // modified.
    if (server == servers->end() || !server->is_object())
        return HookInstallState::notInstalled;
    // Any difference from entry, including an extra field, reads as modifiedExternally.
    return *server == entry ? HookInstallState::installed : HookInstallState::modifiedExternally;
}

}  // namespace velantrix

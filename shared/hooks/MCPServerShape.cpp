#include "shared/hooks/MCPServerShape.hpp"

#include "shared/hooks/HookFiles.hpp"

namespace velantrix {

using hookfiles::Json;

Json mcpStdioEntry(const std::string& tool, const std::string& cliPath) {
    return Json{
        {"type", "stdio"}, {"command", cliPath}, {"args", Json::array({"mcp", "--tool", tool})}};
}

HookInstallResult MCPServerShape::install(bool dryRun) const {
    const auto read = hookfiles::readJSONObject(configPath);
    if (read.isUnreadable())
        throw HookSkipReason::configUnreadable(configPath);
    Json document = read.object;
    Json container = hookfiles::objectAtOrEmpty(document, containerKey);
    container[serverName] = entry;
    document[containerKey] = std::move(container);
    const std::string diff = hookfiles::jsonDiff(read.object, document);
    if (!dryRun) {
        hookfiles::createParentDirectory(configPath);
        hookfiles::writeJSONObject(document, configPath, read.asExpected());
    }
    return {"registered " + serverName + " MCP server", diff};
}

HookInstallResult MCPServerShape::uninstall(bool dryRun) const {
    const auto read = hookfiles::readJSONObject(configPath);
    if (read.isUnreadable())
        throw HookSkipReason::configUnreadable(configPath);
    auto containerIt = read.object.find(containerKey);
    if (read.isAbsent() || read.object.empty() || containerIt == read.object.end() ||
        !containerIt->is_object() || !containerIt->contains(serverName))
        return {"nothing to remove", "(unchanged)"};
    Json document = read.object;
    Json container = *containerIt;
    container.erase(serverName);
    document[containerKey] = std::move(container);
    const std::string diff = hookfiles::jsonDiff(read.object, document);
    if (!dryRun)
        hookfiles::writeJSONObject(document, configPath, read.asExpected());
    return {"removed " + serverName + " MCP server", diff};
}

HookInstallState MCPServerShape::installState() const {
    const auto read = hookfiles::readJSONObject(configPath);
    if (read.isAbsent())
        return HookInstallState::notInstalled;
    if (read.isUnreadable())
        return HookInstallState::configUnreadable;
    auto containerIt = read.object.find(containerKey);
    if (containerIt == read.object.end() || !containerIt->is_object())
        return HookInstallState::notInstalled;
    auto server = containerIt->find(serverName);
    if (server == containerIt->end() || !server->is_object())
        return HookInstallState::notInstalled;
    return *server == entry ? HookInstallState::installed : HookInstallState::modifiedExternally;
}

}  // namespace velantrix

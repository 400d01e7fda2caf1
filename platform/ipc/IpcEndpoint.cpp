#include "platform/ipc/IpcEndpoint.hpp"

#include <grp.h>

#include <charconv>

#include "platform/Paths.hpp"
#include "platform/PrivateFolder.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

namespace {

// The helper's user where the environment moved its socket: root unless a decimal uid is named.
std::uint32_t helperUidWhereMoved() {
    const auto text = environmentVariable(std::string(kHelperUidEnvironment));
    std::uint32_t uid = 0;
    if (!text || text->empty())
        return 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), uid);
    if (error != std::errc() || end != text->data() + text->size())
        return 0;
    return uid;
}

}  // namespace

IpcEndpoint ipcEndpoint(std::string_view serviceName) {
    const std::string name(serviceName);
    IpcEndpoint endpoint;
    std::optional<std::string> override;
    if (serviceName == VelantrixConstants::helperMachServiceName) {
        // A moved socket takes no group, so the user database is not asked: a group it does not
        // hold in its files would load a name service module into the program for good.
        override = environmentVariable(std::string(kHelperSocketEnvironment));
        if (override && !override->empty())
            return {*override, 0666, {}, helperUidWhereMoved()};
        endpoint = {"/run/" + name + ".sock", 0666, {}, 0};
        if (::getgrnam(std::string(kHelperSocketGroup).c_str()) != nullptr)
            endpoint = {endpoint.path, 0660, std::string(kHelperSocketGroup), 0};
    } else if (serviceName == VelantrixConstants::daemonMachServiceName) {
        // Only in a runtime folder that is the user's own: in one that others may write to, any
        // of them could take the socket's name first or move the socket aside.
        if (const auto runtime = userRuntimeDirectory().path)
            endpoint = {*runtime + "/" + name + ".sock", 0600, {}};
        else
            endpoint = {VelantrixConstants::supportFile(name + ".sock"), 0600, {}};
        override = environmentVariable(std::string(kDaemonSocketEnvironment));
    } else {
        endpoint = {VelantrixConstants::supportFile(name + ".sock"), 0600, {}};
    }
    if (override && !override->empty())
        endpoint.path = *override;
    return endpoint;
}

}  // namespace velantrix

namespace velantrix {

IpcOptions ipcOptions(std::string_view serviceName) {
    IpcOptions options;
    const IpcLimits* limits = nullptr;
    if (serviceName == VelantrixConstants::helperMachServiceName)
        limits = &kHelperIpcLimits;
    else if (serviceName == VelantrixConstants::daemonMachServiceName)
        limits = &kDaemonIpcLimits;
    if (limits == nullptr)
        return options;
    options.logSubsystem = std::string(serviceName);
    options.maxFrameBytes = limits->maxFrameBytes;
    options.maxInboundFrameBytes = limits->maxInboundFrameBytes;
    options.maxQueuedBytes = limits->maxQueuedBytes;
    options.maxQueuedBytesTotal = limits->maxQueuedBytesTotal;
    options.maxCallsInFlight = limits->maxCallsInFlight;
    options.maxConnections = limits->maxConnections;
    options.maxConnectionsPerUid = limits->maxConnectionsPerUid;
    options.maxConnectionsPerPid = limits->maxConnectionsPerPid;
    return options;
}

}  // namespace velantrix

#include "VelantrixDaemon/servers/IpcHelperConnector.hpp"

#include <utility>

#include "platform/ipc/IpcConnection.hpp"
#include "platform/ipc/IpcEndpoint.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

namespace {

class IpcHelperConnection final : public HelperConnection {
  public:
    explicit IpcHelperConnection(std::shared_ptr<IpcConnection> connection)
        : connection_(std::move(connection)) {}
    ~IpcHelperConnection() override { connection_->invalidate(); }

    std::shared_ptr<HelperXPCProtocol> proxy(XPCErrorHandler onError) override {
        return std::make_shared<HelperXPCProxy>(connection_, std::move(onError));
    }
    void invalidate() override { connection_->invalidate(); }

  private:
    std::shared_ptr<IpcConnection> connection_;
};

}  // namespace

IpcHelperConnector::IpcHelperConnector(asio::io_context& io)
    : IpcHelperConnector(io, ipcEndpoint(VelantrixConstants::helperMachServiceName)) {}

IpcHelperConnector::IpcHelperConnector(asio::io_context& io, const IpcEndpoint& endpoint)
    : IpcHelperConnector(io, endpoint.path, endpoint.serverUid.value_or(0)) {}

IpcHelperConnector::IpcHelperConnector(asio::io_context& io, std::string socketPath,
                                       std::uint32_t helperUid)
    : io_(io), socketPath_(std::move(socketPath)), helperUid_(helperUid) {}

std::shared_ptr<HelperConnection> IpcHelperConnector::connect(Events events) {
    // The helper's own limits: its replies are a few hundred bytes, so a peer posing as the helper
    // on the socket gets no more room than the helper gives the daemon.
    IpcOptions options = ipcOptions(VelantrixConstants::helperMachServiceName);
    options.logSubsystem = std::string(VelantrixConstants::daemonIdentifier);
    options.requiredPeerUid = helperUid_;
    auto connection = IpcConnection::connect(io_, socketPath_, options);
    if (events.invalidated) {
        // The connection is looked at when it reports, not kept alive by its own handler.
        connection->setInvalidationHandler([weak = std::weak_ptr<IpcConnection>(connection),
                                            path = socketPath_, uid = helperUid_,
                                            report = std::move(events.invalidated)] {
            const auto failed = weak.lock();
            report(failed ? describe(failed->failure(), path, uid) : std::string());
        });
    }
    if (events.interrupted)
        connection->setInterruptionHandler(std::move(events.interrupted));
    connection->resume();
    return std::make_shared<IpcHelperConnection>(std::move(connection));
}

std::string IpcHelperConnector::describe(const IpcFailure& failure, const std::string& socketPath,
                                         std::uint32_t helperUid) {
    const std::string where = "the helper at " + socketPath;
    switch (failure.kind) {
        case IpcFailure::Kind::none:
            return {};
        case IpcFailure::Kind::connectFailed:
            if (failure.error == std::errc::permission_denied)
                return "Cannot reach " + where +
                       ": permission denied. The user's service manager, which started this "
                       "daemon, lacks the group " +
                       std::string(kHelperSocketGroup) +
                       ": it keeps the groups the user had when it started, so a user who has "
                       "joined the group since (`id` lists it) must log out of every session "
                       "(desktop, terminals, ssh) or restart the computer (`loginctl "
                       "terminate-user $USER` ends them all at once; unsaved work is lost).";
            if (failure.error == std::errc::no_such_file_or_directory)
                return "Cannot reach " + where +
                       ": there is no such socket (is velantrix-helper.socket enabled and "
                       "started?)";
            if (failure.error == std::errc::connection_refused)
                return "Cannot reach " + where +
                       ": nothing listens there (the helper is not running)";
            return "Cannot reach " + where + ": " + failure.error.message();
        case IpcFailure::Kind::serverOfAnotherUser:
            return "Refused the program listening at " + socketPath + ": it runs as " +
                   (failure.peerUid ? "uid " + std::to_string(*failure.peerUid)
                                    : std::string("an unknown user")) +
                   ", not as " +
                   (helperUid == 0 ? std::string("root") : "uid " + std::to_string(helperUid)) +
                   ", so it is not the helper";
        case IpcFailure::Kind::closedBeforeAdmission:
            return "The connection to " + where +
                   " was closed before the helper admitted this daemon: its caller check refused "
                   "this program, or the helper stopped";
        case IpcFailure::Kind::broken:
            return "The connection to " + where + " broke: " + failure.detail;
    }
    return {};
}

}  // namespace velantrix

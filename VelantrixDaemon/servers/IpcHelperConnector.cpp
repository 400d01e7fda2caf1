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
    : IpcHelperConnector(io, ipcEndpoint(VelantrixConstants::helperMachServiceName).path) {}

IpcHelperConnector::IpcHelperConnector(asio::io_context& io, std::string socketPath)
    : io_(io), socketPath_(std::move(socketPath)) {}

std::shared_ptr<HelperConnection> IpcHelperConnector::connect(Events events) {
    // The helper's own limits: its replies are a few hundred bytes, so a peer posing as the helper
    // on the socket gets no more room than the helper gives the daemon.
    IpcOptions options = ipcOptions(VelantrixConstants::helperMachServiceName);
    options.logSubsystem = std::string(VelantrixConstants::daemonIdentifier);
    auto connection = IpcConnection::connect(io_, socketPath_, options);
    if (events.invalidated)
        connection->setInvalidationHandler(std::move(events.invalidated));
    if (events.interrupted)
        connection->setInterruptionHandler(std::move(events.interrupted));
    connection->resume();
    return std::make_shared<IpcHelperConnection>(std::move(connection));
}

}  // namespace velantrix

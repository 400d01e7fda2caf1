#pragma once

#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "VelantrixDaemon/servers/HelperConnector.hpp"

namespace velantrix {

// Connections to the helper over the IPC layer, on the helper's socket: VELANTRIX_HELPER_SOCKET
// when set, /run/morvane.velantrix.helper.sock otherwise.
class IpcHelperConnector final : public HelperConnector {
  public:
    explicit IpcHelperConnector(asio::io_context& io);
    IpcHelperConnector(asio::io_context& io, std::string socketPath);

    std::shared_ptr<HelperConnection> connect(Events events) override;
    const std::string& socketPath() const override { return socketPath_; }

  private:
    asio::io_context& io_;
    std::string socketPath_;
};

}  // namespace velantrix

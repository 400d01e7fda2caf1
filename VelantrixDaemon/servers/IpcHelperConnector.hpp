#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "VelantrixDaemon/servers/HelperConnector.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "platform/ipc/IpcEndpoint.hpp"

namespace velantrix {

// Connections to the helper over the IPC layer, on the helper's socket: VELANTRIX_HELPER_SOCKET
// when set, /run/morvane.velantrix.helper.sock otherwise. Only a helper that runs as root (or as
// the user the environment names where it moves the socket) is talked to: whatever else listens
// on the path is refused before a byte is read or sent.
class IpcHelperConnector final : public HelperConnector {
  public:
    explicit IpcHelperConnector(asio::io_context& io);
    // The helper's endpoint, looked up once (its group is a lookup in the user database).
    IpcHelperConnector(asio::io_context& io, const IpcEndpoint& endpoint);
    IpcHelperConnector(asio::io_context& io, std::string socketPath, std::uint32_t helperUid = 0);

    std::shared_ptr<HelperConnection> connect(Events events) override;
    const std::string& socketPath() const override { return socketPath_; }

    // What a failed connection to the helper at socketPath means, in words for the log: the
    // cause, the path and, where the user can do something about it, what.
    static std::string describe(const IpcFailure& failure, const std::string& socketPath,
                                std::uint32_t helperUid);

  private:
    asio::io_context& io_;
    std::string socketPath_;
    std::uint32_t helperUid_;
};

}  // namespace velantrix

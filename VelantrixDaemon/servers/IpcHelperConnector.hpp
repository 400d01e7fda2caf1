#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "VelantrixDaemon/servers/HelperConnector.hpp"
#include "platform/BackgroundWork.hpp"
#include "platform/GroupDatabase.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "platform/ipc/IpcEndpoint.hpp"

namespace velantrix {

// Connections to the helper over the IPC layer, on the helper's socket: VELANTRIX_HELPER_SOCKET
// when set, /run/morvane.velantrix.helper.sock otherwise. Only a helper that runs as root (or as
// the user the environment names where it moves the socket) is talked to: whatever else listens
// on the path is refused before a byte is read or sent.
//
// A socket that refuses this daemon (permission denied) is explained from the group database:
// a user whom it does not list in the group velantrix is told how an administrator adds them; a
// member, that the service manager which started this daemon predates that. The name service
// behind the database may take its time (a directory server that does not answer): given
// background work, the look-up waits there and the refusal is reported once it is done, so the
// loop that runs the connection (the daemon's main loop) never waits for it.
class IpcHelperConnector final : public HelperConnector {
  public:
    // The helper's endpoint, and the system's group database for the process's own user, looked
    // up on lookups (on the thread that reports the refusal where absent).
    IpcHelperConnector(asio::io_context& io, std::shared_ptr<BackgroundWork> lookups);
    // The helper's endpoint, looked up once (its group is a lookup in the user database).
    IpcHelperConnector(asio::io_context& io, const IpcEndpoint& endpoint,
                       std::shared_ptr<const GroupDatabase> groups, std::uint32_t userUid,
                       std::shared_ptr<BackgroundWork> lookups);
    // Without a group database, a refusal by the socket says what each kind of user does.
    IpcHelperConnector(asio::io_context& io, std::string socketPath, std::uint32_t helperUid = 0,
                       std::shared_ptr<const GroupDatabase> groups = nullptr,
                       std::uint32_t userUid = 0,
                       std::shared_ptr<BackgroundWork> lookups = nullptr);

    std::shared_ptr<HelperConnection> connect(Events events) override;
    const std::string& socketPath() const override { return socketPath_; }

    // What a failed connection means, in words for the log; where the socket refused this
    // daemon, after a look at the group database (which may wait for the name service). Safe
    // from any thread.
    std::string describe(const IpcFailure& failure) const;

    // What a failed connection to the helper at socketPath means, in words for the log: the
    // cause, the path and, where the user can do something about it, what. For a socket that
    // refused the connection, what the group database says of the user and the helper's group.
    static std::string describe(const IpcFailure& failure, const std::string& socketPath,
                                std::uint32_t helperUid, const GroupListing& listing = {});

  private:
    asio::io_context& io_;
    std::string socketPath_;
    std::uint32_t helperUid_;
    std::shared_ptr<const GroupDatabase> groups_;
    std::uint32_t userUid_;
    std::shared_ptr<BackgroundWork> lookups_;
};

}  // namespace velantrix

/*
 * Opens connections to the helper over the IPC layer and turns their failures into text for the
 * log. connect() builds an IpcConnection that accepts only a peer running as the helper's uid,
 * installs the invalidation and interruption handlers, resumes it and wraps it in an
 * IpcHelperConnection that hands out proxies. When a connection is invalidated, its failure goes
 * through lookUpAndDescribe and the static describe(), which calls whyRefused for a
 * permission-denied connect. Only that refusal consults the group database, and it does so on the
 * background work when both the database and the background work are present.
 */
#include "VelantrixDaemon/servers/IpcHelperConnector.hpp"

#include <utility>

#include "platform/ProcessExit.hpp"
#include "platform/ipc/IpcConnection.hpp"
#include "platform/ipc/IpcEndpoint.hpp"
#include "platform/linux/NameServiceGroupDatabase.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

namespace {

// Shares the IpcConnection with every proxy it makes, so a proxy keeps the connection object alive
// after this wrapper is gone.
class IpcHelperConnection final : public HelperConnection {
  public:
    explicit IpcHelperConnection(std::shared_ptr<IpcConnection> connection)
        : connection_(std::move(connection)) {}
    // Dropping the wrapper closes the connection even while proxies made from it still hold the
    // IpcConnection; their later calls then go to their error handlers.
    ~IpcHelperConnection() override { connection_->invalidate(); }

    std::shared_ptr<HelperXPCProtocol> proxy(XPCErrorHandler onError) override {
        // Each call makes a fresh proxy with its own error handler, all sending over the one
        // connection.
        return std::make_shared<HelperXPCProxy>(connection_, std::move(onError));
    }
    void invalidate() override { connection_->invalidate(); }

  private:
    std::shared_ptr<IpcConnection> connection_;
};

// Only a failed connect counts; a permission error reported as a broken connection is not a
// refusal, so it never triggers a group look-up.
bool refusedBySocket(const IpcFailure& failure) {
    return failure.kind == IpcFailure::Kind::connectFailed &&
           failure.error == std::errc::permission_denied;
}

// Why the helper's socket refused this daemon, and the step that helps, from what the group
// database says of the user and the group.
std::string whyRefused(const GroupListing& listing) {
    const std::string group(kHelperSocketGroup);
    const std::string& name = listing.userName;
    // The listing decides which advice fits: the user missing from the group, the user in it but
    // the running service manager without it, or no answer.
    switch (listing.answer) {
        case GroupListing::Answer::notListed:
            return "Only members of the group " + group + " may reach the helper, and " + name +
                   " is not one: an administrator adds " + name + " to it (`sudo usermod -aG " +
                   group + " " + name + "`), then " + name +
                   " logs out of every session (desktop, terminals, ssh) or restarts the "
                   "computer (`loginctl terminate-user " +
                   name + "` ends them all at once; unsaved work is lost).";
        // The database lists the user, yet the socket still refused, so the groups this process
        // runs with must be older than the membership; only a fresh login fixes that.
        case GroupListing::Answer::listed:
            return name + " is in the group " + group +
                   ", but the user's service manager, which started this daemon, lacks it: it "
                   "keeps the groups the user had when it started, so a user who has joined the "
                   "group since must log out of every session (desktop, terminals, ssh) or "
                   "restart the computer (`loginctl terminate-user " +
                   name + "` ends them all at once; unsaved work is lost).";
        // No answer from the database falls through to the text after the switch, which covers
        // both steps.
        case GroupListing::Answer::unknown:
            break;
    }
    // Where the database could not be read, both steps, for the user to tell which applies.
    const std::string user = name.empty() ? "USER" : name;
    // An empty user name is shown as "USER", so the commands read as a template rather than with a
    // blank argument.
    return "Only members of the group " + group +
           " may reach the helper, and the user's service manager, which started this daemon, "
           "lacks it. A user not in the group (`id " +
           user +
           "` does not list it; the group database could not be read here) is added by an "
           "administrator (`sudo usermod -aG " +
           group + " " + user +
           "`); then, since the service manager keeps the groups the user had when it started, "
           "the user logs out of every session (desktop, terminals, ssh) or restarts the "
           "computer (`loginctl terminate-user " +
           user + "` ends them all at once; unsaved work is lost).";
}

// The description of the failure, with the group database's word on the user where the socket
// refused the connection.
std::string lookUpAndDescribe(const IpcFailure& failure, const std::string& socketPath,
                              std::uint32_t helperUid, const GroupDatabase* groups,
                              std::uint32_t userUid) {
    // Stays default-constructed unless the socket refused and a database exists; describe() reads
    // the listing only for that refusal.
    GroupListing listing;
    // Other failures skip the look-up, so they never wait on the name service.
    if (refusedBySocket(failure) && groups != nullptr)
        listing = groups->listing(userUid, std::string(kHelperSocketGroup));
    return IpcHelperConnector::describe(failure, socketPath, helperUid, listing);
}

}  // namespace

// Takes the endpoint from the helper's service name, uses the system group database and looks up
// the process's real uid.
IpcHelperConnector::IpcHelperConnector(asio::io_context& io,
                                       std::shared_ptr<BackgroundWork> lookups)
    : IpcHelperConnector(io, ipcEndpoint(VelantrixConstants::helperMachServiceName),
                         std::make_shared<NameServiceGroupDatabase>(), realUserId(),
                         std::move(lookups)) {}

// An endpoint without a server uid yields 0, which describe() names "root".
IpcHelperConnector::IpcHelperConnector(asio::io_context& io, const IpcEndpoint& endpoint,
                                       std::shared_ptr<const GroupDatabase> groups,
                                       std::uint32_t userUid,
                                       std::shared_ptr<BackgroundWork> lookups)
    : IpcHelperConnector(io, endpoint.path, endpoint.serverUid.value_or(0), std::move(groups),
                         userUid, std::move(lookups)) {}

IpcHelperConnector::IpcHelperConnector(asio::io_context& io, std::string socketPath,
                                       std::uint32_t helperUid,
                                       std::shared_ptr<const GroupDatabase> groups,
                                       std::uint32_t userUid,
                                       std::shared_ptr<BackgroundWork> lookups)
    : io_(io),
      socketPath_(std::move(socketPath)),
      helperUid_(helperUid),
      groups_(std::move(groups)),
      userUid_(userUid),
      lookups_(std::move(lookups)) {}

std::shared_ptr<HelperConnection> IpcHelperConnector::connect(Events events) {
    // The helper's own limits: its replies are a few hundred bytes, so a peer posing as the helper
    // on the socket gets no more room than the helper gives the daemon.
    IpcOptions options = ipcOptions(VelantrixConstants::helperMachServiceName);
    // Tags the connection's log lines as the daemon's, not the helper's.
    options.logSubsystem = std::string(VelantrixConstants::daemonIdentifier);
    // A peer of any other uid is refused before any exchange and is reported as
    // serverOfAnotherUser.
    options.requiredPeerUid = helperUid_;
    auto connection = IpcConnection::connect(io_, socketPath_, options);
    // Without an invalidated callback no handler is set, so a failure is neither described nor
    // reported.
    if (events.invalidated) {
        // The connection is looked at when it reports, not kept alive by its own handler; the
        // handler may run after this connector is gone, so it keeps what it needs. A refusal
        // that the group database is to explain is reported from the background work, after the
        // look-up: the handler runs on the connection's loop, which must not wait for the name
        // service.
        connection->setInvalidationHandler([weak = std::weak_ptr<IpcConnection>(connection),
                                            path = socketPath_, uid = helperUid_, groups = groups_,
                                            user = userUid_, lookups = lookups_,
                                            report = std::move(events.invalidated)] {
            // The connection may already be destroyed; in that case nothing about it can be read,
            // so the cause is reported empty.
            const auto failed = weak.lock();
            if (!failed) {
                report(std::string());
                return;
            }
            // Copied by value, so the deferred description needs neither the connection nor this
            // connector.
            const IpcFailure failure = failed->failure();
            auto describeAndReport = [failure, path, uid, groups, user, report] {
                report(lookUpAndDescribe(failure, path, uid, groups.get(), user));
            };
            // Both lookups and groups must exist and the failure must be a refusal; every other
            // case never touches the name service and is reported at once on the handler's thread.
            if (lookups && groups && refusedBySocket(failure))
                lookups->run(std::move(describeAndReport));
            else
                describeAndReport();
        });
    }
    // Passed through as is: an interruption needs no description.
    if (events.interrupted)
        connection->setInterruptionHandler(std::move(events.interrupted));
    // Both handlers are installed before the connection starts, so its first report finds them in
    // place.
    connection->resume();
    return std::make_shared<IpcHelperConnection>(std::move(connection));
}

// Performs any group look-up on the calling thread, with this connector's path, helper uid,
// database and user.
std::string IpcHelperConnector::describe(const IpcFailure& failure) const {
    return lookUpAndDescribe(failure, socketPath_, helperUid_, groups_.get(), userUid_);
}

std::string IpcHelperConnector::describe(const IpcFailure& failure, const std::string& socketPath,
                                         std::uint32_t helperUid, const GroupListing& listing) {
    // Example: a path of /run/x.sock gives "the helper at /run/x.sock" in every message below.
    const std::string where = "the helper at " + socketPath;
    switch (failure.kind) {
        // No failure gives an empty description.
        case IpcFailure::Kind::none:
            return {};
        case IpcFailure::Kind::connectFailed:
            if (refusedBySocket(failure))
                return "Cannot reach " + where + ": permission denied. " + whyRefused(listing);
            // The socket file is missing at that path.
            if (failure.error == std::errc::no_such_file_or_directory)
                return "Cannot reach " + where +
                       ": there is no such socket (is velantrix-helper.socket enabled and "
                       "started?)";
            // The file exists but no process accepts on it.
            if (failure.error == std::errc::connection_refused)
                return "Cannot reach " + where +
                       ": nothing listens there (the helper is not running)";
            // Any other connect error uses the system's wording for its code.
            return "Cannot reach " + where + ": " + failure.error.message();
        // Example: peerUid 1000 against helperUid 0 reads "it runs as uid 1000, not as root".
        case IpcFailure::Kind::serverOfAnotherUser:
            return "Refused the program listening at " + socketPath + ": it runs as " +
                   (failure.peerUid ? "uid " + std::to_string(*failure.peerUid)
                                    : std::string("an unknown user")) +
                   ", not as " +
                   (helperUid == 0 ? std::string("root") : "uid " + std::to_string(helperUid)) +
                   ", so it is not the helper";
        // The socket accepted, but the helper closed the connection before admitting the daemon.
        case IpcFailure::Kind::closedBeforeAdmission:
            return "The connection to " + where +
                   " was closed before the helper admitted this daemon: its caller check refused "
                   "this program, or the helper stopped";
        case IpcFailure::Kind::broken:
            return "The connection to " + where + " broke: " + failure.detail;
    }
    // Reached only by a kind value outside the listed enumerators.
    return {};
}

}  // namespace velantrix

/*
 * Answers `daemon-status` by sending a ping through DaemonSocketClient and printing one line:
 * running, running but reporting an error, not running with the systemctl command that starts it,
 * or unreachable with the error's text.
 */
#include "cli/DaemonStatusCommand.hpp"

#include <ostream>

#include "cli/DaemonSocketClient.hpp"
#include "platform/EscapedText.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

int DaemonStatusCommand::run(const std::vector<std::string>&, const CommandIO& io) {
    CLIRequest request;
    request.op = CLIRequest::Op::ping;
    try {
        const CLIResponse response = DaemonSocketClient::send(request);
        // The answer only matters as ok or not; a not-ok answer still shows the daemon is
        // listening.
        if (response.ok)
            io.out() << "daemon: running\n";
        else
            io.out() << "daemon: running (reported not-ok: "
                     << escapeControlCharacters(response.error.value_or("unknown")) << ")\n";
    } catch (const DaemonSocketClient::ClientError& error) {
        // Only a refused connection means not running; time-outs, a refused folder and decode
        // failures read as unreachable.
        if (error.kind() == DaemonSocketClient::ClientError::Kind::daemonUnreachable)
            io.out() << "daemon: not running (run `systemctl --user start "
                     << VelantrixConstants::daemonUnitName << "` to start it)\n";
        else
            io.out() << "daemon: unreachable (" << escapeControlCharacters(error.what()) << ")\n";
    } catch (const std::exception& error) {
        // Errors from outside ClientError, such as the frame encoder's, are shown as unreachable
        // the same way.
        io.out() << "daemon: unreachable (" << escapeControlCharacters(error.what()) << ")\n";
    }
    return 0;
}

}  // namespace velantrix

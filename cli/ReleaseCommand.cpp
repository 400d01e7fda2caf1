/*
 * Resolves which assertion key to release and sends one release request to the daemon. The key is
 * a subagent key from the agent_id on stdin, a fixed gateway key for the hermes tool, or a session
 * key from stdin or the first positional argument. --all sends a releaseAll request instead. A
 * failed single release prints a message and still exits 0. A daemon warning exits 1 when no
 * --tool was given or when input is a terminal.
 */
#include "cli/ReleaseCommand.hpp"

#include <ostream>

#include "cli/AcquireCommand.hpp"
#include "cli/CLILog.hpp"
#include "cli/CLIStdin.hpp"
#include "cli/DaemonSocketClient.hpp"
#include "platform/EscapedText.hpp"
#include "shared/model/AgentKind.hpp"
#include "shared/model/ArgParser.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/model/CLIRequestValidator.hpp"
#include "shared/model/DaemonStatus.hpp"
#include "shared/model/Text.hpp"
#include "shared/policy/ManualHold.hpp"

namespace velantrix {

int ReleaseCommand::run(const std::vector<std::string>& arguments, const CommandIO& io) {
    const ArgParser args(arguments);
    const std::optional<std::string> toolOption = args.option("--tool");
    // Without --tool, keys are qualified with ManualHold::unknownTool.
    const std::string tool = toolOption.value_or(std::string(ManualHold::unknownTool));

    // --all is checked first, and every other argument is then ignored.
    if (args.hasFlag("--all"))
        return releaseAll(io);

    std::string key;
    if (args.hasFlag("--subagent")) {
        const auto agentID = CLIStdin::agentID(io.inputFd);
        if (!agentID)
            return AcquireCommand::softFail(
                "release --subagent: no agent_id on stdin \u2014 ignored", io);
        key = ManualHold::qualifiedKey(tool, *agentID);
    } else if (tool == AgentKind::hermes.rawValue()) {
        key = tool + ":gateway";
    } else {
        const std::optional<std::string> session =
            CLIStdin::sessionKeyOr(args.positional(0), io.inputFd);
        if (!session)
            return AcquireCommand::softFail(
                "release: no session key (stdin payload or positional) \u2014 ignored", io);
        // A session that already starts with sniffedPrefix is used as the key unchanged; any other
        // session is qualified with the tool.
        key = text::startsWith(*session, CLIRequestValidator::sniffedPrefix)
                  ? *session
                  : ManualHold::qualifiedKey(tool, *session);
    }

    cliLog().notice("release " + key);

    CLIRequest request;
    request.op = CLIRequest::Op::release;
    request.key = key;
    request.tool = tool;

    CLIResponse response;
    try {
        response = DaemonSocketClient::send(request);
    } catch (const std::exception& error) {
        io.err() << "velantrix: "
                 << DaemonSocketClient::failureText(
                        error, "release", "the release may still take effect", " \u2014 ignored")
                 << '\n';
        // Daemon failures on a single release never fail the caller.
        return 0;
    }
    if (response.warning) {
        io.err() << "velantrix: " << escapeControlCharacters(*response.warning) << '\n';
        // With no --tool, the warning always exits 1. With --tool, it exits 1 only when a person
        // is at a terminal and 0 otherwise.
        if (!toolOption)
            return 1;
        return io.inputIsTerminal() ? 1 : 0;
    }
    return 0;
}

// Unlike a single release, a daemon failure here exits 1.
int ReleaseCommand::releaseAll(const CommandIO& io) {
    cliLog().notice("release --all");

    CLIRequest request;
    request.op = CLIRequest::Op::releaseAll;

    CLIResponse response;
    try {
        response = DaemonSocketClient::send(request);
    } catch (const std::exception& error) {
        io.err() << "velantrix: "
                 << DaemonSocketClient::failureText(error, "release --all",
                                                    "everything may still be released")
                 << '\n';
        return 1;
    }
    // A response without releasedCount counts as zero and prints "Nothing was held".
    const std::int64_t count = response.releasedCount.value_or(0);
    // The block stays for another user's agents: nothing here says the computer may sleep.
    const bool othersKeepAwake = response.anotherUserKeepsAwake.value_or(false);
    if (count < 1)
        io.out() << "Nothing was held \u2014 released nothing"
                 << (othersKeepAwake ? "; " + std::string(DaemonStatus::anotherUserKeepsAwakeText)
                                     : std::string())
                 << ".\n";
    else
        io.out() << "Released " << count << " assertion" << (count == 1 ? "" : "s") << " \u2014 "
                 << (othersKeepAwake ? std::string(DaemonStatus::anotherUserKeepsAwakeText)
                                     : std::string("your computer can sleep"))
                 << ".\n";
    return 0;
}

}  // namespace velantrix

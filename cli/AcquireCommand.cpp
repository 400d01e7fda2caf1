/*
 * Implements the acquire hook. It reads --tool, --reason, --ttl and --pid, then forms the
 * assertion key and its owning process in one of four ways: a background-shell plan from the stdin
 * payload, a sub-agent's agent_id, a fixed gateway key for hermes, or a session key from the
 * payload or the positional argument. The result goes into one CLIRequest, sent once through
 * DaemonSocketClient. Invalid numbers are warned about and dropped. The only nonzero exit is
 * softFail's 2 at a terminal when no key can be formed; every daemon answer or client error ends
 * in 0 after a note on standard error.
 */
#include "cli/AcquireCommand.hpp"

#include <cmath>
#include <ostream>

#include "cli/CLILog.hpp"
#include "cli/CLIStdin.hpp"
#include "cli/CommandLineNumbers.hpp"
#include "cli/DaemonSocketClient.hpp"
#include "cli/WholeNumbers.hpp"
#include "platform/EscapedText.hpp"
#include "platform/Paths.hpp"
#include "platform/ProcessTable.hpp"
#include "shared/model/AgentKind.hpp"
#include "shared/model/ArgParser.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/policy/BackgroundBashHold.hpp"
#include "shared/policy/ManualHold.hpp"
#include "shared/policy/ProcessResolver.hpp"

namespace velantrix {
namespace {

// Appended by agentSuffix to the notice line only when the resolved pid is exactly -1.
constexpr std::string_view noAgentSuffix =
    " (no agent process matched; daemon will not process-watch)";

std::string agentSuffix(std::int32_t pid) {
    return pid == -1 ? std::string(noAgentSuffix) : std::string();
}

// The only variables the Pi test reads.
AgentKind::Environment piEnvironment() {
    // Unset variables are simply absent from the map, not stored as empty values.
    AgentKind::Environment environment;
    for (const char* name : {"PI_CODING_AGENT", "AI_AGENT"})
        if (auto value = environmentVariable(name))
            environment.emplace(name, *value);
    return environment;
}

// What the chosen branch of run produced: the assertion key, the pid to watch (left out of the
// request when below 1), and the TTL in seconds, absent when none was given or planned.
struct Target {
    std::string key;
    std::int32_t pid = -1;
    std::optional<double> ttl;
};

}  // namespace

// Status 2 only when standard input is a terminal, so a person sees the failure while an agent's
// hook still gets 0; control characters in the message are escaped before printing.
int AcquireCommand::softFail(std::string_view message, const CommandIO& io) {
    io.err() << "velantrix: " << escapeControlCharacters(message) << '\n';
    return io.inputIsTerminal() ? 2 : 0;
}

std::int32_t AcquireCommand::resolveOwningAgentPID(std::optional<std::int32_t> explicitPid,
                                                   std::string_view tool, const CommandIO& io) {
    // An explicit --pid wins only while that process is alive; a dead one is reported and
    // resolution falls through to the process tree.
    if (explicitPid) {
        if (systemProcessTable().isAlive(*explicitPid))
            return *explicitPid;
        io.err() << "velantrix: --pid " << *explicitPid
                 << " is not alive \u2014 falling back to process-tree resolution\n";
    }
    const ProcessResolver resolver;
    // The nearest ancestor whose process name is any known agent's; zero or negative means none
    // was found.
    if (const std::int32_t pid = resolver.findAncestor(AgentKind::allProcessNames()); pid > 0)
        return pid;
    // Ancestors are matched by their arguments only when the tool is pi and the environment passes
    // the Pi test. The findAncestor result is returned unchecked.
    if (tool == AgentKind::pi.rawValue() && AgentKind::isPi(piEnvironment())) {
        return resolver.findAncestor(
            [](const std::vector<std::string>& arguments) { return AgentKind::isPi(arguments); });
    }
    return -1;
}

int AcquireCommand::run(const std::vector<std::string>& arguments, const CommandIO& io) {
    const ArgParser args(arguments);
    const std::string tool = args.option("--tool").value_or(std::string(ManualHold::unknownTool));
    const std::optional<std::string> reason = args.option("--reason");

    std::optional<double> ttl;
    // A --ttl must parse whole and be finite and positive: "90" gives 90, while "0", "-5", "inf"
    // or "nan" are warned about and leave ttl absent, and the command carries on.
    if (const auto text = args.option("--ttl")) {
        const auto value = commandLineNumbers::parseDouble(*text);
        if (value && std::isfinite(*value) && *value > 0)
            ttl = value;
        else
            io.err() << "velantrix: ignoring invalid --ttl '" << escapeControlCharacters(*text)
                     << "'\n";
    }
    std::optional<std::int32_t> explicitPid;
    // --pid must be a positive 32-bit integer, so "0" or "abc" are ignored with a warning; only
    // the plain session-key branch below passes it on.
    if (const auto text = args.option("--pid")) {
        const auto value = commandLineNumbers::parseInt32(*text);
        if (value && *value > 0)
            explicitPid = value;
        else
            io.err() << "velantrix: ignoring invalid --pid '" << escapeControlCharacters(*text)
                     << "'\n";
    }

    const ProcessResolver resolver;
    Target target;
    // The branches are tried in this order, so --if-background wins over --subagent, and both win
    // over the hermes gateway key; only the last branch reads a positional key or uses --pid.
    if (args.hasFlag("--if-background")) {
        // A missing payload becomes an empty string, and plan decides on that; when plan returns
        // nothing the hook exits 0 without contacting the daemon.
        const std::string payload = CLIStdin::readPayload(io.inputFd).value_or("");
        const auto plan =
            BackgroundBashHold::plan(payload, tool, ttl, BackgroundBashHold::makeID());
        if (!plan)
            return 0;
        target.key = plan->key;
        // The TTL comes from the plan, not directly from --ttl, and is always present in this
        // branch, so the log line can print it truncated to whole seconds.
        target.ttl = plan->ttl;
        target.pid = resolver.findAncestor(AgentKind::allProcessNames());
        cliLog().notice("acquire " + target.key + " (background-shell) ttl=" +
                        std::to_string(wholeNumbers::truncated(plan->ttl)) +
                        "s \u2014 resolved owning agent pid=" + std::to_string(target.pid) +
                        agentSuffix(target.pid));
    } else if (args.hasFlag("--subagent")) {
        const auto agentID = CLIStdin::agentID(io.inputFd);
        // Without an agent_id no key can be formed, so this is a soft failure: status 2 at a
        // terminal, 0 for a hook.
        if (!agentID)
            return softFail("acquire --subagent: no agent_id on stdin \u2014 ignored", io);
        target.key = ManualHold::qualifiedKey(tool, *agentID);
        target.ttl = ttl;
        target.pid = resolver.findAncestor(AgentKind::allProcessNames());
        cliLog().notice("acquire " + target.key + " (subagent) \u2014 resolved owning agent pid=" +
                        std::to_string(target.pid) + agentSuffix(target.pid));
    } else if (tool == AgentKind::hermes.rawValue()) {
        // Hermes is keyed by its gateway, not a session, giving "hermes:gateway". The pid comes
        // from the gateway pid file under the home directory, and an empty relative path is passed
        // when AgentKind gives none.
        target.key = tool + ":gateway";
        target.ttl = ttl;
        target.pid = resolver.pidFromPidFile(
            homeDirectory(), AgentKind::hermes.gatewayPidFileRelativePath().value_or(""));
        cliLog().notice(
            "acquire " + tool + " gateway-scoped key=" + target.key +
            " \u2014 gateway pid=" + std::to_string(target.pid) +
            (target.pid < 1 ? " (no live gateway; daemon will not process-watch)" : ""));
    } else {
        // The payload is read even when a positional key was given, and its session_id takes
        // precedence.
        const std::optional<std::string> session =
            CLIStdin::sessionKeyOr(args.positional(0), io.inputFd);
        if (!session)
            return softFail("acquire: no session key (stdin payload or positional) \u2014 ignored",
                            io);
        target.key = ManualHold::qualifiedKey(tool, *session);
        target.ttl = ttl;
        target.pid = resolveOwningAgentPID(explicitPid, tool, io);
        cliLog().notice("acquire " + target.key + " \u2014 resolved owning agent pid=" +
                        std::to_string(target.pid) + agentSuffix(target.pid));
    }

    CLIRequest request;
    request.op = CLIRequest::Op::acquire;
    request.key = target.key;
    request.tool = tool;
    request.reason = reason;
    // Pids below 1 are left out of the request, so the daemon gets no process to watch.
    if (target.pid >= 1)
        request.pid = target.pid;
    request.processName = tool;
    request.ttlSeconds = target.ttl;
    const bool display = args.hasFlag("--display");
    // Set only when the flag is present; otherwise the request's display field keeps its default.
    if (display)
        request.display = true;

    try {
        const CLIResponse response = DaemonSocketClient::send(request);
        // A refusal and an unapplied --display are reported but still end in status 0. The two
        // warnings below are printed only on success, each independently of the other.
        if (!response.ok)
            io.err() << "velantrix: acquire refused: "
                     << escapeControlCharacters(response.error.value_or("?")) << '\n';
        else if (display && !response.displayApplied)
            io.err()
                << "velantrix: the running daemon predates --display \u2014 the display is NOT "
                   "being kept awake. Update Velantrix and retry.\n";
        // Held, but the helper has not blocked sleep: the agent's user must know.
        if (response.ok && response.sleepBlockWarning)
            io.err() << "velantrix: " << escapeControlCharacters(*response.sleepBlockWarning)
                     << '\n';
        // Held, but logind refuses to keep the display on.
        if (response.ok && response.displayHoldWarning)
            io.err() << "velantrix: " << escapeControlCharacters(*response.displayHoldWarning)
                     << '\n';
    } catch (const std::exception& error) {
        // Only a ClientError of kind daemonUnreachable gets the short not-running message. Any
        // other exception, including other ClientError kinds, goes through failureText, which is
        // told that the acquire may still take effect.
        const auto* failure = dynamic_cast<const DaemonSocketClient::ClientError*>(&error);
        if (failure != nullptr &&
            failure->kind() == DaemonSocketClient::ClientError::Kind::daemonUnreachable)
            io.err() << "velantrix: daemon not running (acquire ignored)\n";
        else
            io.err() << "velantrix: "
                     << DaemonSocketClient::failureText(error, "acquire",
                                                        "the acquire may still take effect",
                                                        " \u2014 ignored")
                     << '\n';
    }
    // Status 0 whatever the daemon answered, so an agent's hook never fails once a key exists.
    return 0;
}

}  // namespace velantrix

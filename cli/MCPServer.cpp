/*
 * Serves the Model Context Protocol over JSON-RPC lines. run reads bounded lines from io.in(),
 * strips a trailing carriage return, repairs invalid UTF-8 and passes each line to handleLine,
 * which dispatches on the method and hands tools/call to callTool. callTool routes to keepAwake,
 * releaseAwake or awakeStatus. Each of those builds a CLIRequest, sends it through
 * DaemonSocketClient and turns the CLIResponse into a textResult, so tool failures travel as
 * isError results while protocol failures become JSON-RPC errors. Nothing is kept between lines,
 * and each answer is written as one flushed line.
 */
#include "cli/MCPServer.hpp"

#include <algorithm>
#include <cmath>
#include <istream>
#include <limits>
#include <ostream>

#include "cli/DaemonSocketClient.hpp"
#include "cli/WholeNumbers.hpp"
#include "platform/Clock.hpp"
#include "platform/EscapedText.hpp"
#include "shared/model/ArgParser.hpp"
#include "shared/model/CLIRequest.hpp"
#include "shared/model/DaemonStatus.hpp"
#include "shared/model/Text.hpp"
#include "shared/model/VelantrixConstants.hpp"
#include "shared/policy/ManualHold.hpp"

namespace velantrix {
namespace {

using json::Json;

// Success envelope that echoes the request id, which is JSON null when the request carried none.
Json result(const Json& id, Json value) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(value)}};
}

// Codes used in this file: -32700 for a parse error, -32600 for an invalid request, -32601 for an
// unknown method and -32602 for bad params.
Json error(const Json& id, int code, const std::string& message) {
    return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// The pointer aims into object and is valid only while object lives. It is null when object is not
// an object or lacks the key, so callers need no separate type check.
const Json* member(const Json& object, std::string_view key) {
    if (!object.is_object())
        return nullptr;
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// The member when it is an object, else an empty object; read in place, never copied.
const Json& objectMember(const Json& object, std::string_view key) {
    // A function-local static lives for the whole program, so the reference returned for a missing
    // or non-object member never dangles.
    static const Json empty = Json::object();
    const Json* value = member(object, key);
    return value != nullptr && value->is_object() ? *value : empty;
}

// Only a JSON string counts: a number or any other type under the key yields nullopt, just as
// absence does.
std::optional<std::string> stringMember(const Json& object, std::string_view key) {
    const Json* value = member(object, key);
    if (value == nullptr || !value->is_string())
        return std::nullopt;
    return value->get<std::string>();
}

// keep_awake's minutes: absent (left out or null), or a number of minutes; nothing else is a
// duration the agent can have meant, so anything else is refused rather than guessed at.
struct Minutes {
    std::optional<double> value;
    bool valid = true;
};

// Zero, negatives, NaN, infinities and non-numbers (for example the string "30") are refused. An
// absent or null value yields a valid Minutes with no value, which means the default duration.
Minutes minutesMember(const Json& args) {
    const Json* value = member(args, "minutes");
    if (value == nullptr || value->is_null())
        return {};
    if (!value->is_number())
        return {std::nullopt, false};
    const double minutes = value->get<double>();
    if (!std::isfinite(minutes) || !(minutes > 0))
        return {std::nullopt, false};
    return {minutes, true};
}

// A JSON number whose value is exactly a signed 32-bit integer.
std::optional<std::int32_t> exactInt32(const Json* value) {
    // An absent pid, like a non-exact one, yields nullopt, so a bad pid is ignored rather than
    // refused.
    if (value == nullptr)
        return std::nullopt;
    try {
        // toInt32 throws DecodingError unless the number is exactly an int32, so 12.5 or 3e9 give
        // nullopt. The "pid" label only names the field inside the exception that is discarded.
        return json::toInt32(*value, "pid");
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
}

// Single point through which all three tools reach the daemon.
CLIResponse send(const CLIRequest& request) {
    return DaemonSocketClient::send(request);
}

// Checks run in order: reason, then minutes. pid and keep_display_awake are never refused, only
// ignored when unusable. The tool name fills both tool and processName.
Json keepAwake(const Json& args, std::string_view tool) {
    const auto reason = stringMember(args, "reason");
    if (!reason || reason->empty())
        return MCPServer::textResult("keep_awake requires a 'reason'.", true);

    CLIRequest request;
    request.op = CLIRequest::Op::hold;
    request.tool = std::string(tool);
    request.processName = std::string(tool);
    request.reason = reason;

    const Minutes minutes = minutesMember(args);
    if (!minutes.valid)
        return MCPServer::textResult(
            "keep_awake: 'minutes' must be a positive number of minutes; nothing was placed.",
            true);
    // Without minutes, ttlSeconds stays unset, but requestedSeconds still holds the default so the
    // reply can compare it with what the daemon applied. For example, 90 minutes becomes 5400
    // seconds.
    double requestedSeconds = ManualHold::defaultDurationSeconds;
    if (minutes.value) {
        // A product too large to be finite saturates; the daemon caps it at its ceiling.
        requestedSeconds = std::min(*minutes.value * 60, std::numeric_limits<double>::max());
        request.ttlSeconds = requestedSeconds;
    }
    // Zero and negative pids are dropped, so the hold only expires by time or by release.
    const std::optional<std::int32_t> pid = exactInt32(member(args, "pid"));
    if (pid && *pid > 0)
        request.pid = pid;
    const Json* displayValue = member(args, "keep_display_awake");
    // Only a JSON true turns this on; the string "true" or the number 1 leaves the display unheld.
    const bool display =
        displayValue != nullptr && displayValue->is_boolean() && displayValue->get<bool>();
    if (display)
        request.display = true;

    CLIResponse response;
    try {
        response = send(request);
    } catch (const std::exception& error) {
        // Held up, not gone: the hold may come, without its id reaching the agent.
        if (DaemonSocketClient::isUnanswered(error))
            return MCPServer::textResult(
                DaemonSocketClient::unansweredText("the hold may still be placed"), true);
        return MCPServer::textResult(
            "The Velantrix daemon isn't reachable, so the hold was not placed.", true);
    }
    // Success needs both ok and a hold key. Without the daemon's own error text, a generic message
    // is used.
    if (!response.ok || !response.holdKey)
        return MCPServer::textResult(response.error.value_or("Could not place the hold."), true);

    const std::string& key = *response.holdKey;
    std::string text =
        "Keeping the computer awake, including with the lid closed (hold id: " + key + ").";
    if (display) {
        // A response that does not report displayApplied is read as coming from a daemon without
        // display holds.
        if (!response.displayApplied)
            text +=
                " WARNING: the running Velantrix daemon predates display holds \u2014 the "
                "display is NOT being kept awake.";
        else if (response.displayHoldWarning)
            text += " WARNING: " + *response.displayHoldWarning;
        else
            text += " The display is held awake too.";
    }
    // The daemon's applied TTL wins when present. For example, asking for 120 minutes (7200 s) and
    // being given 3600 s reads "about 60 min" plus the note that 120 min were asked for.
    const double seconds = response.appliedTTLSeconds.value_or(requestedSeconds);
    // Converts seconds to a whole number of minutes for display only; the request itself keeps the
    // exact seconds.
    const auto minutesText = [](double each) {
        return std::to_string(wholeNumbers::rounded(each / 60));
    };
    if (pid && *pid > 0)
        text += " Releases when process " + std::to_string(*pid) + " exits, or in about " +
                minutesText(seconds) + " min";
    else
        text += " Expires in about " + minutesText(seconds) + " min";
    // The daemon gave less than was asked for: the user's longest hold.
    if (seconds < requestedSeconds)
        text += minutes.value ? " (the longest hold the user's settings allow; " +
                                    minutesText(requestedSeconds) + " min were asked for)"
                              : " (the longest hold the user's settings allow)";
    text += " \u2014 call release_awake with this id when the task finishes.";
    // The hold is placed, but the block it asks for is not in place: the agent is told as the
    // tool's acquire and hold tell the user.
    if (response.sleepBlockWarning)
        text += " WARNING: " + *response.sleepBlockWarning;
    return MCPServer::textResult(text, false);
}

// The tool is always sent as "mcp" here, whatever --tool the server was started with.
Json releaseAwake(const Json& args) {
    const auto hold = stringMember(args, "hold_id");
    if (!hold || hold->empty())
        return MCPServer::textResult("release_awake requires a 'hold_id'.", true);

    CLIRequest request;
    request.op = CLIRequest::Op::release;
    request.key = hold;
    // Fixed tool label sent with every release from this server.
    request.tool = "mcp";
    CLIResponse response;
    try {
        response = send(request);
    } catch (const std::exception& error) {
        if (DaemonSocketClient::isUnanswered(error))
            return MCPServer::textResult(
                DaemonSocketClient::unansweredText("the release may still take effect"), true);
        return MCPServer::textResult("The Velantrix daemon isn't reachable.", true);
    }
    // A daemon warning means nothing matched. It is reported as a normal result, not an error.
    if (response.warning)
        return MCPServer::textResult("Nothing to release \u2014 " + *response.warning, false);
    return MCPServer::textResult(
        "Released " + *hold +
            ". The computer can sleep normally once nothing else is holding it awake.",
        false);
}

// One entry of an inputSchema "properties" object.
Json property(const char* type, const char* description) {
    return Json{{"type", type}, {"description", description}};
}

// std::getline within maxLineBytes: the rest of a longer line is read and dropped, and tooLong
// says so. False once the input has ended with no line left.
bool readLine(std::istream& in, std::string& line, bool& tooLong) {
    // Reads the stream buffer byte by byte instead of using std::getline, so that a line never
    // grows past maxLineBytes.
    line.clear();
    tooLong = false;
    // As std::getline: the output tied to the input goes out first.
    const std::istream::sentry ready(in, true);
    std::streambuf* const buffer = in.rdbuf();
    if (!ready || buffer == nullptr)
        return false;
    bool any = false;
    for (;;) {
        const auto next = buffer->sbumpc();
        if (next == std::streambuf::traits_type::eof()) {
            in.setstate(std::ios::eofbit);
            // A last line without a newline still counts. Reaching the end with nothing read
            // returns false and ends run's loop.
            return any;
        }
        any = true;
        const char c = std::streambuf::traits_type::to_char_type(next);
        // The newline is consumed but not stored. A preceding '\r' stays in the line, and run
        // removes it.
        if (c == '\n')
            return true;
        // Once maxLineBytes are kept, the remaining bytes are consumed and dropped. For example, a
        // line of maxLineBytes + 1 bytes keeps its first maxLineBytes bytes and sets tooLong.
        if (line.size() < MCPServer::maxLineBytes)
            line.push_back(c);
        else
            tooLong = true;
    }
}

}  // namespace

// Built on first call and reused; tools/list returns a copy of this array.
const Json& MCPServer::toolDefinitions() {
    static const Json definitions = Json::array({
        Json{
            {"name", "keep_awake"},
            {"description",
             "Keep this computer fully awake for a background task that will outlive the current "
             "turn \u2014 e.g. a build, deploy, migration, or training run you just started. This "
             "blocks sleep COMPLETELY: the computer stays awake also with the lid closed, with the "
             "display off and on battery, where an idle-sleep lock alone would still let it "
             "suspend when the user shuts the lid. So the task keeps running even after the user "
             "closes the laptop and walks away. Returns a hold id. The hold "
             "ends when you call release_awake, when the named process exits, or when its time "
             "runs out. Use this when work continues after you finish responding; you do NOT need "
             "it for work done within your turn."},
            {"inputSchema",
             Json{{"type", "object"},
                  {"properties",
                   Json{{"reason", property("string",
                                            "Short human-readable reason, shown to the user (e.g. "
                                            "'running database migration').")},
                        {"minutes",
                         property("number",
                                  "How long to hold, in minutes. Optional; defaults to 60 and is "
                                  "capped by the user's setting. Prefer a realistic estimate over "
                                  "a large value.")},
                        {"pid", property("integer",
                                         "Optional process id of the background job. When given, "
                                         "the hold releases automatically the moment that process "
                                         "exits \u2014 the most precise option.")},
                        {"keep_display_awake",
                         property("boolean",
                                  "Also keep the DISPLAY on (and wake it if it is dark). Set "
                                  "this ONLY when the task reads the screen \u2014 e.g. "
                                  "screenshots: once the display sleeps the screen may blank or "
                                  "lock, so a normal (system-only) hold would keep the machine "
                                  "running while the agent sees nothing. Leave unset for "
                                  "headless work; the display then sleeps as usual.")}}},
                  {"required", Json::array({"reason"})}}},
        },
        Json{
            {"name", "release_awake"},
            {"description",
             "Release a hold placed by keep_awake, letting the computer sleep normally again once "
             "nothing else is holding it awake. Call this as soon as the background task "
             "finishes."},
            {"inputSchema",
             Json{{"type", "object"},
                  {"properties",
                   Json{{"hold_id", property("string",
                                             "The hold id returned by keep_awake (looks like "
                                             "'hold:abc12345').")}}},
                  {"required", Json::array({"hold_id"})}}},
        },
        Json{
            {"name", "awake_status"},
            {"description",
             "Report whether the computer is currently being kept awake, and by what (active "
             "agents "
             "and holds, with their reasons and time remaining)."},
            {"inputSchema", Json{{"type", "object"}, {"properties", Json::object()}}},
        },
    });
    return definitions;
}

// MCP tool-result shape: one text content item plus isError, which tells the agent the tool failed
// without making the call a protocol error.
Json MCPServer::textResult(const std::string& text, bool isError) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})},
                {"isError", isError}};
}

Json MCPServer::callTool(const Json& id, const Json& params, std::string_view tool) {
    const auto name = stringMember(params, "name");
    if (!name)
        return error(id, -32602, "tools/call requires a tool name");
    // Missing or non-object arguments become an empty object, so each tool reports its own missing
    // field.
    const Json& args = objectMember(params, "arguments");

    if (*name == "keep_awake")
        return result(id, keepAwake(args, tool));
    if (*name == "release_awake")
        return result(id, releaseAwake(args));
    if (*name == "awake_status")
        return result(id, awakeStatus());
    // An unknown tool name is answered as a failed tool result, not as a JSON-RPC error.
    return result(id, textResult("Unknown tool: " + *name, true));
}

// Any exception from sending counts as an unreachable daemon. A missing or undecodable statusJSON
// gives a separate error text.
Json MCPServer::awakeStatus() {
    CLIRequest request;
    request.op = CLIRequest::Op::status;
    CLIResponse response;
    try {
        response = send(request);
    } catch (const std::exception&) {
        return textResult("The Velantrix daemon isn't reachable.", true);
    }
    std::optional<DaemonStatus> status;
    if (response.statusJSON) {
        try {
            status = DaemonStatus::decode(*response.statusJSON);
        } catch (const std::exception&) {
        }
    }
    if (!status)
        return textResult("Could not read status from the daemon.", true);
    return textResult(statusText(*status, systemClock().now()), false);
}

// Checks run in order, paused first and then an empty list. Each branch that would say the
// computer sleeps first checks anotherUserKeepsAwake.
std::string MCPServer::statusText(const DaemonStatus& status, double now) {
    // The computer stays awake for another user's agents: nothing here may say it sleeps.
    const std::string othersKeepAwake(DaemonStatus::anotherUserKeepsAwakeText);
    if (status.paused && status.anotherUserKeepsAwake)
        return "Velantrix is paused: your agents and holds do not count, but " + othersKeepAwake +
               ".";
    if (status.paused)
        return "Velantrix is paused \u2014 the computer will sleep normally regardless of agents "
               "or "
               "holds.";
    if (status.assertions.empty() && status.anotherUserKeepsAwake)
        return "Nothing of yours is holding the computer awake, but " + othersKeepAwake + ".";
    if (status.assertions.empty())
        return "Nothing is keeping the computer awake \u2014 it may sleep as usual.";
    const std::optional<std::string> missing = status.missingBlockWarning();
    // blockInPlace decides between "is being" and "is meant to be", so the list never claims a
    // block the helper has not confirmed.
    std::string text = (status.blockInPlace() ? "The computer is being kept awake by "
                                              : "The computer is meant to be kept awake by ") +
                       std::to_string(status.assertions.size()) + " item(s):";
    for (const Assertion& assertion : status.assertions) {
        text += "\n\u2022 [";
        text += ManualHold::isManualKey(assertion.key) ? "hold" : "agent";
        text += "] " + assertion.tool;
        if (assertion.reason && !assertion.reason->empty())
            text += " \u2014 " + *assertion.reason;
        // Expired or past expiry times are left out instead of showing zero or negative minutes.
        if (assertion.expiresAt && *assertion.expiresAt > now)
            text += " (" +
                    std::to_string(wholeNumbers::rounded((*assertion.expiresAt - now) / 60)) +
                    " min left)";
    }
    // The agent must know that its work may be cut off by sleep.
    if (missing)
        text += "\nWARNING: " + *missing;
    // And that the screen it reads may go dark.
    if (const auto display = status.displayHoldWarning())
        text += "\nWARNING: " + *display;
    return text;
}

// An empty line gets no answer. Scalar JSON is a parse error, and an array is refused as an
// invalid request, so batches are not served.
std::optional<Json> MCPServer::handleLine(std::string_view line, std::string_view tool) {
    if (line.empty())
        return std::nullopt;
    const std::optional<Json> parsed = json::tryParse(line);
    if (!parsed || !(parsed->is_object() || parsed->is_array()))
        return error(nullptr, -32700, "Parse error");
    if (!parsed->is_object())
        return error(nullptr, -32600, "Invalid request: expected a JSON-RPC object");
    const Json& message = *parsed;

    const Json* idValue = member(message, "id");
    const bool hasID = idValue != nullptr;
    // Copied so the answer owns it; an absent id becomes null.
    const Json id = hasID ? *idValue : Json(nullptr);
    const auto method = stringMember(message, "method");
    // A message without a string method gets no answer, even if it has an id.
    if (!method)
        return std::nullopt;
    const Json& params = objectMember(message, "params");

    if (*method == "initialize") {
        // The first supported version is the default. A requested version is adopted only on an
        // exact match in supportedProtocolVersions; any other string gets the first entry.
        std::string version(supportedProtocolVersions[0]);
        if (const auto requested = stringMember(params, "protocolVersion")) {
            for (std::string_view supported : supportedProtocolVersions)
                if (*requested == supported)
                    version = *requested;
        }
        return result(id, Json{{"protocolVersion", version},
                               {"capabilities", Json{{"tools", Json::object()}}},
                               {"serverInfo", Json{{"name", "velantrix"},
                                                   {"version", VelantrixConstants::version}}}});
    }
    // These notifications are never answered, even if they carry an id.
    if (*method == "notifications/initialized" || *method == "notifications/cancelled")
        return std::nullopt;
    if (*method == "ping")
        return result(id, Json::object());
    if (*method == "tools/list")
        return result(id, Json{{"tools", toolDefinitions()}});
    if (*method == "tools/call")
        return callTool(id, params, tool);
    // Unknown methods are answered only when an id is present; unknown notifications are silently
    // dropped.
    if (hasID)
        return error(id, -32601, "Method not found: " + *method);
    return std::nullopt;
}

int MCPServer::run(const std::vector<std::string>& arguments, const CommandIO& io) {
    // Without --tool, holds are placed under ManualHold::tool.
    const std::string tool =
        ArgParser(arguments).option("--tool").value_or(std::string(ManualHold::tool));
    // The banner goes to stderr because stdout carries only protocol messages. The tool name is
    // escaped so a control character cannot break the log line.
    io.err() << "[velantrix mcp] velantrix mcp server ready (tool=" << escapeControlCharacters(tool)
             << ")\n";
    io.err().flush();

    std::string line;
    bool tooLong = false;
    while (readLine(io.in(), line, tooLong)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // An over-long line is answered with a parse error and a null id, since its id cannot be
        // trusted from a truncated text. Other lines have invalid UTF-8 replaced before parsing.
        const std::optional<Json> answer = tooLong
                                               ? error(nullptr, -32700, "Parse error")
                                               : handleLine(text::replacingInvalidUtf8(line), tool);
        if (!answer)
            continue;
        io.out() << json::dump(*answer) << '\n';
        io.out().flush();
        // A failed write drops that message only; later answers are still attempted.
        io.out().clear();
    }
    return 0;
}

}  // namespace velantrix

#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "shared/model/Json.hpp"

namespace velantrix {

// One of the nine AI coding agents known by name: its raw name (used in tool names, assertion
// keys and command-line options), the name shown to people, and the executable names its
// processes run under. A small value type; compare and switch on value().
class AgentKind {
  public:
    enum class Value : std::uint8_t {
        claudeCode,
        codex,
        cursor,
        geminiCLI,
        aider,
        hermes,
        openCode,
        cline,
        pi,
    };

    // A run of texts that together mark a command line: each text must occur in some argument.
    using CommandLineSignature = std::vector<std::string>;
    using Environment = std::map<std::string, std::string>;

    static const AgentKind claudeCode;
    static const AgentKind codex;
    static const AgentKind cursor;
    static const AgentKind geminiCLI;
    static const AgentKind aider;
    static const AgentKind hermes;
    static const AgentKind openCode;
    static const AgentKind cline;
    static const AgentKind pi;

    constexpr AgentKind(Value value) : value_(value) {}

    constexpr Value value() const { return value_; }
    friend constexpr bool operator==(AgentKind, AgentKind) = default;
    friend constexpr auto operator<=>(AgentKind, AgentKind) = default;

    // The nine cases in catalogue order.
    static const std::vector<AgentKind>& allCases();
    // The case whose raw value is exactly the text (case-sensitive), or absent.
    static std::optional<AgentKind> fromRawValue(std::string_view rawValue);

    const std::string& rawValue() const;
    const std::string& displayName() const;
    // Executable names of the agent's processes, compared case-sensitively.
    const std::vector<std::string>& processNames() const;

    // Every process name of every case.
    static const std::set<std::string>& allProcessNames();
    // Process name to case, filled in catalogue order.
    static const std::map<std::string, AgentKind>& processNameIndex();
    // Names that identify an agent when they are a component of an executable's path.
    static const std::set<std::string>& pathMarkerNames();

    // Which agent a process is: by its name, else by the first path component of its
    // executable that is a marker name; absent when neither matches.
    static std::optional<AgentKind> identify(std::string_view processName,
                                             std::string_view executablePath);
    // True when the environment marks the process as run by Pi.
    static bool isPi(const Environment& environment);
    // True when an argument after the program is Pi's ("pi" as its last path component, or
    // containing "pi-coding-agent").
    static bool isPi(const std::vector<std::string>& arguments);
    // The case whose command-line signature the arguments carry, or absent.
    static std::optional<AgentKind> matchSignature(const std::vector<std::string>& arguments);

    // Hermes keeps a long-lived gateway process; every other agent does not.
    bool usesGateway() const;
    // The gateway's pid file relative to the home folder; absent for agents without one.
    std::optional<std::string> gatewayPidFileRelativePath() const;
    // The command lines of the agent's long-lived processes; absent for agents without any.
    std::optional<std::vector<CommandLineSignature>> commandLineSignatures() const;

  private:
    Value value_;
};

inline constexpr AgentKind AgentKind::claudeCode{AgentKind::Value::claudeCode};
inline constexpr AgentKind AgentKind::codex{AgentKind::Value::codex};
inline constexpr AgentKind AgentKind::cursor{AgentKind::Value::cursor};
inline constexpr AgentKind AgentKind::geminiCLI{AgentKind::Value::geminiCLI};
inline constexpr AgentKind AgentKind::aider{AgentKind::Value::aider};
inline constexpr AgentKind AgentKind::hermes{AgentKind::Value::hermes};
inline constexpr AgentKind AgentKind::openCode{AgentKind::Value::openCode};
inline constexpr AgentKind AgentKind::cline{AgentKind::Value::cline};
inline constexpr AgentKind AgentKind::pi{AgentKind::Value::pi};

// JSON form: the raw value. Decoding anything but a known raw value throws json::DecodingError.
json::Json toJSON(AgentKind kind);
AgentKind agentKindFromJSON(const json::Json& value, std::string_view key);

}  // namespace velantrix

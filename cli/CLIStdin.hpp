#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/StandardInput.hpp"

namespace velantrix {

// Reads the hook payload an agent writes to a hook command's standard input, without ever
// blocking a hook or a person: nothing is read at a terminal, the first wait is short, the whole
// read is bounded in time and size, and it stops as soon as the bytes form complete JSON. Each
// call reads afresh; nothing is cached.
struct CLIStdin {
    CLIStdin() = delete;

    static constexpr double deadlineSeconds = 0.3;
    static constexpr int firstWaitMilliseconds = 100;
    static constexpr std::size_t readSize = 65536;
    static constexpr std::size_t sizeLimit = 4 * 1024 * 1024;

    using Extractor = std::function<std::optional<std::string>(const std::string&)>;

    // Where a read waits and reads, and the clock of its deadline: a descriptor with the steady
    // clock, or a test's stand-in.
    class Source {
      public:
        virtual ~Source() = default;
        virtual bool isTerminal() const = 0;
        // Waits at most timeoutMilliseconds for bytes or the writer's end.
        virtual input::PollOutcome pollReadable(int timeoutMilliseconds) = 0;
        virtual SystemCallResult read(char* buffer, std::size_t count) = 0;
        // Seconds on a clock that never goes back.
        virtual double now() const = 0;
    };

    // The payload bytes, or absent when nothing was read.
    static std::optional<std::string> readData(int fd = input::standardInput);
    static std::optional<std::string> readData(Source& source);
    static std::optional<std::string> readPayload(int fd = input::standardInput);
    // The extractor's answer on the payload; absent when nothing was read.
    static std::optional<std::string> readField(const Extractor& extractor,
                                                int fd = input::standardInput);
    // The payload's non-empty "session_id" / "agent_id".
    static std::optional<std::string> sessionKey(int fd = input::standardInput);
    static std::optional<std::string> agentID(int fd = input::standardInput);
    // The session key of a hook command: the payload's "session_id", else the positional
    // argument trimmed of white space when that leaves text; absent with neither.
    static std::optional<std::string> sessionKeyOr(const std::optional<std::string>& positional,
                                                   int fd = input::standardInput);
};

}  // namespace velantrix

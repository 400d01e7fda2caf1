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

    // The payload bytes, or absent when nothing was read.
    static std::optional<std::string> readData(int fd = input::standardInput);
    static std::optional<std::string> readPayload(int fd = input::standardInput);
    // The extractor's answer on the payload; absent when nothing was read.
    static std::optional<std::string> readField(const Extractor& extractor,
                                                int fd = input::standardInput);
    // The payload's non-empty "session_id" / "agent_id".
    static std::optional<std::string> sessionKey(int fd = input::standardInput);
    static std::optional<std::string> agentID(int fd = input::standardInput);
};

}  // namespace velantrix

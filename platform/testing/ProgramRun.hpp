#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velantrix::testing {

// What a program started by runProgram finds on its standard input.
struct ProgramInput {
    enum class Kind {
        terminal,  // the follower side of a new pseudo-terminal, nothing typed
        pipe,      // a pipe carrying the bytes
        nothing,   // a pipe closed at once, without data
    };
    Kind kind = Kind::nothing;
    std::string bytes;
    // For a pipe: keep the writing end open until the program has exited.
    bool keepOpen = false;

    static ProgramInput terminal() { return {Kind::terminal, {}, false}; }
    static ProgramInput pipe(std::string bytes, bool keepOpen = false) {
        return {Kind::pipe, std::move(bytes), keepOpen};
    }
    static ProgramInput none() { return {Kind::nothing, {}, false}; }
};

struct ProgramResult {
    std::int32_t pid = -1;
    int exitStatus = -1;  // -1 when a signal ended the program
    int signal = 0;
    std::string out;
    std::string err;
};

// Environment changes: a value sets the variable, absent removes it.
using EnvironmentChanges = std::map<std::string, std::optional<std::string>>;

// This process's environment with the changes applied, as NAME=value texts.
std::vector<std::string> environmentWith(const EnvironmentChanges& changes);
// Pointers to the words followed by a null pointer, as exec-style calls take their argument and
// environment lists; valid while words is unchanged.
std::vector<char*> nullTerminated(std::vector<std::string>& words);

// Runs the program (argv[0] included in arguments) to its end, with this process's environment
// changed as given, and captures its standard output and error. A program still running after
// 30 s is killed.
ProgramResult runProgram(const std::string& path, const std::vector<std::string>& arguments,
                         const ProgramInput& input, const EnvironmentChanges& environment = {});

// Copies a file to destination (replacing it) with mode 0755.
void copyExecutable(const std::string& source, const std::string& destination);

}  // namespace velantrix::testing

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/CommandRunner.hpp"
#include "shared/model/DomainError.hpp"

namespace velantrix {

// How the system reports the run of an external program, all in one error domain:
// - it did not end within the time-out (10 s by default): code -1, "<name> timed out";
// - it ended with a status other than 0: that status as the code and everything it wrote to
//   standard error, unchanged, as the text; when that is empty or not valid UTF-8,
//   "<name> exited <status>" (a program ended by a signal reports the signal's number).
// name is the program's file name, e.g. "pmset".
std::optional<DomainError> externalProgramError(std::string_view domain, std::string_view name,
                                                const CommandResult& result);

// Runs the program (10 s, then SIGTERM, then 2 s more unless options say otherwise) and throws
// the error above, or what the runner throws when the program cannot be started at all.
// Returns the result of a successful run.
CommandResult runExternalProgram(CommandRunner& runner, std::string_view domain,
                                 const std::string& path, const std::vector<std::string>& arguments,
                                 const CommandOptions& options = {});

}  // namespace velantrix

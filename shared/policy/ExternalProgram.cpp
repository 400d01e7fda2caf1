/*
 * Turns a finished command run into a domain error, or none on success. It also wraps a run so
 * that a failure is thrown instead of returned.
 */
#include "shared/policy/ExternalProgram.hpp"

#include "shared/model/Text.hpp"

namespace velantrix {

std::optional<DomainError> externalProgramError(std::string_view domain, std::string_view name,
                                                const CommandResult& result) {
    if (result.ending == CommandResult::Ending::timedOut)
        return DomainError(std::string(domain), -1, std::string(name) + " timed out");
    if (result.ending == CommandResult::Ending::unknown)
        return DomainError(std::string(domain), -1,
                           std::string(name) + " ended, but how is not known");
    // Success needs both a normal exit and status 0. A signalled run reports its signal number as
    // the code and is always an error.
    const int status =
        result.ending == CommandResult::Ending::signalled ? result.signal : result.exitStatus;
    if (result.ending == CommandResult::Ending::exited && status == 0)
        return std::nullopt;
    const std::string& text = result.standardError;
    // Standard error becomes the text only when it is non-empty valid UTF-8. Otherwise the text
    // is, for example, "pmset exited 1".
    const bool usable = !text.empty() && text::isValidUtf8(text);
    return DomainError(std::string(domain), status,
                       usable ? text : std::string(name) + " exited " + std::to_string(status));
}

CommandResult runExternalProgram(CommandRunner& runner, std::string_view domain,
                                 const std::string& path, const std::vector<std::string>& arguments,
                                 const CommandOptions& options) {
    CommandResult result = runner.run(path, arguments, options);
    // The name used in messages is the text after the last slash, so "/usr/bin/pmset" gives
    // "pmset". A path with no slash is used whole.
    const auto slash = path.find_last_of('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (auto error = externalProgramError(domain, name, result))
        throw *error;
    return result;
}

}  // namespace velantrix

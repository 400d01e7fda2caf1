#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velantrix {

// An error that travels between our programs as {domain, code, description}: the command
// socket's framing errors and the errors the IPC layer carries in its replies. what() is the
// description, the text a person is shown.
class DomainError : public std::runtime_error {
  public:
    DomainError(std::string domain, std::int64_t code, std::string description);

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const std::string& description() const { return description_; }

    // Whether this is the error of that domain with that code.
    bool is(std::string_view domain, std::int64_t code) const;

  private:
    std::string domain_;
    std::int64_t code_;
    std::string description_;
};

}  // namespace velantrix

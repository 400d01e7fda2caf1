/*
 * Stores the description both as what() and in its own field. Errors are matched by domain and
 * code together.
 */
#include "shared/model/DomainError.hpp"

#include <utility>

namespace velantrix {

DomainError::DomainError(std::string domain, std::int64_t code, std::string description)
    : std::runtime_error(description),
      domain_(std::move(domain)),
      code_(code),
      description_(std::move(description)) {}

bool DomainError::is(std::string_view domain, std::int64_t code) const {
    return domain_ == domain && code_ == code;
}

}  // namespace velantrix

#pragma once

#include <string>

#include "shared/model/CLIRequest.hpp"

namespace velantrix::testing {

// Requests sent straight over the command socket by the end-to-end tests and the system
// benchmark: an acquire of a key in a tool's name (the process name is the tool's), and its
// release.
inline CLIRequest acquireRequest(const std::string& key, const std::string& tool) {
    CLIRequest request;
    request.op = CLIRequest::Op::acquire;
    request.key = key;
    request.tool = tool;
    request.processName = tool;
    return request;
}

inline CLIRequest releaseRequest(const std::string& key, const std::string& tool) {
    CLIRequest request;
    request.op = CLIRequest::Op::release;
    request.key = key;
    request.tool = tool;
    return request;
}

}  // namespace velantrix::testing

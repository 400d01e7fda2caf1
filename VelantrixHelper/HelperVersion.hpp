#pragma once

#include <string>

namespace velantrix {

// The helper's version text, the same as every program of the system ("1.11.0").
struct HelperVersion {
    static const std::string& current();
};

}  // namespace velantrix

/*
 * Returns the system's version constant as a string built once, on first call.
 */
#include "VelantrixHelper/HelperVersion.hpp"

#include "shared/model/VelantrixConstants.hpp"

namespace velantrix {

const std::string& HelperVersion::current() {
    static const std::string version(VelantrixConstants::version);
    return version;
}

}  // namespace velantrix

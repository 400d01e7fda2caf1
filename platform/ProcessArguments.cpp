/*
 * Reads this process's own argument words from the system process table, giving an empty list when
 * they cannot be read.
 */
#include "platform/ProcessArguments.hpp"

#include "platform/linux/LinuxProcessTable.hpp"

namespace velantrix {

std::vector<std::string> currentProcessArguments() {
    return systemProcessTable()
        .arguments(LinuxProcessTable::currentPid())
        .value_or(std::vector<std::string>{});
}

}  // namespace velantrix

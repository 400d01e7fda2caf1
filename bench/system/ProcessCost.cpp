#include "bench/system/ProcessCost.hpp"

#include <filesystem>
#include <fstream>
#include <string>

namespace velantrix::bench {
namespace {

namespace fs = std::filesystem;

std::string processFolder(std::int32_t pid) {
    return "/proc/" + std::to_string(pid);
}

// The sum of the numbers of the lines of a status file that start with one of the names.
std::uint64_t statusSum(const fs::path& status, std::initializer_list<std::string> names,
                        bool& found) {
    std::ifstream in(status);
    std::uint64_t sum = 0;
    std::string line;
    while (std::getline(in, line))
        for (const auto& name : names)
            if (line.rfind(name + ":", 0) == 0) {
                sum += std::stoull(line.substr(name.size() + 1));
                found = true;
            }
    return sum;
}

}  // namespace

std::optional<std::uint64_t> ProcessCost::residentKiB(std::int32_t pid) {
    bool found = false;
    const std::uint64_t kib = statusSum(processFolder(pid) + "/status", {"VmRSS"}, found);
    if (!found)
        return std::nullopt;
    return kib;
}

std::uint64_t ProcessCost::contextSwitches(std::int32_t pid) {
    std::uint64_t sum = 0;
    std::error_code error;
    for (const auto& task : fs::directory_iterator(processFolder(pid) + "/task", error)) {
        bool found = false;
        sum += statusSum(task.path() / "status",
                         {"voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"}, found);
    }
    return sum;
}

std::uint64_t ProcessCost::threadCount(std::int32_t pid) {
    std::uint64_t count = 0;
    std::error_code error;
    for ([[maybe_unused]] const auto& task :
         fs::directory_iterator(processFolder(pid) + "/task", error))
        ++count;
    return count;
}

}  // namespace velantrix::bench

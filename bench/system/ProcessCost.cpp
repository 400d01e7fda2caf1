#include "bench/system/ProcessCost.hpp"

#include <algorithm>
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

std::optional<MemoryUse> ProcessCost::memory(std::int32_t pid) {
    const std::string folder = processFolder(pid);
    bool found = false;
    MemoryUse use;
    use.resident = statusSum(folder + "/smaps_rollup", {"Rss"}, found);
    use.privateAnonymous = statusSum(folder + "/smaps_rollup", {"Pss_Anon"}, found);
    std::error_code error;
    const fs::path executable = fs::read_symlink(folder + "/exe", error);
    if (!found || error)
        return std::nullopt;
    // smaps: a header line for each mapping, ending in the file it maps, then its fields, one a
    // line ("Rss:   12 kB"), each a name that ends in a colon. The pages of the file's data that
    // the program wrote are its own copies, counted as anonymous.
    std::ifstream in(folder + "/smaps");
    const std::string suffix = " " + executable.string();
    bool ownFile = false;
    std::uint64_t fileKiB = 0;
    std::uint64_t writtenKiB = 0;
    std::string line;
    while (std::getline(in, line)) {
        const std::string first = line.substr(0, line.find(' '));
        if (!first.ends_with(':'))
            ownFile = line.ends_with(suffix);
        else if (ownFile && first == "Rss:")
            fileKiB += std::stoull(line.substr(first.size()));
        else if (ownFile && first == "Anonymous:")
            writtenKiB += std::stoull(line.substr(first.size()));
    }
    use.ownText = fileKiB - std::min(writtenKiB, fileKiB);
    return use;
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

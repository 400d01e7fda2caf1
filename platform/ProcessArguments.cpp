#include "platform/ProcessArguments.hpp"

#include <fstream>
#include <iterator>

namespace velantrix {

std::vector<std::string> currentProcessArguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start < bytes.size()) {
        const auto end = bytes.find('\0', start);
        if (end == std::string::npos) {
            words.push_back(bytes.substr(start));
            break;
        }
        words.push_back(bytes.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

}  // namespace velantrix

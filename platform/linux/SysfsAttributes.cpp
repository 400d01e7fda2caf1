/*
 * Reads small sysfs or /proc attribute files, parses strict integers from their text and lists
 * folder names in order. readAttribute maps a vanished path to the default missing status, any
 * other failure to unreadable with strerror text, and otherwise keeps the trimmed first line. The
 * functions share no state.
 */
#include "platform/linux/SysfsAttributes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace velantrix {

AttributeText readAttribute(const std::string& path) {
    // O_NONBLOCK keeps a FIFO from holding up the open or the read while waiting for a writer.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        return {AttributeText::Status::unreadable, {}, std::strerror(errno)};
    }
    char buffer[4096];
    ssize_t n;
    do {
        // Only one read is made, so a file longer than the buffer is cut at 4096 bytes.
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    // Saved before close, which may overwrite errno.
    const int readError = errno;
    ::close(fd);
    if (n < 0)
        return {AttributeText::Status::unreadable, {}, std::strerror(readError)};
    std::string_view text(buffer, static_cast<std::size_t>(n));
    // With no newline, find gives npos and the whole text is kept.
    text = text.substr(0, text.find('\n'));
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && isSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back()))
        text.remove_suffix(1);
    return {AttributeText::Status::ok, std::string(text), {}};
}

std::optional<std::int64_t> parseAttributeInteger(std::string_view text) {
    // from_chars takes a "-" but no "+"; after a "+" no second sign may follow.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    if (text.empty() || text.front() == '+')
        return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Trailing text such as "12 " fails the end check, and a value beyond int64 gives
    // result_out_of_range.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<std::string> sortedFolderEntries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
        return names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    // Sorting makes the order independent of readdir's order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace velantrix

#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velantrix {

// One small attribute file of sysfs or /proc (a number, a word, a line).
struct AttributeText {
    enum class Status { ok, missing, unreadable };
    Status status = Status::missing;
    std::string text;   // ok: the first line without surrounding white space
    std::string error;  // unreadable: why, for people
};

// Reads at most one page; a file that is gone (ENOENT, ENOTDIR) is missing, any other failure
// (a device unplugged mid-read answers EIO or ENODEV) is unreadable. Never blocks on a FIFO.
AttributeText readAttribute(const std::string& path);

// Strict decimal integer with an optional sign; absent for anything else or out of range.
std::optional<std::int64_t> parseAttributeInteger(std::string_view text);

// The names in a folder (no "." or ".."), sorted; empty when it cannot be listed.
std::vector<std::string> sortedFolderEntries(const std::string& folder);

}  // namespace velantrix

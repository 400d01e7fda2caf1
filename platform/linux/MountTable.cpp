/*
 * Reads a mountinfo text into a list of entries and answers which entry holds a given path. parse
 * splits the text into lines and each line into space-separated fields. It keeps a line only when
 * it has at least ten fields, a "-" at or after the seventh field with a type after it, and an
 * absolute mount point. holding then scans every entry for the deepest mount point that covers the
 * path.
 */
#include "platform/linux/MountTable.hpp"

#include <algorithm>

#include "platform/FileSystem.hpp"

namespace velantrix {
namespace {

// The kernel writes a space, tab, newline and backslash in a path as a backslash and three octal
// digits.
std::string unescaped(std::string_view field) {
    const auto octal = [&](std::size_t at) {
        return at < field.size() && field[at] >= '0' && field[at] <= '7';
    };
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && octal(i + 1) && octal(i + 2) && octal(i + 3)) {
            // A backslash followed by three octal digits is decoded, e.g. "\040" gives
            // (0<<6)|(4<<3)|0 = 32, a space; the three digits are skipped by i += 3 plus the
            // loop's ++i, and any other backslash is copied as it stands.
            out += static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) |
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    while (true) {
        const auto at = text.find(separator);
        // Separators next to each other give empty parts, and text ending in a separator gives a
        // last empty part, e.g. "a\n" yields "a" and ""; such short lines are then dropped by the
        // ten-field test.
        parts.push_back(text.substr(0, at));
        if (at == std::string_view::npos)
            return parts;
        text.remove_prefix(at + 1);
    }
}

// Whether the folder point is path or lies above it.
bool covers(std::string_view point, std::string_view path) {
    // "/" needs its own case: the prefix test would ask that path[1] be '/', which fails for
    // "/usr".
    if (point == "/")
        return !path.empty() && path.front() == '/';
    // The boundary check keeps /mnt/a from covering /mnt/ab.
    return path.starts_with(point) && (path.size() == point.size() || path[point.size()] == '/');
}

}  // namespace

bool MountEntry::has(std::string_view option) const {
    return std::find(options.begin(), options.end(), option) != options.end();
}

std::optional<MountTable> MountTable::read(const std::string& path) {
    const auto text = readRegularFile(path, kMaxBytes);
    if (!text)
        return std::nullopt;
    return parse(*text);
}

// A line: mount id, parent id, major:minor, root, mount point, mount options, optional fields,
// "-", file system type, source, super options.
MountTable MountTable::parse(std::string_view text) {
    MountTable table;
    for (const std::string_view line : split(text, '\n')) {
        const std::vector<std::string_view> fields = split(line, ' ');
        if (fields.size() < 10)
            continue;
        // Fields 0 to 5 have fixed places, but any number of optional fields may follow, so the
        // "-" is searched for rather than indexed.
        const auto separator = std::find(fields.begin() + 6, fields.end(), "-");
        if (separator == fields.end() || separator + 1 == fields.end())
            continue;
        MountEntry entry;
        entry.mountPoint = unescaped(fields[4]);
        if (entry.mountPoint.empty() || entry.mountPoint.front() != '/')
            continue;
        for (const std::string_view option : split(fields[5], ','))
            entry.options.emplace_back(option);
        entry.root = unescaped(fields[3]);
        entry.fileSystemType = std::string(*(separator + 1));
        table.entries_.push_back(std::move(entry));
    }
    return table;
}

const MountEntry* MountTable::holding(std::string_view path) const {
    const MountEntry* found = nullptr;
    for (const MountEntry& entry : entries_)
        if (covers(entry.mountPoint, path) &&
            (found == nullptr || entry.mountPoint.size() >= found->mountPoint.size()))
            found = &entry;
    return found;
}

}  // namespace velantrix

#pragma once

// A small fake sysfs or /proc tree built from an input, for the harnesses of the sensor readers:
// the input is NUL-separated pairs of a relative path and the file's bytes. Path components are
// cleaned into plain names; a file that cannot be made (its folder is a file already) is left
// out. The harnesses judge the readers against what ended up on disk, read back here with the
// standard library alone. Header only: each harness is one program.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tests/fuzz/FuzzSupport.hpp"

namespace velantrix::fuzz {

namespace sensorfs = std::filesystem;

// A name of at most 40 bytes without "/" or NUL, never "." or "..".
inline std::string cleanName(std::string_view part) {
    std::string name(part.substr(0, 40));
    std::replace(name.begin(), name.end(), '/', '_');
    if (name.empty() || name == "." || name == "..")
        name = "_" + name;
    return name;
}

inline std::string cleanPath(std::string_view path) {
    std::string out;
    std::size_t depth = 0;
    while (!path.empty() && depth < 6) {
        const auto slash = path.find('/');
        const std::string_view part = path.substr(0, slash);
        path.remove_prefix(slash == std::string_view::npos ? path.size() : slash + 1);
        if (part.empty())
            continue;
        out += (out.empty() ? "" : "/") + cleanName(part);
        ++depth;
    }
    return out.empty() ? "_" : out;
}

// Replaces the tree at root with the input's files.
inline void buildTree(const std::string& root, std::string_view input) {
    removeAll(root);
    sensorfs::create_directories(root);
    std::size_t files = 0;
    while (!input.empty() && files < 48) {
        const auto parts = split(input, 3);
        const std::string path = root + "/" + cleanPath(parts[0]);
        std::error_code error;
        sensorfs::create_directories(sensorfs::path(path).parent_path(), error);
        if (!error && !sensorfs::is_directory(path)) {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(parts[1].data(), static_cast<std::streamsize>(parts[1].size()));
        }
        ++files;
        const std::size_t used = parts[0].size() + 1 + parts[1].size() + 1;
        input.remove_prefix(std::min(used, input.size()));
    }
}

// The bytes of a regular file, absent for anything else.
inline std::optional<std::string> fileText(const std::string& path) {
    if (!sensorfs::is_regular_file(path))
        return std::nullopt;
    return readFile(path);
}

// The first line of a file without surrounding blanks, as sysfs attributes are read; absent when
// the file is not there.
inline std::optional<std::string> firstLine(const std::string& path) {
    auto text = fileText(path);
    if (!text)
        return std::nullopt;
    std::string line = text->substr(0, std::min(text->find('\n'), std::size_t{4096}));
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!line.empty() && blank(line.back()))
        line.pop_back();
    const auto first = std::find_if_not(line.begin(), line.end(), blank);
    return std::string(first, line.end());
}

// Every name in a folder, sorted; empty when there is no folder.
inline std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (sensorfs::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error))
        names.push_back(it->path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A decimal integer with at most one sign, as the kernel writes them.
inline std::optional<std::int64_t> strictInteger(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    const __int128 limit = static_cast<__int128>(INT64_MAX) + (negative ? 1 : 0);
    __int128 value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit)
            return std::nullopt;
    }
    return static_cast<std::int64_t>(negative ? -value : value);
}

}  // namespace velantrix::fuzz

#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What every harness shares: failing a run with the property that broke, a scratch folder for
// the harnesses that edit files, and the splitting of one input into several.
namespace velantrix::fuzz {

// Prints the broken property and aborts, which libFuzzer records as a crash with its input.
[[noreturn]] void fail(std::string_view property, std::string_view detail = {});

inline void check(bool holds, std::string_view property, std::string_view detail = {}) {
    if (!holds)
        fail(property, detail);
}

// The input as text.
inline std::string_view text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// At most `count` parts of the input, split at NUL bytes; the last part keeps the rest, and
// missing parts are empty.
std::vector<std::string_view> split(std::string_view input, std::size_t count);

// A folder of this process's own under $TMPDIR (else /dev/shm, else /tmp), removed when the
// process ends normally.
const std::string& scratchFolder();

// Writes the bytes as the whole file, creating its folder; fails the run when it cannot.
void writeFile(const std::string& path, std::string_view bytes);
// The whole file, or absent when there is none.
std::optional<std::string> readFile(const std::string& path);
// Removes the file or folder and everything below it.
void removeAll(const std::string& path);

}  // namespace velantrix::fuzz

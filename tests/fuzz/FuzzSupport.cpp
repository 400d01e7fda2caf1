/*
 * Implements the shared harness helpers. `fail` reports a broken property and aborts. `split` cuts
 * one input at NUL bytes. `scratchFolder` makes one private folder on first use and removes it at
 * normal exit. The remaining helpers write, read and delete files, and `writeFile` fails the run
 * if its write does not succeed.
 */
#include "tests/fuzz/FuzzSupport.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace velantrix::fuzz {

namespace fs = std::filesystem;

void fail(std::string_view property, std::string_view detail) {
    // `%.*s` prints a `string_view` that need not end in NUL. The precision argument must be an
    // int, hence the cast.
    std::fprintf(stderr, "\nPROPERTY BROKEN: %.*s\n", static_cast<int>(property.size()),
                 property.data());
    if (!detail.empty())
        std::fprintf(stderr, "%.*s\n", static_cast<int>(detail.size()), detail.data());
    // `abort` does no stdio cleanup, so the message is flushed first.
    std::fflush(stderr);
    std::abort();
}

std::vector<std::string_view> split(std::string_view input, std::size_t count) {
    std::vector<std::string_view> parts;
    // Stops after count-1 cuts, so the last part keeps any further NULs: "a\0b\0c" with count 2
    // gives "a" and "b\0c".
    while (parts.size() + 1 < count) {
        const auto nul = input.find('\0');
        if (nul == std::string_view::npos)
            break;
        parts.push_back(input.substr(0, nul));
        input.remove_prefix(nul + 1);
    }
    parts.push_back(input);
    // Pads with empty views, e.g. "a" with count 3 gives "a", "", "". With count 0 it drops every
    // part.
    parts.resize(count);
    return parts;
}

namespace {

struct Scratch {
    std::string path;
    Scratch() {
        const char* base = std::getenv("TMPDIR");
        std::string root = base != nullptr && *base != '\0' ? base
                           : fs::is_directory("/dev/shm")   ? "/dev/shm"
                                                            : "/tmp";
        std::string pattern = root + "/velantrix-fuzz.XXXXXX";
        // `mkdtemp` overwrites the X's in place, so `pattern` then holds the real name.
        if (mkdtemp(pattern.data()) == nullptr)
            fail("a scratch folder can be made", pattern);
        path = pattern;
    }
    ~Scratch() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

}  // namespace

const std::string& scratchFolder() {
    // Built on first call and destroyed at normal exit, which removes the folder. An abort skips
    // this.
    static const Scratch scratch;
    return scratch.path;
}

void writeFile(const std::string& path, std::string_view bytes) {
    std::error_code ignored;
    // A failure here is ignored; the stream check below catches it.
    fs::create_directories(fs::path(path).parent_path(), ignored);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    // Checked after `close`, so a failed flush also fails the run.
    check(static_cast<bool>(out), "the harness can write its file", path);
}

std::optional<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void removeAll(const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
}

}  // namespace velantrix::fuzz

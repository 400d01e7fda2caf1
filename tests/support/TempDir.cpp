/*
 * Owns a unique temporary folder for its lifetime, writes and reads files below it, and lets a
 * test change an environment variable and have it put back afterwards.
 */
#include "tests/support/TempDir.hpp"

#include <cstdlib>
#include <stdexcept>

namespace velantrix::testing {

TempDir::TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "velantrix-test-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in place, so pattern then holds the created folder's
    // name.
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Errors are swallowed so that destruction never throws.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::write(const std::string& relative, const std::string& content) const {
    const auto full = path_ / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    return full.string();
}

std::optional<std::string> TempDir::read(const std::string& relative) const {
    return readFile(path_ / relative);
}

std::optional<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened gives nullopt, not an empty string.
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
    // The old value is saved before any change; an unset variable leaves previous_ empty, so the
    // destructor unsets it again instead of setting it to an empty string.
    if (const char* old = std::getenv(name_.c_str()))
        previous_ = old;
    if (value)
        setenv(name_.c_str(), value->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (previous_)
        setenv(name_.c_str(), previous_->c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace velantrix::testing

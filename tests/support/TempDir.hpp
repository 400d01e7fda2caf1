#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace velantrix::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }
    // Writes a file below the folder, creating parent folders; returns its full path.
    std::string write(const std::string& relative, const std::string& content) const;
    std::optional<std::string> read(const std::string& relative) const;

  private:
    std::filesystem::path path_;
};

// Sets an environment variable for the guard's lifetime and restores the old value after.
class ScopedEnv {
  public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

  private:
    std::string name_;
    std::optional<std::string> previous_;
};

std::optional<std::string> readFile(const std::filesystem::path& path);

}  // namespace velantrix::testing

#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Logger.hpp"

namespace velantrix::testing {

struct LogLine {
    std::string subsystem;
    std::string category;
    LogLevel level;
    std::string message;
};

// Collects log lines; install() makes it the process-wide sink until the guard goes.
class CapturingLogSink final : public LogSink {
  public:
    void write(const std::string& subsystem, const std::string& category, LogLevel level,
               const std::string& message) override {
        std::lock_guard lock(mutex_);
        lines_.push_back({subsystem, category, level, message});
    }
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool contains(const std::string& fragment) const {
        std::lock_guard lock(mutex_);
        for (const auto& l : lines_)
            if (l.message.find(fragment) != std::string::npos)
                return true;
        return false;
    }

    // The messages of one category, in order; with a level, only those of that level.
    std::vector<std::string> messages(const std::string& category,
                                      std::optional<LogLevel> level = std::nullopt) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_)
            if (l.category == category && (!level || l.level == *level))
                out.push_back(l.message);
        return out;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// Installs a capturing sink for the lifetime of the guard.
class ScopedLogCapture {
  public:
    ScopedLogCapture() : sink_(std::make_shared<CapturingLogSink>()) {
        previous_ = Logger::setSink(sink_);
    }
    ~ScopedLogCapture() { Logger::setSink(previous_); }
    ScopedLogCapture(const ScopedLogCapture&) = delete;
    ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
    CapturingLogSink& sink() { return *sink_; }

  private:
    std::shared_ptr<CapturingLogSink> sink_;
    std::shared_ptr<LogSink> previous_;
};

}  // namespace velantrix::testing

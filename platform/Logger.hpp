#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace velantrix {

enum class LogLevel { debug, info, notice, error };

// Where log lines go. Production writes to syslog (the journal); tests capture.
class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void write(const std::string& subsystem, const std::string& category, LogLevel level,
                       const std::string& message) = 0;
    virtual void flush() {}
};

// Syslog lines ("<priority>date identifier: [subsystem:category] message") sent to the system
// log's socket without waiting: while the journal does not take them in (busy, or flooded by
// others writing to the same socket), a line is dropped rather than holding up the caller, a
// program's main loop among them, and the next line that goes through is preceded by one saying
// how many were dropped. Safe to call from any thread.
class SyslogSink final : public LogSink {
  public:
    explicit SyslogSink(std::string socketPath = "/dev/log");
    ~SyslogSink() override;
    SyslogSink(const SyslogSink&) = delete;
    SyslogSink& operator=(const SyslogSink&) = delete;

    void write(const std::string& subsystem, const std::string& category, LogLevel level,
               const std::string& message) override;

  private:
    // Sends one datagram, connecting (again) where needed; false when it was not taken.
    bool send(const std::string& datagram);

    const std::string socketPath_;
    std::mutex mutex_;
    int fd_ = -1;                // guarded by mutex_
    std::uint64_t dropped_ = 0;  // guarded by mutex_
};

// Syslog, and standard error as well (the same "[subsystem:category] message" lines) when that is a
// terminal, so a person running a program by hand sees its log. The programs' own sink.
class SyslogAndTerminalSink final : public LogSink {
  public:
    SyslogAndTerminalSink();
    void write(const std::string& subsystem, const std::string& category, LogLevel level,
               const std::string& message) override;

  private:
    SyslogSink syslog_;
    bool toTerminal_;
};

// A logger for one subsystem and category, as in "morvane.velantrix.daemon" / "Boot". Every
// message reaches the sink with its control characters escaped (escapeControlCharacters).
class Logger {
  public:
    Logger(std::string subsystem, std::string category);

    void debug(const std::string& message) const { log(LogLevel::debug, message); }
    void info(const std::string& message) const { log(LogLevel::info, message); }
    void notice(const std::string& message) const { log(LogLevel::notice, message); }
    void error(const std::string& message) const { log(LogLevel::error, message); }
    void log(LogLevel level, const std::string& message) const;

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    // Replaces the process-wide sink (nullptr restores syslog). Returns the previous one.
    static std::shared_ptr<LogSink> setSink(std::shared_ptr<LogSink> sink);
    static std::shared_ptr<LogSink> sink();
    // Flushes the sink; called before a program leaves with _exit.
    static void flush();

  private:
    std::string subsystem_;
    std::string category_;
};

}  // namespace velantrix

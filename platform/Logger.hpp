#pragma once

#include <memory>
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

class SyslogSink final : public LogSink {
  public:
    void write(const std::string& subsystem, const std::string& category, LogLevel level,
               const std::string& message) override;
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

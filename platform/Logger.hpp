#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace velantrix {

enum class LogLevel { debug, info, notice, warning, error };

// Where log lines go. Production writes to syslog (the journal); tests capture.
class LogSink {
  public:
    virtual ~LogSink() = default;
    virtual void write(const std::string& subsystem, const std::string& category, LogLevel level,
                       const std::string& message) = 0;
    virtual void flush() {}
};

// Syslog lines ("<priority>date identifier: [subsystem:category] message") sent to the system
// log's socket without waiting. While the journal does not take them in (busy, or flooded by
// others writing to the same socket) the lines wait in order in a queue of this process (at most
// mostBytesWaiting), and a thread of the sink's own sends them as soon as the socket takes lines
// again: a burst is late in the journal, not lost, and the caller, a program's main loop among
// them, never waits. Only a line that finds the queue full, no system log at all, or no thread to
// send it later (the user's task limit is reached; the next line that has to wait tries again),
// is dropped; the next line that goes out is preceded by a warning saying how many were. Lines
// below the sink's lowest level (debug lines, unless asked for) are not sent at all, so the
// journal holds what happened, not every step of it. Safe to call from any thread.
class SyslogSink final : public LogSink {
  public:
    static constexpr std::size_t mostBytesWaiting = 1024 * 1024;
    // How long flush() gives the queue to go out. The destructor gives it none, so that a
    // short-lived program (a hook's velantrix acquire) never waits for a journal that takes
    // nothing in; a program that wants its last lines out calls Logger::flush() as it leaves.
    static constexpr double flushSeconds = 2.0;

    // The system log's socket: $VELANTRIX_LOG_SOCKET when set and not empty, else /dev/log.
    static std::string defaultSocketPath();
    // The lowest level sent: $VELANTRIX_LOG_LEVEL when it names one ("debug", "info", "notice",
    // "warning", "error"), else info.
    static LogLevel defaultLowestLevel();

    explicit SyslogSink(std::string socketPath = defaultSocketPath(),
                        LogLevel lowestLevel = defaultLowestLevel());
    ~SyslogSink() override;
    SyslogSink(const SyslogSink&) = delete;
    SyslogSink& operator=(const SyslogSink&) = delete;

    void write(const std::string& subsystem, const std::string& category, LogLevel level,
               const std::string& message) override;
    // Waits until the lines in the queue went out, at most flushSeconds.
    void flush() override;

  private:
    enum class Sent { taken, busy, gone };
    // Sends one datagram, connecting (again) where needed. mutex_ held.
    Sent send(const std::string& datagram);
    // Sends the datagram or queues it behind those waiting; false when it was dropped. mutex_
    // held.
    bool emit(std::string datagram);
    // The queue's thread: sends what waits whenever the socket takes lines.
    void sendWaiting();

    const std::string socketPath_;
    const LogLevel lowestLevel_;
    std::mutex mutex_;
    std::condition_variable changed_;  // the queue or stopping_ changed
    int fd_ = -1;                      // guarded by mutex_
    std::uint64_t dropped_ = 0;        // guarded by mutex_
    std::deque<std::string> waiting_;  // guarded by mutex_
    std::size_t waitingBytes_ = 0;     // guarded by mutex_
    bool stopping_ = false;            // guarded by mutex_
    // A pipe that wakes the thread when the sink goes: one for the sink's life, made (under
    // mutex_) with the first line that waits.
    int wake_[2] = {-1, -1};
    std::thread sender_;  // started with the first line that waits
};

// Syslog, and standard error as well (the same "[subsystem:category] message" lines) when that is a
// terminal, so a person running a program by hand sees its log. The programs' own sink.
class SyslogAndTerminalSink final : public LogSink {
  public:
    SyslogAndTerminalSink();
    void write(const std::string& subsystem, const std::string& category, LogLevel level,
               const std::string& message) override;
    void flush() override;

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
    void warning(const std::string& message) const { log(LogLevel::warning, message); }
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

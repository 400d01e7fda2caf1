#include "platform/Logger.hpp"

#include "platform/EscapedText.hpp"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>

#include <mutex>

namespace velantrix {
namespace {

std::mutex& sinkMutex() {
    static std::mutex mutex;
    return mutex;
}

std::shared_ptr<LogSink>& currentSink() {
    static std::shared_ptr<LogSink> sink = std::make_shared<SyslogSink>();
    return sink;
}

int syslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return LOG_DEBUG;
        case LogLevel::info:
            return LOG_INFO;
        case LogLevel::notice:
            return LOG_NOTICE;
        case LogLevel::error:
            return LOG_ERR;
    }
    return LOG_NOTICE;
}

}  // namespace

void SyslogSink::write(const std::string& subsystem, const std::string& category, LogLevel level,
                       const std::string& message) {
    syslog(syslogPriority(level), "[%s:%s] %s", subsystem.c_str(), category.c_str(),
           message.c_str());
}

SyslogAndTerminalSink::SyslogAndTerminalSink() : toTerminal_(::isatty(STDERR_FILENO) == 1) {}

void SyslogAndTerminalSink::write(const std::string& subsystem, const std::string& category,
                                  LogLevel level, const std::string& message) {
    syslog_.write(subsystem, category, level, message);
    if (toTerminal_)
        std::fprintf(stderr, "[%s:%s] %s\n", subsystem.c_str(), category.c_str(), message.c_str());
}

Logger::Logger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, const std::string& message) const {
    // Lines carry texts from outside (keys, session ids, a peer's words): a line feed in one must
    // not start a line of its own, nor an escape sequence reach a terminal.
    if (auto s = sink())
        s->write(subsystem_, category_, level, escapeControlCharacters(message));
}

std::shared_ptr<LogSink> Logger::setSink(std::shared_ptr<LogSink> sink) {
    std::lock_guard lock(sinkMutex());
    auto previous = currentSink();
    currentSink() = sink ? std::move(sink) : std::make_shared<SyslogSink>();
    return previous;
}

std::shared_ptr<LogSink> Logger::sink() {
    std::lock_guard lock(sinkMutex());
    return currentSink();
}

void Logger::flush() {
    if (auto s = sink())
        s->flush();
}

}  // namespace velantrix

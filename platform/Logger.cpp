#include "platform/Logger.hpp"

#include "platform/EscapedText.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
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

// What syslog(3) sends: "<facility|priority>Mmm dd hh:mm:ss identifier: text".
std::string syslogDatagram(int priority, const std::string& text) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    char date[32] = "";
    if (::localtime_r(&now, &local) != nullptr)
        std::strftime(date, sizeof date, "%h %e %T", &local);
    return "<" + std::to_string(LOG_USER | priority) + ">" + date + " " +
           program_invocation_short_name + ": " + text;
}

}  // namespace

SyslogSink::SyslogSink(std::string socketPath) : socketPath_(std::move(socketPath)) {}

SyslogSink::~SyslogSink() {
    if (fd_ >= 0)
        ::close(fd_);
}

void SyslogSink::write(const std::string& subsystem, const std::string& category, LogLevel level,
                       const std::string& message) {
    const std::string line =
        syslogDatagram(syslogPriority(level), "[" + subsystem + ":" + category + "] " + message);
    std::lock_guard lock(mutex_);
    if (dropped_ > 0) {
        const std::string said =
            syslogDatagram(LOG_ERR, "[" + subsystem + ":Log] " + std::to_string(dropped_) +
                                        " log lines dropped: the system log did not take them in");
        if (!send(said)) {
            ++dropped_;
            return;
        }
        dropped_ = 0;
    }
    if (!send(line))
        ++dropped_;
}

bool SyslogSink::send(const std::string& datagram) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd_ < 0) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (socketPath_.size() >= sizeof address.sun_path)
                return false;
            std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
            fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd_ < 0)
                return false;
            if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd_);
                fd_ = -1;
                return false;
            }
        }
        ssize_t n;
        do
            n = ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n >= 0)
            return true;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
            return false;  // the journal is behind: not waited for
        // The log's socket went away (the journal restarted): connect once more.
        ::close(fd_);
        fd_ = -1;
    }
    return false;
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

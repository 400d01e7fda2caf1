#include "platform/Logger.hpp"

#include "platform/EscapedText.hpp"
#include "platform/Paths.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <system_error>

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

const char* logLevelName(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return "debug";
        case LogLevel::info:
            return "info";
        case LogLevel::notice:
            return "notice";
        case LogLevel::warning:
            return "warning";
        case LogLevel::error:
            return "error";
    }
    return "notice";
}

int syslogPriority(LogLevel level) {
    switch (level) {
        case LogLevel::debug:
            return LOG_DEBUG;
        case LogLevel::info:
            return LOG_INFO;
        case LogLevel::notice:
            return LOG_NOTICE;
        case LogLevel::warning:
            return LOG_WARNING;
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

std::string SyslogSink::defaultSocketPath() {
    const auto path = environmentVariable("VELANTRIX_LOG_SOCKET");
    return path && !path->empty() ? *path : "/dev/log";
}

LogLevel SyslogSink::defaultLowestLevel() {
    const auto name = environmentVariable("VELANTRIX_LOG_LEVEL");
    for (const LogLevel level :
         {LogLevel::debug, LogLevel::info, LogLevel::notice, LogLevel::warning, LogLevel::error})
        if (name && *name == logLevelName(level))
            return level;
    return LogLevel::info;
}

SyslogSink::SyslogSink(std::string socketPath, LogLevel lowestLevel)
    : socketPath_(std::move(socketPath)), lowestLevel_(lowestLevel) {}

SyslogSink::~SyslogSink() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (wake_[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const auto written = ::write(wake_[1], &byte, 1);
    }
    if (sender_.joinable())
        sender_.join();
    for (const int fd : {fd_, wake_[0], wake_[1]})
        if (fd >= 0)
            ::close(fd);
}

void SyslogSink::write(const std::string& subsystem, const std::string& category, LogLevel level,
                       const std::string& message) {
    if (level < lowestLevel_)
        return;
    std::string line =
        syslogDatagram(syslogPriority(level), "[" + subsystem + ":" + category + "] " + message);
    std::lock_guard lock(mutex_);
    if (dropped_ > 0) {
        std::string note = syslogDatagram(
            LOG_WARNING, "[" + subsystem + ":Log] " + std::to_string(dropped_) +
                             " log lines dropped: the system log did not take them in");
        // The note goes only together with the line, never alone into the last room of the queue.
        const bool fits =
            waiting_.empty() || waitingBytes_ + note.size() + line.size() <= mostBytesWaiting;
        if (!fits || !emit(std::move(note))) {
            ++dropped_;
            return;
        }
        dropped_ = 0;
    }
    if (!emit(std::move(line)))
        ++dropped_;
}

bool SyslogSink::emit(std::string datagram) {
    if (waiting_.empty()) {
        const Sent sent = send(datagram);
        if (sent != Sent::busy)
            return sent == Sent::taken;
    }
    if (waitingBytes_ + datagram.size() > mostBytesWaiting)
        return false;
    if (!sender_.joinable()) {
        // What wakes the thread when the sink goes: one pipe for the sink's life, kept for the
        // next try when no thread could be started (both ends stay -1 when no pipe can be had:
        // the thread's next look at the socket, within 100 ms, does it then).
        if (wake_[0] < 0) {
            [[maybe_unused]] const int piped = ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK);
        }
        try {
            sender_ = std::thread([this] { sendWaiting(); });
        } catch (const std::system_error&) {
            return false;  // no thread to send it later: dropped and counted, not queued
        }
    }
    waitingBytes_ += datagram.size();
    waiting_.push_back(std::move(datagram));
    changed_.notify_all();
    return true;
}

void SyslogSink::sendWaiting() {
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || !waiting_.empty(); });
        if (waiting_.empty())
            return;
        const Sent sent = send(waiting_.front());
        if (sent != Sent::busy) {
            if (sent == Sent::gone)
                ++dropped_;
            waitingBytes_ -= waiting_.front().size();
            waiting_.pop_front();
            if (waiting_.empty())
                changed_.notify_all();
            continue;
        }
        // A sink that goes gives the lines still waiting no more time: they go with it.
        if (stopping_)
            return;
        // Until the socket takes a line again or the sink goes; a line written meanwhile only
        // joins the queue, so the descriptor stays as it is.
        pollfd watched[] = {{fd_, POLLOUT, 0}, {wake_[0], POLLIN, 0}};
        lock.unlock();
        ::poll(watched, 2, 100);
        lock.lock();
    }
}

void SyslogSink::flush() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::duration<double>(flushSeconds),
                      [this] { return waiting_.empty(); });
}

SyslogSink::Sent SyslogSink::send(const std::string& datagram) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (fd_ < 0) {
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            if (socketPath_.size() >= sizeof address.sun_path)
                return Sent::gone;
            std::memcpy(address.sun_path, socketPath_.c_str(), socketPath_.size() + 1);
            fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd_ < 0)
                return Sent::gone;
            if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
                ::close(fd_);
                fd_ = -1;
                return Sent::gone;
            }
        }
        ssize_t n;
        do
            n = ::send(fd_, datagram.data(), datagram.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        if (n >= 0)
            return Sent::taken;
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ENOBUFS)
            return Sent::busy;  // the journal is behind: the line waits in the queue
        // The log's socket went away (the journal restarted): connect once more.
        ::close(fd_);
        fd_ = -1;
    }
    return Sent::gone;
}

SyslogAndTerminalSink::SyslogAndTerminalSink() : toTerminal_(::isatty(STDERR_FILENO) == 1) {}

void SyslogAndTerminalSink::flush() {
    syslog_.flush();
}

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

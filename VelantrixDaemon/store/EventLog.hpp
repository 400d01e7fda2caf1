#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "VelantrixDaemon/monitors/ProblemLog.hpp"
#include "platform/AppendOnlyFile.hpp"
#include "platform/Clock.hpp"
#include "platform/Logger.hpp"
#include "shared/model/DaemonEvent.hpp"

namespace velantrix {

// The daemon's history: events.log in the support folder, one compact JSON line per event
// ({"t": UTC time to the second, "event": raw value}). Opened at the first append and kept open
// (a regular file of the folder's own: a link or a pipe there is refused, never followed or
// waited on); once it would grow beyond maxBytes it moves to events.log.1 (one older generation)
// and a fresh file starts. While that move fails, lines that would carry the file past the bound
// are dropped. Remembers the last event and its time for the status. Never throws; failures are
// logged once while they last, and the next append tries again. Main loop only.
class EventLog {
  public:
    static constexpr std::uint64_t defaultMaxBytes = 10 * 1024 * 1024;

    // The log of that name in the folder.
    EventLog(PrivateFolder folder, std::string name, const Clock& clock,
             std::uint64_t maxBytes = defaultMaxBytes);

    void append(DaemonEvent event);

    const std::optional<DaemonEvent>& last() const { return last_; }
    const std::optional<double>& lastAt() const { return lastAt_; }
    std::string path() const { return folder_.pathOf(name_); }
    // The rotated generation: the log's name with its extension replaced by "log.1".
    std::string rotatedPath() const { return folder_.pathOf(rotatedName_); }
    // The size of events.log as far as the log knows.
    std::uint64_t bytesWritten() const { return bytesWritten_; }

    // One line as written: {"event":...,"t":...} and a line feed.
    static std::string line(DaemonEvent event, double at);
    // "2025-06-01T14:03:59Z" for a time in seconds since 2001-01-01 00:00:00 UTC.
    static std::string formatTimestamp(double at);

  private:
    AppendOnlyFile* openHandle();
    void closeHandle() { handle_.reset(); }
    void rotateIfNeeded();
    // Moves events.log to events.log.1; false (logged) when that failed.
    bool rotate();

    PrivateFolder folder_;
    std::string name_;
    std::string rotatedName_;
    const Clock& clock_;
    std::uint64_t maxBytes_;
    std::optional<DaemonEvent> last_;
    std::optional<double> lastAt_;
    Logger log_{"morvane.velantrix", "EventLog"};
    // A failure that repeats on every append (a full or read-only folder) is logged once, until
    // an append succeeds.
    ProblemLog problems_{log_};
    std::unique_ptr<AppendOnlyFile> handle_;
    std::uint64_t bytesWritten_ = 0;
};

}  // namespace velantrix

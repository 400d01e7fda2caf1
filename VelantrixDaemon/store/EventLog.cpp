#include "VelantrixDaemon/store/EventLog.hpp"

#include <cmath>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "shared/model/Json.hpp"

namespace velantrix {

namespace {

std::string rotatedNameOf(const std::string& name) {
    std::filesystem::path rotated(name);
    rotated.replace_extension("log.1");
    return rotated.string();
}

// What went wrong in the system's words, without the wording of the layer that threw.
std::string describe(const std::exception& error) {
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return system->code().message();
    return error.what();
}

}  // namespace

EventLog::EventLog(PrivateFolder folder, std::string name, const Clock& clock,
                   std::uint64_t maxBytes)
    : folder_(std::move(folder)),
      name_(std::move(name)),
      rotatedName_(rotatedNameOf(name_)),
      clock_(clock),
      maxBytes_(maxBytes) {}

std::string EventLog::formatTimestamp(double at) {
    const auto seconds = static_cast<std::time_t>(std::floor(at + kReferenceDateOffset));
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

std::string EventLog::line(DaemonEvent event, double at) {
    json::Json object = json::Json::object();
    object["t"] = formatTimestamp(at);
    object["event"] = std::string(rawValue(event));
    return json::dump(object) + "\n";
}

void EventLog::append(DaemonEvent event) {
    const double now = clock_.now();
    last_ = event;
    lastAt_ = now;
    const std::string text = line(event, now);

    AppendOnlyFile* handle = openHandle();
    // A line that would carry the file past its bound starts the next generation instead, so
    // neither file grows beyond the bound by a line; while the older generation cannot be
    // replaced, such a line is dropped.
    bool rotationFailed = false;
    if (handle != nullptr && bytesWritten_ > 0 && bytesWritten_ + text.size() > maxBytes_) {
        rotationFailed = !rotate();
        handle = rotationFailed ? nullptr : openHandle();
    }
    if (handle != nullptr) {
        try {
            handle->append(text);
            bytesWritten_ += text.size();
            problems_.note("");
        } catch (const std::exception& error) {
            problems_.note("Failed to append to event log: " + describe(error));
            closeHandle();
        }
    }
    // A rotation that just failed is tried again at the next append, not twice in this one.
    if (!rotationFailed)
        rotateIfNeeded();
}

AppendOnlyFile* EventLog::openHandle() {
    if (handle_)
        return handle_.get();
    try {
        handle_ = std::make_unique<AppendOnlyFile>(folder_, name_);
        bytesWritten_ = handle_->sizeAtOpen();
    } catch (const std::exception& error) {
        problems_.note("Failed to open event log at " + path() + ": " + describe(error));
        handle_.reset();
    }
    return handle_.get();
}

void EventLog::rotateIfNeeded() {
    if (bytesWritten_ > maxBytes_)
        rotate();
}

bool EventLog::rotate() {
    closeHandle();
    (void)folder_.remove(rotatedName_);
    try {
        folder_.rename(name_, rotatedName_);
    } catch (const std::exception& error) {
        problems_.note("Failed to rotate event log: " + describe(error));
        return false;
    }
    bytesWritten_ = 0;
    return true;
}

}  // namespace velantrix

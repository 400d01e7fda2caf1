/*
 * Reads per-session status files from a sessions folder under the home directory.
 * isSessionFileName filters directory entries, parse turns one file's bytes into a status or
 * rejects the whole file, and newest picks one session's latest status among those whose pid
 * passes the caller's test. File names are judged by Unicode number categories through utf8proc,
 * and times are converted from milliseconds into seconds shifted by kReferenceDateOffset.
 */
#include "shared/policy/ClaudeSessionStatus.hpp"

#include <utf8proc.h>

#include <limits>

#include "platform/Clock.hpp"
#include "platform/Paths.hpp"
#include "shared/model/Json.hpp"

namespace velantrix {
namespace {

constexpr std::string_view kSuffix = ".json";

// Returns true for empty text; isSessionFileName never passes an empty stem because it demands
// more than the suffix.
bool isNumericText(std::string_view utf8) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
    std::size_t i = 0;
    while (i < utf8.size()) {
        utf8proc_int32_t cp = -1;
        const auto n =
            utf8proc_iterate(bytes + i, static_cast<utf8proc_ssize_t>(utf8.size() - i), &cp);
        // Any invalid UTF-8 sequence rejects the whole text.
        if (n <= 0)
            return false;
        const auto category = utf8proc_category(cp);
        // Accepts decimal digits, letter numbers and other numbers, so non-ASCII digits and
        // numeric symbols pass as well as 0 to 9.
        if (category != UTF8PROC_CATEGORY_ND && category != UTF8PROC_CATEGORY_NL &&
            category != UTF8PROC_CATEGORY_NO)
            return false;
        i += static_cast<std::size_t>(n);
    }
    return true;
}

// A time key holds milliseconds since 1970 as any JSON number (never a Boolean).
std::optional<double> millisecondsAt(const json::Json& object, std::string_view key) {
    const auto* value = json::find(object, key);
    if (value == nullptr || !value->is_number())
        return std::nullopt;
    // Milliseconds become seconds, then the offset is subtracted; e.g. 1500 gives 1.5 minus
    // kReferenceDateOffset.
    return value->get<double>() / 1000.0 - kReferenceDateOffset;
}

}  // namespace

std::string_view rawValue(ClaudeSessionStatus::Activity activity) {
    switch (activity) {
        case ClaudeSessionStatus::Activity::busy:
            return "busy";
        case ClaudeSessionStatus::Activity::idle:
            return "idle";
        case ClaudeSessionStatus::Activity::waiting:
            return "waiting";
    }
    return "busy";
}

std::optional<ClaudeSessionStatus::Activity> activityFromRawValue(std::string_view rawValue) {
    using Activity = ClaudeSessionStatus::Activity;
    for (const auto activity : {Activity::busy, Activity::idle, Activity::waiting})
        if (velantrix::rawValue(activity) == rawValue)
            return activity;
    return std::nullopt;
}

std::string ClaudeSessionStatus::sessionsDirectory() {
    return homeDirectory() + "/.claude/sessions";
}

bool ClaudeSessionStatus::isSessionFileName(std::string_view name) {
    // ".json" alone, or any name without that exact suffix, is not a session file.
    if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix))
        return false;
    return isNumericText(name.substr(0, name.size() - kSuffix.size()));
}

std::optional<ClaudeSessionStatus> ClaudeSessionStatus::parse(std::string_view bytes) {
    const auto document = json::tryParse(bytes);
    if (!document || !document->is_object())
        return std::nullopt;
    ClaudeSessionStatus status;

    const auto* pid = json::find(*document, "pid");
    if (pid == nullptr || !pid->is_number())
        return std::nullopt;
    try {
        // A pid that toInt32 refuses rejects the file instead of letting the exception escape.
        status.pid = json::toInt32(*pid, "pid");
    } catch (const json::DecodingError&) {
        return std::nullopt;
    }
    // Zero and negative pids are rejected.
    if (status.pid < 1)
        return std::nullopt;

    const auto* session = json::find(*document, "sessionId");
    // A missing, non-text or empty session id rejects the file.
    if (session == nullptr || !session->is_string() ||
        session->get_ref<const std::string&>().empty())
        return std::nullopt;
    status.sessionID = session->get<std::string>();

    const auto* activity = json::find(*document, "status");
    if (activity == nullptr || !activity->is_string())
        return std::nullopt;
    const auto parsedActivity = activityFromRawValue(activity->get_ref<const std::string&>());
    // Unknown status text rejects the whole file, not just the activity.
    if (!parsedActivity)
        return std::nullopt;
    status.activity = *parsedActivity;

    // waitingFor is optional: a wrong type or empty text just leaves it unset.
    if (const auto* waiting = json::find(*document, "waitingFor");
        waiting != nullptr && waiting->is_string() &&
        !waiting->get_ref<const std::string&>().empty())
        status.waitingFor = waiting->get<std::string>();

    // statusUpdatedAt wins; updatedAt is only a fallback, and with neither the status has no time.
    status.statusUpdatedAt = millisecondsAt(*document, "statusUpdatedAt");
    if (!status.statusUpdatedAt)
        status.statusUpdatedAt = millisecondsAt(*document, "updatedAt");
    return status;
}

std::optional<ClaudeSessionStatus> ClaudeSessionStatus::newest(
    std::string_view sessionID, const std::vector<ClaudeSessionStatus>& statuses,
    const std::function<bool(std::int32_t)>& where) {
    const ClaudeSessionStatus* best = nullptr;
    // A status without a time ranks as the oldest.
    constexpr double distantPast = -std::numeric_limits<double>::infinity();
    for (const auto& status : statuses) {
        if (status.sessionID != sessionID || !where(status.pid))
            continue;
        // The strict comparison keeps the first of equal times, including among several statuses
        // with no time.
        if (best == nullptr || status.statusUpdatedAt.value_or(distantPast) >
                                   best->statusUpdatedAt.value_or(distantPast))
            best = &status;
    }
    if (best == nullptr)
        return std::nullopt;
    // Returns a copy, since best points into the caller's vector.
    return *best;
}

}  // namespace velantrix

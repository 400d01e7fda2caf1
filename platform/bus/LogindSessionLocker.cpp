/*
 * Locks the user's own graphical seat sessions through a chain of asynchronous logind calls, each
 * continuing in the previous call's reply callback on the bus thread. lockOwnSessions asks
 * GetUser, then the user's Display property. A display session that passes isOwnScreen is locked
 * alone; otherwise lockSeatSessions lists the sessions, keeps the user's seated ones, checks each
 * with GetAll in parallel and hands those that qualify to lockSessions, which sends LockSession
 * for each. Shared Tally objects count the replies still due, so only the last one reports.
 * Failures reach done as a reason with nothing locked.
 */
#include "platform/bus/LogindSessionLocker.hpp"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/bus/AsyncCall.hpp"
#include "platform/bus/BusHandles.hpp"

namespace velantrix {
namespace {

using Done = SessionLocker::Done;
using Timeout = std::chrono::milliseconds;

// The interface whose properties GetAll is asked for on each session object.
constexpr const char* kSessionInterface = "org.freedesktop.login1.Session";
// A session's properties looked at before its answer counts as unreadable (logind has about 40).
constexpr int kMostProperties = 256;

// The outcome has an empty locked list and the reason as its failure.
void fail(const Done& done, std::string why) {
    done({{}, std::move(why)});
}

std::string noneQualifies(std::uint32_t uid) {
    return "no session of user " + std::to_string(uid) +
           " is local, graphical (x11, wayland or mir) and active on a seat";
}

// What logind says of one session, as far as locking it goes.
struct SessionFacts {
    // Each field stays empty when the reply lacks that property, so a missing Type, Seat, Remote
    // or Active makes the session fail isOwnScreen.
    std::optional<std::string> type, sessionClass, seat;
    std::optional<bool> remote, active;
};

// Whether the session is one the user sits at: on a seat, on this machine, graphical, in the
// foreground, and a session of the user (not a greeter or a background job).
bool isOwnScreen(const SessionFacts& facts) {
    static constexpr std::string_view graphical[] = {"x11", "wayland", "mir"};
    const std::string kind = facts.sessionClass.value_or("");
    // Remote and Active must be present with those values, since an empty optional equals neither
    // false nor true. A class of "user" or "user-early" passes, "greeter" fails, and an empty seat
    // id fails.
    return facts.type &&
           std::find(std::begin(graphical), std::end(graphical), *facts.type) !=
               std::end(graphical) &&
           (kind == "user" || kind.starts_with("user-")) && facts.seat && !facts.seat->empty() &&
           facts.remote == false && facts.active == true;
}

// Reads one property's variant into facts when it is one of those looked at; skips the others.
int readProperty(sd_bus_message* reply, const char* name, SessionFacts& facts) {
    const char* text = nullptr;
    int flag = 0;
    int r = 0;
    // Once one of two names has matched, its first letter tells them apart.
    if (std::strcmp(name, "Type") == 0 || std::strcmp(name, "Class") == 0) {
        r = sd_bus_message_read(reply, "v", "s", &text);
        if (r >= 0)
            (*name == 'T' ? facts.type : facts.sessionClass) = text;
    } else if (std::strcmp(name, "Seat") == 0) {
        const char* path = nullptr;
        // Seat is a struct of seat id and object path; only the id is kept.
        r = sd_bus_message_read(reply, "v", "(so)", &text, &path);
        if (r >= 0)
            facts.seat = text;
    } else if (std::strcmp(name, "Remote") == 0 || std::strcmp(name, "Active") == 0) {
        // A D-Bus boolean is read into an int.
        r = sd_bus_message_read(reply, "v", "b", &flag);
        if (r >= 0)
            (*name == 'R' ? facts.remote : facts.active) = flag != 0;
    } else {
        // Properties that are not looked at are skipped whole, so the next entry starts at the
        // right place.
        r = sd_bus_message_skip(reply, "v");
    }
    return r;
}

// The facts in an answer to GetAll, or absent when it does not read as logind's would.
std::optional<SessionFacts> readFacts(sd_bus_message* reply) {
    SessionFacts facts;
    // When there is no array to enter, the loop does not run and empty facts come back, which
    // never pass isOwnScreen.
    int r = sd_bus_message_enter_container(reply, 'a', "{sv}");
    for (int looked = 0; r > 0; ++looked) {
        // The check runs before each entry, so after 256 entries have been read the reply counts
        // as unreadable, even if the array ends there.
        if (looked == kMostProperties)
            return std::nullopt;
        r = sd_bus_message_enter_container(reply, 'e', "sv");
        // Zero marks the end of the array; the outer array is left unexited because the reply is
        // not read any further.
        if (r <= 0)
            break;
        const char* name = nullptr;
        r = sd_bus_message_read(reply, "s", &name);
        if (r >= 0)
            r = readProperty(reply, name, facts);
        // Leaving the dict entry puts the reader at the next one.
        if (r >= 0)
            r = sd_bus_message_exit_container(reply);
    }
    if (r < 0)
        return std::nullopt;
    return facts;
}

// Hands done whether the session at that path is the user's own screen (false when logind does
// not say), with the connection that answered (null when none did).
void isOwnScreenSession(sd_bus* bus, const std::string& path, Timeout timeout,
                        std::function<void(bool own, sd_bus* answered)> done) {
    callMethodAsync(
        bus, kLogindService, path.c_str(), "org.freedesktop.DBus.Properties", "GetAll",
        [](sd_bus_message* call) { return sd_bus_message_append(call, "s", kSessionInterface); },
        timeout,
        [done = std::move(done)](const CallOutcome& outcome) {
            // No reply, or one that does not read, counts as not the user's screen; outcome.bus is
            // passed on so the caller can tell whether the connection answered.
            const auto facts = outcome.reply ? readFacts(outcome.reply) : std::nullopt;
            done(facts && isOwnScreen(*facts), outcome.bus);
        });
}

// Locks each session and answers once every LockSession has: the sessions locked, or the first
// refusal when none was.
void lockSessions(sd_bus* bus, const std::vector<std::string>& ids, Timeout timeout, Done done) {
    // Shared by every LockSession callback and freed with the last of them; waiting counts the
    // replies still due.
    struct Tally {
        std::size_t waiting;
        SessionLockOutcome outcome;
        Done done;
    };
    // Callers always pass at least one id; with none, no call would be made and done would never
    // run.
    auto tally = std::make_shared<Tally>(Tally{ids.size(), {}, std::move(done)});
    for (const std::string& id : ids) {
        callMethodAsync(
            bus, kLogindService, kLogindPath, kLogindManager, "LockSession",
            [&id](sd_bus_message* call) { return sd_bus_message_append(call, "s", id.c_str()); },
            timeout,
            [tally, id](const CallOutcome& outcome) {
                if (outcome.reply)
                    tally->outcome.locked.push_back(id);
                else if (tally->outcome.failure.empty())
                    tally->outcome.failure = "session " + id + ": " + outcome.text;
                // Only the last reply reports the outcome.
                if (--tally->waiting > 0)
                    return;
                // The failure is kept only when nothing was locked: with ids "a" refused and "b"
                // locked, the outcome is locked ["b"] with no failure.
                if (!tally->outcome.locked.empty())
                    tally->outcome.failure.clear();
                tally->done(tally->outcome);
            });
    }
}

struct Session {
    std::string id, path;
};

// Of the user's sessions on a seat, those that are the user's own screen, in logind's order.
void lockSeatSessions(sd_bus* bus, std::uint32_t uid, Timeout timeout, Done done) {
    callMethodAsync(
        bus, kLogindService, kLogindPath, kLogindManager, "ListSessions", nullptr, timeout,
        [uid, timeout, done](const CallOutcome& outcome) {
            if (!outcome.reply)
                return fail(done, "logind did not list the sessions: " + outcome.text);
            std::vector<Session> seated;
            // Each record is session id, uid, user name, seat id and object path.
            int r = sd_bus_message_enter_container(outcome.reply, 'a', "(susso)");
            // When the cap is hit, r stays positive and the remaining entries are ignored without
            // error.
            for (int looked = 0; r > 0 && looked < LogindSessionLocker::maxSessionsListed;
                 ++looked) {
                const char *id, *user, *seat, *path;
                std::uint32_t owner = 0;
                r = sd_bus_message_read(outcome.reply, "(susso)", &id, &owner, &user, &seat, &path);
                // A zero result is the end of the array; an empty seat id means the session is on
                // no seat.
                if (r > 0 && owner == uid && *seat != '\0')
                    seated.push_back({id, path});
            }
            if (r < 0)
                return fail(done, "logind's session list did not read");
            if (seated.empty())
                return fail(done, noneQualifies(uid));
            struct Tally {
                std::vector<Session> seated;
                std::vector<bool> own;
                std::size_t waiting;
            };
            // own starts all false and waiting starts at the count; each answer fills its own slot
            // by index, so the ids keep logind's order whatever order the replies come in.
            const std::size_t count = seated.size();
            auto tally =
                std::make_shared<Tally>(Tally{std::move(seated), std::vector<bool>(count), count});
            for (std::size_t i = 0; i < tally->seated.size(); ++i)
                isOwnScreenSession(outcome.bus, tally->seated[i].path, timeout,
                                   [tally, i, uid, timeout, done](bool own, sd_bus* answered) {
                                       // The slot is written before the count drops, so the last
                                       // answer sees every earlier result.
                                       tally->own[i] = own;
                                       if (--tally->waiting > 0)
                                           return;
                                       // Only the connection of the last answer is known to be
                                       // still there.
                                       if (!answered)
                                           return fail(done,
                                                       "logind did not describe the sessions: the "
                                                       "connection ended");
                                       // For example, with seated sessions c1 and c2 where only c2
                                       // qualifies, ids becomes ["c2"].
                                       std::vector<std::string> ids;
                                       for (std::size_t j = 0; j < tally->seated.size(); ++j)
                                           if (tally->own[j])
                                               ids.push_back(tally->seated[j].id);
                                       if (ids.empty())
                                           return fail(done, noneQualifies(uid));
                                       // Locking continues on the connection that gave the last
                                       // answer.
                                       lockSessions(answered, ids, timeout, done);
                                   });
        });
}

}  // namespace

// The chain is GetUser, then Display, then either the display session alone or the seated
// sessions, each step on the connection that answered the step before.
void LogindSessionLocker::lockOwnSessions(Done done) {
    bus_->run([uid = uid_, timeout = callTimeout_, done = std::move(done)](
                  sd_bus* bus, const std::string& noBus) {
        if (!bus)
            return fail(done, noBus);
        // GetUser maps the uid to the user's object path; it fails when logind has no session for
        // that uid.
        callMethodAsync(
            bus, kLogindService, kLogindPath, kLogindManager, "GetUser",
            [uid](sd_bus_message* call) { return sd_bus_message_append(call, "u", uid); }, timeout,
            [uid, timeout, done](const CallOutcome& user) {
                const char* userPath = nullptr;
                if (!user.reply)
                    return fail(done, "logind knows no session of user " + std::to_string(uid) +
                                          " (" + user.text + ")");
                if (sd_bus_message_read(user.reply, "o", &userPath) < 0)
                    return fail(done, "logind's answer to GetUser did not read");
                // The property is read on the connection that delivered GetUser's reply.
                getPropertyAsync(
                    sd_bus_message_get_bus(user.reply), kLogindService, userPath,
                    "org.freedesktop.login1.User", "Display", timeout,
                    [uid, timeout, done](const CallOutcome& display) {
                        if (!display.reply)
                            return fail(done, "logind did not name the user's display session: " +
                                                  display.text);
                        const char *id = nullptr, *path = nullptr;
                        // Display is a variant holding a session id and an object path.
                        if (sd_bus_message_read(display.reply, "v", "(so)", &id, &path) < 0)
                            return fail(done, "logind's display session did not read");
                        sd_bus* connection = sd_bus_message_get_bus(display.reply);
                        // An empty id means logind names no display session, so the seated
                        // sessions are searched directly.
                        if (*id == '\0')
                            return lockSeatSessions(connection, uid, timeout, done);
                        // logind names a remote or text session as the display when the user
                        // has no graphical one: then the seat's own are looked for.
                        isOwnScreenSession(
                            connection, path, timeout,
                            [id = std::string(id), uid, timeout, done](bool own, sd_bus* answered) {
                                // A null connection means no answer came, so the session cannot be
                                // judged.
                                if (!answered)
                                    return fail(done, "logind did not describe session " + id);
                                if (own)
                                    lockSessions(answered, {id}, timeout, done);
                                else
                                    lockSeatSessions(answered, uid, timeout, done);
                            });
                    });
            });
    });
}

}  // namespace velantrix

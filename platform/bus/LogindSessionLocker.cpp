#include "platform/bus/LogindSessionLocker.hpp"

#include <systemd/sd-bus.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/bus/AsyncCall.hpp"
#include "platform/bus/BusHandles.hpp"

namespace velantrix {
namespace {

using Done = SessionLocker::Done;
using Timeout = std::chrono::milliseconds;

void fail(const Done& done, std::string why) {
    done({{}, std::move(why)});
}

// Locks each session and answers once every LockSession has: the sessions locked, or the first
// refusal when none was.
void lockSessions(sd_bus* bus, const std::vector<std::string>& ids, Timeout timeout, Done done) {
    struct Tally {
        std::size_t waiting;
        SessionLockOutcome outcome;
        Done done;
    };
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
                if (--tally->waiting > 0)
                    return;
                if (!tally->outcome.locked.empty())
                    tally->outcome.failure.clear();
                tally->done(tally->outcome);
            });
    }
}

// Every session of the user that sits on a seat.
void lockSeatSessions(sd_bus* bus, std::uint32_t uid, Timeout timeout, Done done) {
    callMethodAsync(
        bus, kLogindService, kLogindPath, kLogindManager, "ListSessions", nullptr, timeout,
        [uid, timeout, done](const CallOutcome& outcome) {
            if (!outcome.reply)
                return fail(done, "logind did not list the sessions: " + outcome.text);
            std::vector<std::string> ids;
            int r = sd_bus_message_enter_container(outcome.reply, 'a', "(susso)");
            for (int looked = 0; r > 0 && looked < LogindSessionLocker::maxSessionsListed;
                 ++looked) {
                const char *id, *user, *seat, *path;
                std::uint32_t owner = 0;
                r = sd_bus_message_read(outcome.reply, "(susso)", &id, &owner, &user, &seat, &path);
                if (r > 0 && owner == uid && *seat != '\0')
                    ids.emplace_back(id);
            }
            if (r < 0)
                return fail(done, "logind's session list did not read");
            if (ids.empty())
                return fail(done, "no session of user " + std::to_string(uid) + " on a seat");
            lockSessions(sd_bus_message_get_bus(outcome.reply), ids, timeout, done);
        });
}

}  // namespace

void LogindSessionLocker::lockOwnSessions(Done done) {
    bus_->run([uid = uid_, timeout = callTimeout_, done = std::move(done)](
                  sd_bus* bus, const std::string& noBus) {
        if (!bus)
            return fail(done, noBus);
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
                getPropertyAsync(
                    sd_bus_message_get_bus(user.reply), kLogindService, userPath,
                    "org.freedesktop.login1.User", "Display", timeout,
                    [uid, timeout, done](const CallOutcome& display) {
                        if (!display.reply)
                            return fail(done, "logind did not name the user's display session: " +
                                                  display.text);
                        const char *id = nullptr, *path = nullptr;
                        if (sd_bus_message_read(display.reply, "v", "(so)", &id, &path) < 0)
                            return fail(done, "logind's display session did not read");
                        sd_bus* connection = sd_bus_message_get_bus(display.reply);
                        if (*id != '\0')
                            lockSessions(connection, {id}, timeout, done);
                        else
                            lockSeatSessions(connection, uid, timeout, done);
                    });
            });
    });
}

}  // namespace velantrix

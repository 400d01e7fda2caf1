/*
 * Takes a systemd-logind inhibitor lock without blocking the caller. The request is queued on the
 * bus connection's thread, sends Inhibit with what, who and why in "block" mode, and hands done
 * either a lock built on a private copy of the returned descriptor or a null lock with an error
 * code and a message prefixed by the lock kind. Each failure path calls done with a null lock and
 * an error.
 */
#include "platform/bus/LogindInhibitorLocks.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/bus/AsyncCall.hpp"
#include "platform/bus/BusHandles.hpp"

namespace velantrix {

void LogindInhibitorLocks::take(const std::string& what, const std::string& who,
                                const std::string& why, Taken done) {
    // Everything is captured by value because the body runs later on the bus thread, after the
    // caller's references may be gone.
    bus_->run([what, who, why, done = std::move(done), timeout = callTimeout_](
                  sd_bus* bus, const std::string& noBus) {
        const std::string context = "cannot take the " + what + " inhibitor lock from logind: ";
        // A null bus means there is no connection; noBus carries the reason, reported as ENOTCONN.
        if (!bus) {
            done(nullptr, SleepInhibitorError(ENOTCONN, context + noBus));
            return;
        }
        callMethodAsync(
            bus, kLogindService, kLogindPath, kLogindManager, "Inhibit",
            [&](sd_bus_message* call) {
                // "block" mode asks logind to hold the operation back for as long as the lock is
                // held, rather than only delaying it.
                return sd_bus_message_append(call, "ssss", what.c_str(), who.c_str(), why.c_str(),
                                             "block");
            },
            timeout,
            [done, context](const CallOutcome& outcome) {
                if (!outcome.reply) {
                    done(nullptr, SleepInhibitorError(outcome.error, context + outcome.text));
                    return;
                }
                int fd = -1;
                // The "h" type reads a Unix file descriptor that still belongs to the reply
                // message.
                const int r = sd_bus_message_read(outcome.reply, "h", &fd);
                if (r < 0) {
                    done(nullptr, SleepInhibitorError(-r, context + "unexpected reply (" +
                                                              std::strerror(-r) + ")"));
                    return;
                }
                // The reply owns its descriptor; keep a copy that no child process inherits.
                const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
                // The duplicate is at least 3, so it can never take the place of stdin, stdout or
                // stderr; on failure errno comes from fcntl.
                if (own < 0) {
                    done(nullptr, SleepInhibitorError(errno, context + std::strerror(errno)));
                    return;
                }
                // The lock object receives the duplicate, which stays open after the reply and its
                // own descriptor are gone.
                done(std::make_shared<InhibitorLock>(own), std::nullopt);
            });
    });
}

}  // namespace velantrix

/*
 * Takes and lists logind inhibitor locks with blocking calls, each on a fresh system bus
 * connection that callLogind opens and closes. inhibit sends Inhibit in mode block and duplicates
 * the returned descriptor into a close-on-exec copy that the lock owns. listedBlocks sends
 * ListInhibitors and keeps what this process's block-mode locks are for. Every failure becomes a
 * SleepInhibitorError whose text starts with the caller's context.
 */
#include "platform/bus/LogindInhibitor.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

#include "platform/ProcessExit.hpp"
#include "platform/bus/BusHandles.hpp"
#include "platform/bus/LogindPowerAssertions.hpp"

namespace velantrix {
namespace {

std::string errnoText(int code) {
    return std::strerror(code);
}

// Calls a method of logind's manager on a connection of its own and waits for the reply; a
// failure is thrown with context in front of what went wrong.
MessageHandle callLogind(const char* method, const std::function<int(sd_bus_message*)>& append,
                         std::chrono::milliseconds timeout, const std::string& context) {
    sd_bus* rawBus = nullptr;
    int r = sd_bus_open_system(&rawBus);
    // The connection is owned at once, so every later throw frees it.
    BusHandle bus(rawBus);
    if (r < 0)
        throw SleepInhibitorError(-r, context + "no system bus (" + errnoText(-r) + ")");

    sd_bus_message* rawCall = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &rawCall, kLogindService, kLogindPath,
                                       kLogindManager, method);
    MessageHandle call(rawCall);
    if (r >= 0 && append)
        r = append(call.get());
    if (r < 0)
        throw SleepInhibitorError(-r, context + errnoText(-r));

    BusError error;
    sd_bus_message* rawReply = nullptr;
    // Blocks for up to the timeout; the error reply's text, when there is one, says more than the
    // errno alone.
    r = sd_bus_call(bus.get(), call.get(), busTimeout(timeout), &error.error, &rawReply);
    MessageHandle reply(rawReply);
    if (r < 0)
        throw SleepInhibitorError(-r, context + error.describe(r));
    return reply;
}

}  // namespace

InhibitorLock LogindInhibitor::inhibit(const std::string& what, const std::string& who,
                                       const std::string& why) {
    const std::string context = "cannot take the " + what + " inhibitor lock from logind: ";
    const MessageHandle reply = callLogind(
        "Inhibit",
        [&](sd_bus_message* call) {
            return sd_bus_message_append(call, "ssss", what.c_str(), who.c_str(), why.c_str(),
                                         "block");
        },
        callTimeout_, context);

    int fd = -1;
    const int r = sd_bus_message_read(reply.get(), "h", &fd);
    if (r < 0)
        throw SleepInhibitorError(-r, context + "unexpected reply (" + errnoText(-r) + ")");
    // The reply owns its descriptor; keep a copy that no child process inherits.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0)
        throw SleepInhibitorError(errno, context + errnoText(errno));
    return InhibitorLock(own);
}

std::set<std::string> LogindInhibitor::listedBlocks() {
    const MessageHandle reply = callLogind("ListInhibitors", nullptr, callTimeout_,
                                           "cannot list logind's inhibitor locks: ");
    std::set<std::string> kinds;
    const std::int32_t self = ownProcessId();
    // Locks of other processes and delay-mode locks are skipped; the set folds together duplicate
    // what strings.
    for (const auto& lock : LogindPowerAssertions::locksIn(reply.get()))
        if (lock.pid == self && lock.mode == "block")
            kinds.insert(lock.what);
    return kinds;
}

}  // namespace velantrix

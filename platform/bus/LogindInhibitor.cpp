#include "platform/bus/LogindInhibitor.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "platform/bus/BusHandles.hpp"

namespace velantrix {
namespace {

std::string errnoText(int code) {
    return std::strerror(code);
}

}  // namespace

InhibitorLock LogindInhibitor::inhibit(const std::string& what, const std::string& who,
                                       const std::string& why) {
    const std::string context = "cannot take the " + what + " inhibitor lock from logind: ";
    sd_bus* rawBus = nullptr;
    int r = sd_bus_open_system(&rawBus);
    BusHandle bus(rawBus);
    if (r < 0)
        throw SleepInhibitorError(-r, context + "no system bus (" + errnoText(-r) + ")");

    sd_bus_message* rawCall = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &rawCall, kLogindService, kLogindPath,
                                       kLogindManager, "Inhibit");
    MessageHandle call(rawCall);
    if (r >= 0)
        r = sd_bus_message_append(call.get(), "ssss", what.c_str(), who.c_str(), why.c_str(),
                                  "block");
    if (r < 0)
        throw SleepInhibitorError(-r, context + errnoText(-r));

    BusError error;
    sd_bus_message* rawReply = nullptr;
    r = sd_bus_call(bus.get(), call.get(), busTimeout(callTimeout_), &error.error, &rawReply);
    MessageHandle reply(rawReply);
    if (r < 0)
        throw SleepInhibitorError(-r, context + error.describe(r));

    int fd = -1;
    r = sd_bus_message_read(reply.get(), "h", &fd);
    if (r < 0)
        throw SleepInhibitorError(-r, context + "unexpected reply (" + errnoText(-r) + ")");
    // The reply owns its descriptor; keep a copy that no child process inherits.
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (own < 0)
        throw SleepInhibitorError(errno, context + errnoText(errno));
    return InhibitorLock(own);
}

}  // namespace velantrix

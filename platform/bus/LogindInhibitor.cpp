#include "platform/bus/LogindInhibitor.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace velantrix {
namespace {

struct BusCloser {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

class BusError {
  public:
    ~BusError() { sd_bus_error_free(&error); }
    sd_bus_error error = SD_BUS_ERROR_NULL;
};

std::string errnoText(int code) {
    return std::strerror(code);
}

}  // namespace

InhibitorLock LogindInhibitor::inhibit(const std::string& what, const std::string& who,
                                       const std::string& why) {
    const std::string context = "cannot take the " + what + " inhibitor lock from logind: ";
    sd_bus* rawBus = nullptr;
    int r = sd_bus_open_system(&rawBus);
    std::unique_ptr<sd_bus, BusCloser> bus(rawBus);
    if (r < 0)
        throw SleepInhibitorError(-r, context + "no system bus (" + errnoText(-r) + ")");

    sd_bus_message* rawCall = nullptr;
    r = sd_bus_message_new_method_call(bus.get(), &rawCall, "org.freedesktop.login1",
                                       "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       "Inhibit");
    std::unique_ptr<sd_bus_message, MessageUnref> call(rawCall);
    if (r >= 0)
        r = sd_bus_message_append(call.get(), "ssss", what.c_str(), who.c_str(), why.c_str(),
                                  "block");
    if (r < 0)
        throw SleepInhibitorError(-r, context + errnoText(-r));

    BusError error;
    sd_bus_message* rawReply = nullptr;
    const auto timeoutUsec = static_cast<uint64_t>(std::chrono::microseconds(callTimeout_).count());
    r = sd_bus_call(bus.get(), call.get(), timeoutUsec, &error.error, &rawReply);
    std::unique_ptr<sd_bus_message, MessageUnref> reply(rawReply);
    if (r < 0) {
        std::string detail = error.error.message ? error.error.message : errnoText(-r);
        if (error.error.name)
            detail += std::string(" (") + error.error.name + ")";
        throw SleepInhibitorError(-r, context + detail);
    }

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

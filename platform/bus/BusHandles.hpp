/*
 * Deleters that let unique_ptr own sd-bus connections, messages and slots, an owning wrapper for
 * sd_bus_error, logind's bus names, and the conversion to sd-bus's microsecond timeouts.
 */
#pragma once

#include <systemd/sd-bus.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

namespace velantrix {

// Owning handles for sd-bus objects, and the names of logind's manager object.
struct BusCloser {
    // Sends any queued outgoing messages before closing and dropping the connection.
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
struct SlotUnref {
    void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
using BusHandle = std::unique_ptr<sd_bus, BusCloser>;
using MessageHandle = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotHandle = std::unique_ptr<sd_bus_slot, SlotUnref>;

// Not copyable, because two copies would free the same error's strings.
class BusError {
  public:
    BusError() = default;
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    ~BusError() { sd_bus_error_free(&error); }
    // The error's message (and name), else the text of the negative errno r.
    std::string describe(int r) const {
        // r is a negative errno as sd-bus returns it, so it is negated for strerror.
        std::string detail = error.message ? error.message : std::strerror(-r);
        if (error.name)
            detail += std::string(" (") + error.name + ")";
        return detail;
    }
    sd_bus_error error = SD_BUS_ERROR_NULL;
};

inline constexpr const char* kLogindService = "org.freedesktop.login1";
inline constexpr const char* kLogindPath = "/org/freedesktop/login1";
inline constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

// sd-bus takes timeouts in microseconds, so 1500 ms becomes 1500000.
inline std::uint64_t busTimeout(std::chrono::milliseconds timeout) {
    return static_cast<std::uint64_t>(std::chrono::microseconds(timeout).count());
}

}  // namespace velantrix

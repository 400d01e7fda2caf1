/*
 * Makes UPower's lid notices: a PropertyNotices for the LidIsClosed property. Its check reads
 * LidIsPresent asynchronously with the given call timeout.
 */
#include "platform/bus/UPowerLidNotices.hpp"

#include <systemd/sd-bus.h>

#include <string>

#include "platform/bus/AsyncCall.hpp"
#include "platform/bus/PropertyNotices.hpp"

namespace velantrix {
namespace {

constexpr const char* kService = "org.freedesktop.UPower";
constexpr const char* kPath = "/org/freedesktop/UPower";
constexpr const char* kInterface = "org.freedesktop.UPower";

}  // namespace

std::unique_ptr<LidNotices> UPowerLidNotices::make(std::shared_ptr<SystemBusConnection> bus,
                                                   std::chrono::milliseconds callTimeout) {
    PropertyNotices::Source source{"UPower", kService, kPath, kInterface, "LidIsClosed"};
    auto check = [callTimeout](sd_bus* connection, std::function<void(std::string)> answer) {
        getPropertyAsync(
            connection, kService, kPath, kInterface, "LidIsPresent", callTimeout,
            [answer](const CallOutcome& outcome) {
                // No reply means there is no UPower, and the call's text says why. Otherwise the
                // variant is read as a boolean: true gives the empty answer, meaning the lid is
                // announced, and false gives the reason it is not.
                int present = 0;
                if (!outcome.reply)
                    answer("no UPower (" + outcome.text + ")");
                else if (sd_bus_message_read(outcome.reply, "v", "b", &present) < 0)
                    answer("UPower's LidIsPresent did not read");
                else
                    answer(present ? "" : "UPower does not track the lid");
            },
            /*autoStart=*/false);
    };
    return std::make_unique<PropertyNotices>(std::move(bus), std::move(source), std::move(check));
}

}  // namespace velantrix

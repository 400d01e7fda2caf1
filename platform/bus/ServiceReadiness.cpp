#include "platform/bus/ServiceReadiness.hpp"

#include <systemd/sd-daemon.h>

namespace velantrix {

bool notifyServiceReady() {
    // NOTIFY_SOCKET stays set: other threads may read the environment, and with the unit's
    // NotifyAccess=main the service manager takes no word from the programs started later.
    return ::sd_notify(0, "READY=1") > 0;
}

}  // namespace velantrix

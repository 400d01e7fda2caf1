#pragma once

namespace velantrix {

// Tells the service manager that started this program (a systemd unit of Type=notify) that it
// is ready to serve: "READY=1" on the socket $NOTIFY_SOCKET names. Returns whether the message
// went out; without NOTIFY_SOCKET (a run by hand, a test) it does nothing and returns false, as
// it does when the socket cannot be reached.
bool notifyServiceReady();

}  // namespace velantrix

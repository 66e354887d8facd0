// Start-up and shutdown reports to a service manager that supervises the
// process (systemd with Type=notify finds us through $NOTIFY_SOCKET): the
// unit counts as started only when Ready() is sent, so `systemctl start`
// returns once the listeners accept, and `systemctl status` shows the last
// Status() text. Without a manager every call does nothing.
//
// Loop thread only. Each call is one datagram to the manager; nothing is
// retried and a failure is not reported (a lost report costs the manager's
// view, never the service).
#pragma once

#include <string>

namespace platform {

// READY=1, at most once per process.
void NotifyServiceReady();
// STATUS=text; a line break in text becomes a blank (one line per field).
void NotifyServiceStatus(const std::string& text);
// STOPPING=1: the orderly shutdown has begun.
void NotifyServiceStopping();

}  // namespace platform

#include "platform/ServiceNotify.h"

#include <systemd/sd-daemon.h>

namespace platform {

namespace {
bool g_bReadySent = false;

// The environment stays set: a report later in the process still needs it.
void Send(const std::string& state) { sd_notify(0, state.c_str()); }
}  // namespace

void NotifyServiceReady() {
    if (g_bReadySent) return;
    g_bReadySent = true;
    Send("READY=1");
}

void NotifyServiceStatus(const std::string& text) {
    std::string state = "STATUS=";
    for (char c : text) state += (c == '\n' || c == '\r') ? ' ' : c;
    Send(state);
}

void NotifyServiceStopping() { Send("STOPPING=1"); }

}  // namespace platform

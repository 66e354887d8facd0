#include "platform/ServiceNotify.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>

namespace platform {

namespace {
bool g_bReadySent = false;

// The manager's datagram protocol (sd_notify(3)): one datagram of
// newline-separated fields to the AF_UNIX socket named by $NOTIFY_SOCKET,
// a path, or an abstract name written with a leading '@'. Spoken here
// rather than through libsystemd, whose chain of compression and crypto
// libraries would be a fifth of the server's resident memory for these
// three calls. The environment stays set: a later report still needs it.
void Send(const std::string& state) {
    const char* name = std::getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@')) return;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t len = strlen(name);
    if (len >= sizeof addr.sun_path) return;
    memcpy(addr.sun_path, name, len);
    if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';
    const auto addrLen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + len);
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    while (sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&addr), addrLen) < 0 &&
           errno == EINTR) {
    }
    close(fd);
}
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

#include "platform/TcpEnd.h"

// The kernel's own tcp_info: the C library's lacks the byte counts.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace platform {

namespace {
// The kernel's connection states (netinet/tcp.h, which cannot be included
// beside linux/tcp.h): the peer's FIN has come.
constexpr uint8_t kCloseWait = 8;
constexpr uint8_t kLastAck = 9;
}  // namespace

bool CloseLosesNothing(int fd, uint32_t nBytesRead) {
    tcp_info info{};
    socklen_t len = sizeof info;
    if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
    // Older kernels fill less: without the fields the answer is "unknown".
    if (len < offsetof(tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd) return false;
    // The peer's FIN is counted as a byte received.
    uint32_t nFin = info.tcpi_state == kCloseWait || info.tcpi_state == kLastAck;
    // Nothing can have been read that was not received: the difference of
    // the low 32 bits is what waits unread.
    uint32_t nUnread = static_cast<uint32_t>(info.tcpi_bytes_received) - nBytesRead;
    return nUnread <= nFin && info.tcpi_notsent_bytes < info.tcpi_snd_mss &&
           info.tcpi_notsent_bytes <= info.tcpi_snd_wnd;
}

}  // namespace platform

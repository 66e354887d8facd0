// A WebSocket client for the end-to-end tests of the chat door, written
// from RFC 6455 on its own (the server's framing unit is not used): the
// upgrade request, frames built byte by byte (masked or not, any length
// form, fragments, reserved bits), and the server's frames read back.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/ClientFrame.h"
#include "support/Daemon.h"

namespace doortest {

// RFC 6455's own sample key and the accept key it gives (section 1.3).
inline const std::string kSampleKey = "dGhlIHNhbXBsZSBub25jZQ==";
inline const std::string kSampleAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

inline std::string UpgradeRequest(int webPort, const std::string& extraHeaders = "",
                                  const std::string& key = kSampleKey) {
    return "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(webPort) +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
           "\r\nSec-WebSocket-Version: 13\r\n" + extraHeaders + "\r\n";
}

struct FrameSpec {
    uint8_t opcode = 0x1;
    std::string payload;
    bool fin = true;
    bool masked = true;
    uint8_t rsv = 0;  // the three reserved bits, already in place (0x40 = RSV1)
    // 0: the shortest length form; 16 or 64 forces that form.
    int lengthForm = 0;
};

inline std::string MakeFrame(const FrameSpec& f) {
    return support::ClientFrame(static_cast<uint8_t>((f.fin ? 0x80 : 0) | f.rsv | f.opcode),
                                f.payload, f.masked, f.lengthForm);
}

inline std::string Text(const std::string& payload) { return MakeFrame({0x1, payload}); }

struct Frame {
    int opcode = -1;  // -1: none came (time-out or the connection closed)
    bool fin = false;
    std::string payload;
    // For a close frame: its code, 0 when it carries none.
    int CloseCode() const {
        if (payload.size() < 2) return 0;
        return static_cast<uint8_t>(payload[0]) << 8 | static_cast<uint8_t>(payload[1]);
    }
};

class DoorClient {
public:
    // rcvbuf > 0: a small receive window, set before connecting.
    explicit DoorClient(int webPort, int rcvbuf = 0) {
        m_fd = support::Connect(webPort, rcvbuf);
        m_nPort = webPort;
    }
    ~DoorClient() {
        if (m_fd >= 0) close(m_fd);
    }
    DoorClient(const DoorClient&) = delete;
    DoorClient& operator=(const DoorClient&) = delete;

    // Sends the request; the answer's head (up to its empty line), "" when
    // none came. Bytes after it stay for the frames.
    std::string Upgrade(const std::string& extraHeaders = "") {
        return UpgradeWith(UpgradeRequest(m_nPort, extraHeaders));
    }
    std::string UpgradeWith(const std::string& request) {
        if (!support::SendAll(m_fd, request)) return "";
        std::string head;
        if (!support::RecvUntil(m_fd, "\r\n\r\n", m_pending, head)) return "";
        return head;
    }
    bool Open() { return Upgrade().rfind("HTTP/1.1 101 ", 0) == 0; }

    bool SendRaw(const std::string& bytes) { return support::SendAll(m_fd, bytes); }
    bool Send(const std::string& text) { return SendRaw(Text(text)); }

    Frame Next(int timeoutMs = 5000) {
        Frame f;
        std::string head;
        if (!Need(2, timeoutMs)) return f;
        uint8_t b0 = static_cast<uint8_t>(m_pending[0]);
        uint8_t b1 = static_cast<uint8_t>(m_pending[1]);
        size_t headLen = 2;
        uint64_t n = b1 & 0x7F;
        if (n == 126) headLen = 4;
        if (n == 127) headLen = 10;
        if (b1 & 0x80) return f;  // a server frame is never masked
        if (!Need(headLen, timeoutMs)) return f;
        if (n >= 126) {
            n = 0;
            for (size_t i = 2; i < headLen; ++i) n = n << 8 | static_cast<uint8_t>(m_pending[i]);
        }
        if (!Need(headLen + n, timeoutMs)) return f;
        f.opcode = b0 & 0x0F;
        f.fin = (b0 & 0x80) != 0;
        f.payload = m_pending.substr(headLen, n);
        m_lastHeadLen = headLen;
        m_pending.erase(0, headLen + n);
        return f;
    }
    // The next text frame, skipping pings and anything else.
    std::string NextText(int timeoutMs = 5000) {
        for (;;) {
            Frame f = Next(timeoutMs);
            if (f.opcode == -1) return "";
            if (f.opcode == 0x1) return f.payload;
        }
    }
    // Header bytes of the last frame read (2, 4 or 10).
    size_t LastHeadLength() const { return m_lastHeadLen; }

    // True when the server closed the TCP connection.
    bool Closed(int timeoutMs = 5000) { return support::ClosedKeeping(m_fd, m_pending, timeoutMs); }
    int fd() const { return m_fd; }

private:
    bool Need(size_t n, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        char buf[65536];
        while (m_pending.size() < n) {
            int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                            deadline - std::chrono::steady_clock::now())
                                            .count());
            if (left <= 0) return false;
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) return false;
            ssize_t got = recv(m_fd, buf, sizeof buf, 0);
            if (got <= 0) return false;
            m_pending.append(buf, static_cast<size_t>(got));
        }
        return true;
    }

    int m_fd = -1;
    int m_nPort = 0;
    size_t m_lastHeadLen = 0;
    std::string m_pending;
};

}  // namespace doortest

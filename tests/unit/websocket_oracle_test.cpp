// The WebSocket unit over a real socket, judged by an outside client: a
// small echo peer built from the unit alone (upgrade check, 101 head, frame
// reader and writer) serves the npm package ws, which checks the accept key
// and every frame we write and sends frames the way browsers do.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <thread>

#include "net/WebSocket.h"

namespace {

bool SendAll(int fd, const std::string& s) {
    for (size_t at = 0; at < s.size();) {
        ssize_t n = send(fd, s.data() + at, s.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        at += static_cast<size_t>(n);
    }
    return true;
}

// recv with a time limit; 0 at end of stream or time-out, -1 on error.
ssize_t RecvFor(int fd, char* buf, size_t len, int ms) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return 0;
    ssize_t n;
    do n = recv(fd, buf, len, 0);
    while (n < 0 && errno == EINTR);
    return n;
}

// Our side closes after its close frame: stop sending, read what the
// client still sends (so no reset destroys the frame), then close.
void Finish(int fd, const std::string& closeFrame) {
    SendAll(fd, closeFrame);
    shutdown(fd, SHUT_WR);
    char buf[65536];
    while (RecvFor(fd, buf, sizeof buf, 2000) > 0) {
    }
    close(fd);
}

void Serve(int fd) {
    std::string head;
    char buf[65536];
    size_t end;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = RecvFor(fd, buf, sizeof buf, 5000);
        if (n <= 0 || head.size() > 65536) {
            close(fd);
            return;
        }
        head.append(buf, static_cast<size_t>(n));
    }
    std::string rest = head.substr(end + 4);
    std::map<std::string, std::string> headers;
    size_t pos = head.find("\r\n") + 2;  // after the request line
    while (pos < end) {
        size_t eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        size_t v = line.find_first_not_of(" \t", colon + 1);
        headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    if (ws::CheckUpgrade(headers) != ws::EUpgrade::kAccept) {
        SendAll(fd, "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
        close(fd);
        return;
    }
    SendAll(fd, ws::MakeSwitchingHead(headers["sec-websocket-key"]));

    ws::CWebSocketReader reader;
    std::string input = rest;
    for (;;) {
        const char* p = input.data();
        const char* stop = p + input.size();
        while (p < stop) {
            std::string out;
            switch (reader.Read(p, stop)) {
                case ws::CWebSocketReader::kMore:
                    break;
                case ws::CWebSocketReader::kText:
                    ws::AppendFrame(out, ws::kOpText, reader.Message());
                    if (!SendAll(fd, out)) return (void)close(fd);
                    break;
                case ws::CWebSocketReader::kPing:
                    ws::AppendFrame(out, ws::kOpPong, reader.Control());
                    if (!SendAll(fd, out)) return (void)close(fd);
                    break;
                case ws::CWebSocketReader::kPong:
                case ws::CWebSocketReader::kBinary:  // never: binary is not accepted here
                    break;
                case ws::CWebSocketReader::kClose:
                    return Finish(fd, ws::MakeCloseFrame(reader.CloseCode()));
                case ws::CWebSocketReader::kFail:
                    return Finish(fd, ws::MakeCloseFrame(reader.FailCode()));
            }
        }
        ssize_t n = RecvFor(fd, buf, sizeof buf, 10000);
        if (n <= 0) return (void)close(fd);
        input.assign(buf, static_cast<size_t>(n));
    }
}

class CEchoPeer {
public:
    CEchoPeer() {
        m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(m_listen, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(m_listen, 16) != 0 ||
            getsockname(m_listen, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        m_port = ntohs(addr.sin_port);
        m_thread = std::thread([this] {
            while (!m_stop) {
                pollfd p{m_listen, POLLIN, 0};
                if (poll(&p, 1, 100) <= 0) continue;
                int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (fd >= 0) Serve(fd);
            }
        });
    }
    ~CEchoPeer() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
        close(m_listen);
    }
    int Port() const { return m_port; }

private:
    int m_listen = -1;
    int m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

// Under a system-call filter (the service unit's sandbox runs the test
// binaries with one) node may not run at all: V8 needs memory that is
// writable and executable, which that sandbox denies.
bool NodeCannotRunUnderAFilter() {
    std::ifstream status("/proc/self/status");
    std::string line;
    bool bFiltered = false;
    while (std::getline(status, line))
        if (line.rfind("Seccomp:", 0) == 0) bFiltered = line.find('2') != std::string::npos;
    return bFiltered && system("node -e 0 >/dev/null 2>&1") != 0;
}

TEST(WebSocketOracle, WsClientAgreesWithOurFraming) {
    if (NodeCannotRunUnderAFilter())
        GTEST_SKIP() << "node cannot run under this process's system-call filter";
    CEchoPeer peer;
    ASSERT_NE(peer.Port(), 0);
    std::string cmd =
        std::string("timeout 120 node ") + SOURCE_DIR +
        "/tests/browser/ws_frames_oracle.mjs ws://127.0.0.1:" + std::to_string(peer.Port()) +
        "/chat 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    ASSERT_NE(f, nullptr);
    std::string output;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) output.append(buf, n);
    int status = pclose(f);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "needs node and tests/browser/node_modules (scripts/install-deps.sh)\n"
        << output;
    EXPECT_NE(output.find(" 0 failed"), std::string::npos) << output;
}

}  // namespace

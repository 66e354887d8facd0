// Small helpers the benchmarks share: a free loopback port, a loopback
// connection, a whole write to a socket, a client's WebSocket text frame, a
// steady clock in nanoseconds, a field of /proc/<pid>/status, and morvalend
// started on a settings file with one channel "bench".
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

namespace bench {

inline int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline bool WriteAll(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        ssize_t n = send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
        if (n > 0) {
            off += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            usleep(100);
        } else if (n < 0 && errno != EINTR) {
            return false;
        }
    }
    return true;
}

// /proc/<pid>/status "Field:   123 kB"
// A connection to 127.0.0.1:port with Nagle off; -1 when refused.
inline int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// A client's text frame (masked, as the protocol wants), payload below 64 KiB.
inline std::string Frame(const std::string& payload) {
    const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
    std::string out = "\x81";
    const size_t n = payload.size();
    if (n < 126) {
        out += static_cast<char>(0x80 | n);
    } else {
        out += static_cast<char>(0x80 | 126);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(n & 0xFF);
    }
    out.append(reinterpret_cast<const char*>(key), 4);
    for (size_t i = 0; i < n; ++i) out += static_cast<char>(payload[i] ^ key[i & 3]);
    return out;
}

inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

inline long ProcStatusKb(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + strlen(field));
    return -1;
}

// Writes dir/setting.ini (the two ports, no host-name lookups, the channel
// "bench" with message) and starts morvalend on it, its output to
// /dev/null; the child's pid (-1 when fork failed). MORVALEND=PATH in the
// environment runs another build instead (an older one, side by side).
inline pid_t StartMorvalend(const std::string& dir, int webPort, int chatPort,
                            const std::string& message) {
    std::ofstream(dir + "/setting.ini")
        << "[WebSrv]\nPort=" << webPort << "\n[ChatSrv]\nPort=" << chatPort
        << "\n[General]\nGetHostName=0\nPerAddress=0\n[bench]\nMSG=" << message << "\n";
    pid_t pid = fork();
    if (pid == 0) {
        int nul = open("/dev/null", O_RDWR);
        dup2(nul, 0);
        dup2(nul, 1);
        dup2(nul, 2);
        std::string settings = dir + "/setting.ini";
        const char* server = getenv("MORVALEND");
        if (!server || !*server) server = MORVALEND_PATH;
        execl(server, server, "--settings", settings.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

}  // namespace bench

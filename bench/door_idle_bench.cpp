// Memory of idle chat members, door against TCP, measured from outside.
//
// Starts the real morvalend with one channel, connects I members through
// the WebSocket door of the web port (upgrade, SRV and LOGIN sent in one
// write), reads everything the server sends them until it has been quiet
// for a while (every member logged in, every member list and addition
// read), and prints the server's resident set above the empty server, per
// member. Then the same with I members on the TCP chat port, in a fresh
// server, for comparison.
//
//   door_idle_bench [--idle I] [--quiet-ms Q] [--only door|tcp] [--probe CMD]
//                                                  defaults: I=2000, Q=500
// --probe runs "CMD PID" on the server while its members are still there
// (a heap report, say); MORVALEND=PATH measures another build.
// (Each login is announced to every member before it: the set-up grows with
// the square of I, about 7 s at 2,000 and 30 s at 5,000.)
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace {

using bench::ConnectTo;
using bench::Frame;
using bench::FreePort;
using bench::ProcStatusKb;
using bench::WriteAll;

class Server {
public:
    bool Start() {
        char tmpl[] = "/tmp/door_idle.XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        m_dir = tmpl;
        webPort = FreePort();
        chatPort = FreePort();
        pid = bench::StartMorvalend(m_dir, webPort, chatPort, "idle");
        for (int i = 0; i < 500; ++i) {
            int a = ConnectTo(webPort), b = ConnectTo(chatPort);
            if (a >= 0) close(a);
            if (b >= 0) close(b);
            if (a >= 0 && b >= 0) return true;
            usleep(10000);
        }
        return false;
    }
    ~Server() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        std::error_code ec;
        if (!m_dir.empty()) std::filesystem::remove_all(m_dir, ec);
    }
    int webPort = 0, chatPort = 0;
    pid_t pid = -1;

private:
    std::string m_dir;
};

struct Outcome {
    bool ok = false;
    long before = 0, after = 0, quiet = 0;
    double seconds = 0;
};

// Connects idle members through the door (bDoor) or the chat port, reads
// until quietMs pass without data, and measures the server.
Outcome Measure(bool bDoor, int idle, int quietMs, const std::string& probe) {
    Outcome out;
    Server srv;
    if (!srv.Start()) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    out.before = ProcStatusKb(srv.pid, "VmRSS:");
    auto t0 = std::chrono::steady_clock::now();
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<int> fds;
    static char buf[1 << 16];
    int closed = 0;
    int answered = 0;  // members that heard from the server at all
    std::vector<bool> heard(static_cast<size_t>(idle) + 1024);
    auto drain = [&](int timeoutMs) {
        epoll_event evs[512];
        int k = epoll_wait(ep, evs, 512, timeoutMs);
        for (int i = 0; i < k; ++i) {
            int fd = evs[i].data.fd;
            ssize_t n;
            while ((n = recv(fd, buf, sizeof buf, 0)) > 0) {
                if (static_cast<size_t>(fd) >= heard.size()) heard.resize(fd + 1);
                if (!heard[fd]) {
                    heard[fd] = true;
                    ++answered;
                }
            }
            if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                ++closed;
            }
        }
        return k;
    };
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    for (int i = 0; i < idle; ++i) {
        // The listen backlog is 5: more connects waiting than that would
        // have their SYNs dropped and retried a second later.
        while (i - answered >= 4)
            if (drain(1000) == 0) return out;
        int fd = ConnectTo(bDoor ? srv.webPort : srv.chatPort);
        if (fd < 0) return out;
        std::string name = "m" + std::to_string(i);
        std::string hello =
            bDoor
                ? "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.webPort) +
                      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key +
                      "\r\nSec-WebSocket-Version: 13\r\n\r\n" + Frame("CMD:SRV\nDAT:bench\n\n") +
                      Frame("CMD:LOGIN\nUSER:" + name + "\n\n")
                : "CMD:  SRV\nDAT:  bench\n\nCMD:  LOGIN\nUSER:  " + name + "\n\n";
        if (!WriteAll(fd, hello)) return out;
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        fds.push_back(fd);
    }
    while (drain(quietMs) > 0) {
    }
    if (closed) {
        fprintf(stderr, "%d members were closed by the server\n", closed);
        return out;
    }
    out.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Freed buffers go back a moment after the last connection settled.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    out.after = ProcStatusKb(srv.pid, "VmRSS:");
    // A busy server keeps some free heap and gives it back after a quiet
    // second: what the members themselves hold shows then.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    out.quiet = ProcStatusKb(srv.pid, "VmRSS:");
    out.ok = out.before > 0 && out.after > 0 && out.quiet > 0;
    if (!probe.empty()) {
        fflush(stdout);
        if (system((probe + " " + std::to_string(srv.pid)).c_str()) != 0)
            fprintf(stderr, "the probe failed: %s\n", probe.c_str());
    }
    for (int fd : fds) close(fd);
    close(ep);
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    int idle = 2000, quietMs = 500;
    std::string only, probe;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--idle" && i + 1 < argc)
            idle = std::atoi(argv[++i]);
        else if (a == "--quiet-ms" && i + 1 < argc)
            quietMs = std::atoi(argv[++i]);
        else if (a == "--only" && i + 1 < argc)
            only = argv[++i];
        else if (a == "--probe" && i + 1 < argc)
            probe = argv[++i];
        else {
            fprintf(stderr,
                    "usage: door_idle_bench [--idle I] [--quiet-ms Q] [--only door|tcp] "
                    "[--probe CMD]\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    double perDoor = -1;
    for (bool bDoor : {true, false}) {
        if (!only.empty() && only != (bDoor ? "door" : "tcp")) continue;
        Outcome o = Measure(bDoor, idle, quietMs, probe);
        if (!o.ok) {
            printf("idle %s members=%d: failed\n", bDoor ? "door" : "tcp", idle);
            return 1;
        }
        const double per = static_cast<double>(o.after - o.before) / idle;
        const double perQuiet = static_cast<double>(o.quiet - o.before) / idle;
        if (bDoor) perDoor = perQuiet;
        printf(
            "idle %s members=%d rss_before_kb=%ld rss_after_kb=%ld per_member_kib=%.2f "
            "quiet_rss_kb=%ld quiet_per_member_kib=%.2f setup_s=%.1f\n",
            bDoor ? "door" : "tcp ", idle, o.before, o.after, per, o.quiet, perQuiet, o.seconds);
    }
    if (perDoor >= 0)
        printf("goal: idle door member <= 8 KiB: %.2f KiB (%s)\n", perDoor,
               perDoor <= 8 ? "met" : "missed");
    return 0;
}

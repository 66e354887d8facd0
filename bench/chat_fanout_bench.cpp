// Channel fan-out of the chat service, measured from outside.
//
// Starts the real morvalend with one channel "bench", connects N members,
// lets S of them send M messages each with at most W in flight (a message
// counts as done when every member, the sender included, has it), and prints
// deliveries per second and the p50/p99 latency from a send to the last
// member's receipt, once with ordinary client sockets (delayed ACKs) and once
// with clients that ACK every read at once (TCP_QUICKACK).
//
// The floor: the same generator against a bare writer process that, for each
// message request, writes the same reply block straight to the N sockets, one
// send per socket. Our deliveries/s are printed as a ratio of it.
//
// Memory: a fresh morvalend with I idle members that have all logged in and
// seen the whole member list; its resident set above the empty server, per
// member.
//
//   chat_fanout_bench [--clients N] [--senders S] [--messages M] [--window W]
//                     [--idle I] [--runs R] [--threads T] [--timeout SEC]
//                     [--serve]   (start morvalend, print its port and pid,
//                                  wait for SIGTERM: for the IRC peer tool)
// Defaults: N=500 S=5 M=500 W=8 I=10000 R=3 T=4 timeout=120.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace {

using bench::FreePort;
using bench::NowNs;
using bench::ProcStatusKb;
using bench::WriteAll;

// Senders are the first members, so sender s writes on member s's socket. The window applies per
// sender: with the defaults up to 5 * 8 = 40 messages are in flight. The timeout covers one whole
// RunLoad, setup and message phase together, and idle 0 skips the memory measurement.
struct Options {
    int clients = 500;
    int senders = 5;
    int messages = 500;
    int window = 8;
    int idle = 10000;
    int runs = 3;
    int threads = 4;
    int timeout = 120;
    bool serve = false;
    bool syscalls = false;
};

// Retries a refused connect up to 50 times, 20 ms apart, so roughly a second passes before -1. The
// socket is still blocking here; RunLoad makes it non-blocking once it is connected.
int ConnectTo(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        // A socket whose connect failed is left in an unspecified state, so the next attempt gets
        // a new one.
        close(fd);
        usleep(20000);
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    close(fd);
    return -1;
}

// utime + stime of a process, in seconds.
double ProcCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The second field is the program name in parentheses and may itself hold spaces or ')', so
    // the counting of fields starts after the last ')'.
    size_t paren = all.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream rest(all.substr(paren + 2));
    std::string f;
    unsigned long long ut = 0, st = 0;
    // Skipping ") " puts the state letter, field 3, first; utime is field 14 and stime field 15.
    // Both are in clock ticks: with 100 ticks a second, 200 + 50 ticks give 2.5 s.
    for (int i = 3; i <= 15 && rest >> f; ++i) {
        if (i == 14) ut = std::stoull(f);
        if (i == 15) st = std::stoull(f);
    }
    return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// ------------------------------------------------------------ the server

// Children to stop when the bench itself is stopped.
std::atomic<pid_t> g_children[4];

// Claims a free slot (0 to pid) or releases the one holding pid (pid to 0) by compare-and-swap, so
// the signal handler can read the table at any moment without a lock. With all four slots taken, a
// further pid is not recorded.
void TrackChild(pid_t pid, bool add) {
    for (auto& c : g_children) {
        pid_t expected = add ? 0 : pid;
        if (c.compare_exchange_strong(expected, add ? pid : 0)) return;
    }
}

// Runs as a signal handler, so it keeps to atomic loads, kill and _exit and leaves destructors and
// stdio alone. The status follows the shell's convention: SIGTERM, 15, gives 143.
void StopChildrenAndExit(int sig) {
    for (auto& c : g_children)
        if (pid_t p = c.load(); p > 0) kill(p, SIGTERM);
    _exit(128 + sig);
}

// Owns one morvalend process and the temporary directory with its settings file. Stop ends both
// and resets the fields, so calling it by hand and again from the destructor does nothing the
// second time.
class Server {
public:
    bool Start() {
        char tmpl[] = "/tmp/chat_fanout.XXXXXX";
        if (!mkdtemp(tmpl)) return false;
        m_dir = tmpl;
        m_port = FreePort();
        int web = FreePort();
        m_pid = bench::StartMorvalend(m_dir, web, m_port, "fan-out");
        TrackChild(m_pid, true);
        // The server is up once its chat port accepts a connection. The probe connection is closed
        // at once; 500 tries 10 ms apart give it about five seconds.
        for (int i = 0; i < 500; ++i) {
            int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(m_port));
            bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            close(fd);
            if (up) return true;
            usleep(10000);
        }
        return false;
    }
    void Stop() {
        if (m_pid > 0) {
            kill(m_pid, SIGTERM);
            // Reaping the child before going on means the process is gone when its directory is
            // removed, and no zombie stays behind.
            waitpid(m_pid, nullptr, 0);
            TrackChild(m_pid, false);
            m_pid = -1;
        }
        if (!m_dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(m_dir, ec);
            m_dir.clear();
        }
    }
    ~Server() { Stop(); }
    int Port() const { return m_port; }
    pid_t Pid() const { return m_pid; }

private:
    std::string m_dir;
    int m_port = 0;
    pid_t m_pid = -1;
};

// ------------------------------------------------------------ the floor

// Accepts n connections, tells each "READY", then answers the message
// requests of each pass with their reply blocks written to all n sockets,
// one send per socket: a server that does nothing but the fan-out.
pid_t StartFloor(int& port, int n) {
    // The socket listens before the fork, so the parent can return the port at once and connects
    // queue in the backlog even if the child has not reached accept yet.
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(lfd, 1024);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    pid_t pid = fork();
    if (pid != 0) {
        close(lfd);
        return pid;
    }
    // The child inherits StopChildrenAndExit and a copy of g_children, which holds the pid of the
    // running morvalend. With that handler still in place, the SIGTERM that ends the floor after a
    // run would also stop the server being measured.
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    std::vector<int> fds;
    int ep = epoll_create1(0);
    while (static_cast<int>(fds.size()) < n) {
        int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0) _exit(1);
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        fds.push_back(fd);
    }
    // READY goes out only when all n are accepted. The generator sends nothing before every member
    // is ready, so no message can miss a member.
    for (int fd : fds) WriteAll(fd, "READY\n\n");
    // Unparsed input is indexed by descriptor, hence a size of the highest descriptor plus one.
    std::vector<std::string> in(static_cast<size_t>(*std::max_element(fds.begin(), fds.end())) + 1);
    char buf[65536];
    int open = n;
    const std::string time = "12:00";
    std::string out;
    while (open > 0) {
        epoll_event evs[256];
        int k = epoll_wait(ep, evs, 256, -1);
        // Replies to all requests read in this pass collect in out, so a pass costs one write per
        // socket however many messages came in.
        out.clear();
        for (int i = 0; i < k; ++i) {
            int fd = evs[i].data.fd;
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) {
                // A closed member only leaves epoll and the open count; writes to it fail and are
                // ignored. The process ends by itself when the last member has gone.
                epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
                --open;
                continue;
            }
            std::string& s = in[fd];
            s.append(buf, static_cast<size_t>(r));
            size_t end;
            while ((end = s.find("\n\n")) != std::string::npos) {
                // The block keeps its last newline, so the search for the end of the DAT line
                // finds one even when DAT is the last line.
                std::string block = s.substr(0, end + 1);
                s.erase(0, end + 2);
                size_t dat = block.find("DAT:");
                if (dat == std::string::npos) continue;
                // Skips "DAT:" and the two lead bytes, six characters: "DAT:  s3 17 900" gives the
                // payload "s3 17 900", the sender "3" and the reply line "USER:u3".
                std::string payload = block.substr(dat + 6, block.find('\n', dat) - dat - 6);
                std::string sender = payload.substr(1, payload.find(' ') - 1);
                out += "CMD:MSG\nUSER:u" + sender + "\nDATE:" + time + "\nDAT:" + payload + "\n\n";
            }
        }
        if (!out.empty())
            for (int to : fds) WriteAll(to, out);
    }
    _exit(0);
}

// ------------------------------------------------------------ the generator

struct Member {
    int fd = -1;
    int idx = 0;
    std::string in;
    int known = 0;  // members it has heard of (list + additions)
    bool ready = false;
};

// State of one run, shared by RunLoad's thread and the workers. The vectors get their size before
// the workers start and keep it. A message's slot is sender * messages + seq: with 500 messages
// each, sender 2's message 7 is slot 1007. The plain latency and threadCpu entries are each
// written by one worker and read after the join.
struct Shared {
    Options opt;
    int n = 0;  // members
    bool floor = false;
    bool quickack = false;
    bool sendPhase = true;
    std::vector<Member> members;
    std::unique_ptr<std::atomic<int>[]> copies;      // per message
    std::unique_ptr<std::atomic<uint32_t>[]> acked;  // per sender
    std::vector<int64_t> latency;                    // per message, set by its completer
    std::atomic<int> ready{0};
    std::atomic<int> selected{0};  // members that got their SRV reply
    std::atomic<int> listed{0};    // members that got their member list
    std::atomic<bool> go{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> broken{false};
    std::atomic<long long> deliveries{0};
    std::atomic<int> done{0};
    std::atomic<int64_t> firstSend{INT64_MAX};
    std::atomic<int64_t> lastDone{0};
    std::vector<int> wake;          // eventfd per worker
    std::vector<double> threadCpu;  // per worker: CPU seconds of the message phase
};

// Counts the calling thread only, so a worker has to take both of its own readings.
double ThreadCpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Takes one block, its last newline included but not the blank line. Until the member is ready it
// only counts setup replies; afterwards it only looks at messages. A member is ready when it knows
// all n names: with n = 3 the first to log in gets a list of 1 and then two additions, the last
// one a list of 3.
void HandleBlock(Shared& sh, Member& m, const char* p, size_t len, int64_t now) {
    std::string_view b(p, len);
    if (!m.ready) {
        if (sh.floor) {
            m.ready = b.rfind("READY", 0) == 0;
        } else if (b.rfind("CMD:USR\nMODE:ALL\n", 0) == 0) {
            // Searches from the end, where the count stands, instead of walking through a list of
            // possibly thousands of names.
            size_t line = b.rfind("LINE:");
            m.known += std::atoi(b.data() + line + 5);
            sh.listed.fetch_add(1);
        } else if (b.rfind("CMD:USR\nMODE:ADD\n", 0) == 0) {
            ++m.known;
        } else if (b.rfind("CMD:SRV\nRES:OK\n", 0) == 0) {
            sh.selected.fetch_add(1);
        }
        if (!m.ready && m.known == sh.n) m.ready = true;
        if (m.ready) sh.ready.fetch_add(1);
        return;
    }
    if (b.rfind("CMD:MSG\n", 0) != 0) return;
    size_t dat = b.find("\nDAT:s");
    if (dat == std::string_view::npos) return;
    // Six characters on, q stands behind the 's' at the sender's number. The three conversions
    // then run on from one another through "3 17 900": sender, sequence number, send time.
    const char* q = b.data() + dat + 6;
    char* e;
    long sender = strtol(q, &e, 10);
    long seq = strtol(e, &e, 10);
    long long sentNs = strtoll(e, &e, 10);
    size_t id = static_cast<size_t>(sender) * sh.opt.messages + seq;
    sh.deliveries.fetch_add(1, std::memory_order_relaxed);
    // fetch_add returns the old value, so exactly one receipt sees the count reach n, whichever
    // worker it falls on. That worker alone records the latency and credits the sender.
    if (sh.copies[id].fetch_add(1, std::memory_order_acq_rel) + 1 == sh.n) {
        sh.latency[id] = now - sentNs;
        int64_t prev = sh.lastDone.load();
        // Raises lastDone to the maximum: workers finish messages in no fixed order, and a failed
        // exchange reloads prev and compares again.
        while (prev < now && !sh.lastDone.compare_exchange_weak(prev, now)) {
        }
        // The credit is given before the wake-up, so the sender's worker finds the window already
        // open when it looks.
        sh.acked[sender].fetch_add(1, std::memory_order_release);
        uint64_t one = 1;
        // Wakes the worker that owns this sender, the same sender % threads split as in Worker.
        // Without it that thread could sleep out its epoll timeout, and this would add to the
        // measured time.
        if (write(sh.wake[sender % sh.opt.threads], &one, sizeof one) < 0) {
        }
        // Counted last: once done reaches the total, every latency and the final lastDone are
        // already stored.
        sh.done.fetch_add(1);
    }
}

// One generator thread: it sends for its senders as far as their windows allow, then reads what
// has arrived for its members. Senders and members are split alike, so a sender's socket is
// written in the message phase by the thread that also reads it.
void Worker(Shared& sh, int w, int ep) {
    std::vector<char> buf(1 << 16);
    std::vector<int> mySenders;
    std::vector<uint32_t> sent(sh.opt.senders, 0);
    if (sh.sendPhase)
        for (int s = w; s < sh.opt.senders; s += sh.opt.threads) mySenders.push_back(s);
    const int total = sh.opt.senders * sh.opt.messages;
    double cpuAtGo = -1;
    while (!sh.stop.load()) {
        if (sh.go.load()) {
            // Taken at the first pass after go, so the CPU spent on connecting and logging in
            // stays out of threadCpu.
            if (cpuAtGo < 0) cpuAtGo = ThreadCpuSeconds();
            for (int s : mySenders) {
                // Sent minus acked is the number in flight: with a window of 8, 12 sent and 5
                // acked make 7, so one more goes out now.
                uint32_t acked = sh.acked[s].load(std::memory_order_acquire);
                while (sent[s] < static_cast<uint32_t>(sh.opt.messages) &&
                       sent[s] - acked < static_cast<uint32_t>(sh.opt.window)) {
                    // The send time travels inside the message, so the worker that completes it
                    // can work out the latency without asking the sender's thread.
                    int64_t t = NowNs();
                    int64_t first = sh.firstSend.load();
                    // Lowers firstSend to the minimum over all workers, the counterpart of the
                    // lastDone loop in HandleBlock.
                    while (t < first && !sh.firstSend.compare_exchange_weak(first, t)) {
                    }
                    char block[128];
                    int len = snprintf(block, sizeof block, "CMD:  MSG\nDAT:  s%d %u %lld\n\n", s,
                                       sent[s], static_cast<long long>(t));
                    if (!WriteAll(sh.members[s].fd, std::string(block, len))) sh.broken = true;
                    ++sent[s];
                }
            }
            if (sh.done.load() >= total) break;
        }
        epoll_event evs[256];
        // The 2 ms limit lets an idle worker notice go, stop and the final done count, none of
        // which makes a descriptor readable.
        int k = epoll_wait(ep, evs, 256, 2);
        // One timestamp serves the whole pass, so the time spent parsing earlier members' data
        // does not count as latency of later ones.
        int64_t now = NowNs();
        for (int i = 0; i < k; ++i) {
            // UINT32_MAX marks the eventfd; other values are member indexes. Reading it resets its
            // counter, otherwise epoll would report it again at once and the thread would spin.
            if (evs[i].data.u32 == UINT32_MAX) {
                uint64_t v;
                if (read(sh.wake[w], &v, sizeof v) < 0) {
                }
                continue;
            }
            Member& m = sh.members[evs[i].data.u32];
            for (;;) {
                ssize_t r = recv(m.fd, buf.data(), buf.size(), 0);
                if (r > 0) {
                    // Linux does not keep TCP_QUICKACK set for good, so it is requested anew after
                    // every read.
                    if (sh.quickack) {
                        int one = 1;
                        setsockopt(m.fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
                    }
                    m.in.append(buf.data(), static_cast<size_t>(r));
                    size_t pos = 0, end;
                    while ((end = m.in.find("\n\n", pos)) != std::string::npos) {
                        HandleBlock(sh, m, m.in.data() + pos, end + 1 - pos, now);
                        pos = end + 2;
                    }
                    // Removes the complete blocks in one go; a block cut off by the read stays in
                    // front and is finished by the next one.
                    m.in.erase(0, pos);
                    // A short read means the socket was empty, which saves a further recv just to
                    // see EAGAIN. Data arriving later is reported again, since epoll is
                    // level-triggered here.
                    if (static_cast<size_t>(r) < buf.size()) break;
                    continue;
                }
                if (r < 0 && errno == EINTR) continue;
                if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
                    // One lost member means no message can reach all n any more, so the flag ends
                    // the waits in RunLoad early. Dropping the socket from epoll keeps it from
                    // being reported over and over.
                    sh.broken = true;
                    epoll_ctl(ep, EPOLL_CTL_DEL, m.fd, nullptr);
                }
                break;
            }
        }
    }
    if (cpuAtGo >= 0) sh.threadCpu[w] = ThreadCpuSeconds() - cpuAtGo;
}

// Latencies are in milliseconds and the CPU figures in percent of one core. The numbers other than
// setupSec are filled in only for a complete run with a message phase.
struct Result {
    bool ok = false;
    double deliveriesPerSec = 0, p50 = 0, p99 = 0, srvCpu = 0, setupSec = 0;
    double genThreadMax = 0;  // busiest generator thread, % of a core
};

// One run: n members on port; senders send when sendPhase (else: only the
// setup, which for the idle run is the whole point).
// The members are closed at the end, or handed to keep when it is given.
// around, when given, brackets the message phase (0 before, 1 after).
Result RunLoad(const Options& opt, int port, int n, bool floor, bool quickack, bool sendPhase,
               pid_t serverPid, std::vector<int>* keep = nullptr,
               const std::function<void(int)>& around = nullptr) {
    Shared sh;
    sh.opt = opt;
    sh.n = n;
    sh.floor = floor;
    sh.quickack = quickack;
    sh.sendPhase = sendPhase;
    sh.members.resize(n);
    const int total = opt.senders * opt.messages;
    // The trailing parentheses set the counters to zero; without them their start values would be
    // indeterminate.
    sh.copies.reset(new std::atomic<int>[total]());
    sh.acked.reset(new std::atomic<uint32_t>[opt.senders]());
    sh.latency.assign(total, -1);
    sh.threadCpu.assign(opt.threads, 0);

    // All epoll and event descriptors exist before the first worker starts, because workers read
    // sh.wake without a lock and a later push_back could move it.
    std::vector<int> eps;
    for (int w = 0; w < opt.threads; ++w) {
        eps.push_back(epoll_create1(EPOLL_CLOEXEC));
        sh.wake.push_back(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = UINT32_MAX;
        epoll_ctl(eps[w], EPOLL_CTL_ADD, sh.wake[w], &ev);
    }
    std::vector<std::thread> workers;
    for (int w = 0; w < opt.threads; ++w) workers.emplace_back(Worker, std::ref(sh), w, eps[w]);

    Result res;
    int64_t t0 = NowNs();
    bool connected = true;
    int64_t deadline = t0 + static_cast<int64_t>(opt.timeout) * 1000000000LL;
    for (int i = 0; i < n && connected; ++i) {
        // The listen backlog is 5: more connects waiting than that would
        // have their SYNs dropped and retried a second later.
        while (!floor && i - sh.selected.load() >= 4 && !sh.broken && NowNs() < deadline)
            std::this_thread::yield();
        Member& m = sh.members[i];
        m.idx = i;
        m.fd = ConnectTo(port);
        if (m.fd < 0) {
            connected = false;
            break;
        }
        // Made non-blocking only after the connect. A worker reads on after a full buffer, and
        // with a blocking socket that recv could hang and hold up its other members.
        fcntl(m.fd, F_SETFL, fcntl(m.fd, F_GETFL) | O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(eps[i % opt.threads], EPOLL_CTL_ADD, m.fd, &ev);
        if (!floor) WriteAll(m.fd, "CMD:  SRV\nDAT:  bench\n\n");
    }
    // Logins go in groups: one at a time would cost the server a send to
    // every member per login, all at once a burst of member lists.
    while (!floor && connected && sh.selected.load() < n && !sh.broken && NowNs() < deadline)
        usleep(1000);
    // Login i waits until more than i - 64 members have their list: the 65th, i = 64, goes out
    // after the first list has arrived.
    constexpr int kLoginGroup = 64;
    for (int i = 0; i < n && connected && !floor; ++i) {
        while (i - sh.listed.load() >= kLoginGroup && !sh.broken && NowNs() < deadline) usleep(100);
        WriteAll(sh.members[i].fd, "CMD:  LOGIN\nUSER:  u" + std::to_string(i) + "\n\n");
    }
    while (connected && sh.ready.load() < n && !sh.broken && NowNs() < deadline) usleep(1000);
    res.setupSec = (NowNs() - t0) / 1e9;
    bool setupOk = connected && sh.ready.load() == n && !sh.broken;

    double cpu0 = serverPid > 0 ? ProcCpuSeconds(serverPid) : 0;
    if (setupOk && sendPhase) {
        if (around) around(0);
        sh.go = true;
        while (sh.done.load() < total && !sh.broken && NowNs() < deadline) usleep(200);
        if (around) around(1);
    }
    sh.stop = true;
    // After the join no other thread touches sh, so the results below can be read and the
    // descriptors closed.
    for (auto& t : workers) t.join();
    bool complete = setupOk && (!sendPhase || sh.done.load() == total);
    if (complete && sendPhase) {
        // The span runs from the first send to the last completed receipt, leaving setup out. With
        // the defaults 5 * 500 messages to 500 members are 1,250,000 deliveries; in 0.5 s that is
        // 2.5 million per second.
        double secs = (sh.lastDone.load() - sh.firstSend.load()) / 1e9;
        res.deliveriesPerSec = static_cast<double>(sh.deliveries.load()) / secs;
        std::vector<int64_t> lat = sh.latency;
        std::sort(lat.begin(), lat.end());
        // With 2500 sorted latencies, p50 is entry 1250 and p99 entry 2475, turned from
        // nanoseconds into milliseconds.
        res.p50 = lat[lat.size() / 2] / 1e6;
        res.p99 = lat[std::min(lat.size() - 1, lat.size() * 99 / 100)] / 1e6;
        if (serverPid > 0) res.srvCpu = 100.0 * (ProcCpuSeconds(serverPid) - cpu0) / secs;
        for (double c : sh.threadCpu)
            res.genThreadMax = std::max(res.genThreadMax, 100.0 * c / secs);
    }
    res.ok = complete;
    for (int fd : eps) close(fd);
    for (int fd : sh.wake) close(fd);
    for (auto& m : sh.members) {
        // Members never reached because a connect failed still have -1. With keep given, the
        // caller takes over the open sockets and has to close them.
        if (m.fd < 0) continue;
        if (keep)
            keep->push_back(m.fd);
        else
            close(m.fd);
    }
    return res;
}

// Sorts its own copy. For an even count it takes the upper of the two middle values: 1, 2, 3, 4
// give 3. An empty list, when no run succeeded, gives 0.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Gathers the runs of one server in one ACK mode. A failed run raises runs but adds no figures, so
// it shows as ok=2/3 instead of pulling the medians down.
struct Cell {
    std::vector<double> dps, p50, p99, cpu, gen;
    int ok = 0, runs = 0;

    void Add(const Result& r) {
        ++runs;
        if (!r.ok) return;
        ++ok;
        dps.push_back(r.deliveriesPerSec);
        p50.push_back(r.p50);
        p99.push_back(r.p99);
        cpu.push_back(r.srvCpu);
        gen.push_back(r.genThreadMax);
    }
};

// Above it the generator, not the server, sets the pace.
constexpr double kGeneratorBound = 90.0;

void PrintCell(const char* who, const char* mode, const Cell& c) {
    printf(
        "%-6s %-9s ok=%d/%d  deliveries/s=%10.0f  p50=%6.2f ms  p99=%6.2f ms  srv_cpu=%5.1f%%"
        "  gen_thread_max=%5.1f%%%s\n",
        who, mode, c.ok, c.runs, Median(c.dps), Median(c.p50), Median(c.p99), Median(c.cpu),
        Median(c.gen), Median(c.gen) > kGeneratorBound ? "  GENERATOR-BOUND" : "");
}

Options Parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i past the value it takes. An option standing last without a value leaves the
        // default as it was.
        auto num = [&](int& dst) {
            if (i + 1 < argc) dst = std::atoi(argv[++i]);
        };
        const std::map<std::string, int*> numbers = {
            {"--clients", &o.clients}, {"--senders", &o.senders}, {"--messages", &o.messages},
            {"--window", &o.window},   {"--idle", &o.idle},       {"--runs", &o.runs},
            {"--threads", &o.threads}, {"--timeout", &o.timeout},
        };
        if (auto it = numbers.find(a); it != numbers.end())
            num(*it->second);
        else if (a == "--serve")
            o.serve = true;
        else if (a == "--syscalls")
            o.syscalls = true;
        else {
            fprintf(stderr,
                    "usage: chat_fanout_bench [--clients N] [--senders S] [--messages M] "
                    "[--window W] [--idle I] [--runs R] [--threads T] [--timeout SEC] "
                    "[--serve] [--syscalls]\n");
            exit(2);
        }
    }
    // A sender is also a member index, so there can't be more senders than clients. Threads is
    // used as a divisor when work is split, so it has to be at least 1.
    o.senders = std::clamp(o.senders, 1, o.clients);
    o.threads = std::max(1, o.threads);
    return o;
}

// The signal handlers of --serve set this, and volatile sig_atomic_t is the type a handler may
// write.
volatile sig_atomic_t g_stop = 0;

// One more ordinary run with strace counting the server's system calls over
// the message phase only.
void CountSyscalls(const Options& opt, Server& srv) {
    char tmpl[] = "/tmp/chat_fanout_strace.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) return;
    close(fd);
    pid_t tracer = -1;
    // RunLoad calls this right before it lets the senders go and right after the last message is
    // done, so connecting and logging in are not counted.
    auto around = [&](int phase) {
        if (phase == 0) {
            tracer = fork();
            if (tracer == 0) {
                int nul = open("/dev/null", O_RDWR);
                dup2(nul, 1);
                dup2(nul, 2);
                std::string pid = std::to_string(srv.Pid());
                execlp("strace", "strace", "-c", "-f", "-o", tmpl, "-p", pid.c_str(),
                       static_cast<char*>(nullptr));
                _exit(127);
            }
            usleep(500000);  // attached
        } else if (tracer > 0) {
            // On SIGINT strace detaches and writes its summary. Waiting for it to exit makes sure
            // the file is complete before it is read.
            kill(tracer, SIGINT);
            waitpid(tracer, nullptr, 0);
        }
    };
    Result r =
        RunLoad(opt, srv.Port(), opt.clients, false, false, true, srv.Pid(), nullptr, around);
    std::ifstream in(tmpl);
    std::string line;
    std::map<std::string, double> calls;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> w;
        // A row is told by its leading digit, which drops the heading and the rulers. The errors
        // column may be missing, so the name is taken as the last word, while the calls are the
        // fourth in both forms.
        for (std::string x; f >> x;) w.push_back(x);
        // "% time seconds usecs/call calls [errors] syscall"
        if (w.size() >= 5 && std::isdigit(static_cast<unsigned char>(w[0][0])))
            calls[w.back()] = std::atof(w[3].c_str());
    }
    unlink(tmpl);
    if (!r.ok || calls.empty()) {
        printf("syscalls: no count (is strace installed?)\n");
        return;
    }
    const double messages = static_cast<double>(opt.senders) * opt.messages;
    const double deliveries = messages * opt.clients;
    printf("syscalls over the message phase (%.0f messages, %.0f deliveries, under strace):\n",
           messages, deliveries);
    // A call that strace did not list is created in the map as 0 and printed that way.
    for (const char* name : {"sendto", "write", "recvfrom", "epoll_wait", "epoll_ctl"})
        printf("  %-10s %9.0f  per delivery %.3f  per message %.2f\n", name, calls[name],
               calls[name] / deliveries, calls[name] / messages);
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = Parse(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    // Raises the soft limit on open files to the hard one, since every member takes a descriptor
    // here and another in the server. This comes before the first fork so that the children
    // inherit it.
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }

    signal(SIGTERM, StopChildrenAndExit);
    signal(SIGINT, StopChildrenAndExit);
    if (opt.serve) {
        // For ../shared/tools/chat_peers.sh: ours=PORT ours_pid=PID ours_channel=bench.
        Server srv;
        if (!srv.Start()) return 1;
        printf("port=%d pid=%d channel=bench\n", srv.Port(), srv.Pid());
        fflush(stdout);
        // Replaces the handlers only once the server is up. From here a signal just ends the pause
        // loop, and returning from main lets srv's destructor stop the server and remove its
        // directory.
        signal(SIGTERM, [](int) { g_stop = 1; });
        signal(SIGINT, [](int) { g_stop = 1; });
        while (!g_stop) pause();
        return 0;
    }

    setvbuf(stdout, nullptr, _IOLBF, 0);
    printf("# chat fan-out: N=%d S=%d M=%d W=%d runs=%d generator_threads=%d nproc=%ld\n",
           opt.clients, opt.senders, opt.messages, opt.window, opt.runs, opt.threads,
           sysconf(_SC_NPROCESSORS_ONLN));
    Server srv;
    if (!srv.Start()) {
        fprintf(stderr, "morvalend did not start (%s)\n", MORVALEND_PATH);
        return 1;
    }
    const char* modes[] = {"plain", "quickack"};
    Cell ours[2], floor[2];
    for (int r = 0; r < opt.runs; ++r) {
        // Each round runs ours and the floor back to back in both modes, so a drift in the
        // machine's speed touches both sides of the ratio. The server stays up throughout, while
        // the floor is started anew because it serves one set of n members and then ends.
        for (int q = 0; q < 2; ++q) {
            ours[q].Add(RunLoad(opt, srv.Port(), opt.clients, false, q == 1, true, srv.Pid()));
            int floorPort = 0;
            pid_t fp = StartFloor(floorPort, opt.clients);
            TrackChild(fp, true);
            Result f = RunLoad(opt, floorPort, opt.clients, true, q == 1, true, fp);
            kill(fp, SIGTERM);
            // The floor may have ended by itself when its members closed; it stays a zombie until
            // this call, so its pid can't have passed to another process before the kill.
            waitpid(fp, nullptr, 0);
            TrackChild(fp, false);
            floor[q].Add(f);
        }
    }
    printf("# medians; latency = send to the last member's receipt\n");
    for (int q = 0; q < 2; ++q) {
        PrintCell("ours", modes[q], ours[q]);
        PrintCell("floor", modes[q], floor[q]);
        double fl = Median(floor[q].dps);
        // The ratio needs both sides, so a generator at its limit in either one is enough to leave
        // it out.
        double busiest = std::max(Median(ours[q].gen), Median(floor[q].gen));
        if (busiest > kGeneratorBound)
            printf("ratio  %-9s generator-bound (busiest generator thread %.0f%%): not taken\n",
                   modes[q], busiest);
        else
            printf("ratio  %-9s ours/floor=%.2f ours=%.3fM floor=%.3fM\n", modes[q],
                   fl > 0 ? Median(ours[q].dps) / fl : 0, Median(ours[q].dps) / 1e6, fl / 1e6);
    }
    if (opt.syscalls) CountSyscalls(opt, srv);
    // Stopped before the idle part, so that the memory measurement has its server running alone.
    srv.Stop();

    if (opt.idle > 0) {
        Server idle;
        if (!idle.Start()) return 1;
        usleep(200000);
        long empty = ProcStatusKb(idle.Pid(), "VmRSS:");
        // Nothing is sent in this run; one sender and one message just keep the per-message arrays
        // small.
        Options io = opt;
        io.senders = 1;
        io.messages = 1;
        // Holds the members' sockets open past RunLoad. Closed there, they would be gone before
        // the server's memory is read.
        std::vector<int> held;
        Result r = RunLoad(io, idle.Port(), opt.idle, false, false, false, idle.Pid(), &held);
        usleep(200000);
        long full = ProcStatusKb(idle.Pid(), "VmRSS:");
        long hwm = ProcStatusKb(idle.Pid(), "VmHWM:");
        // A busy server keeps up to 8 MiB of free heap and gives it back
        // after a quiet second: what the members themselves hold shows then.
        usleep(1500000);
        long quiet = ProcStatusKb(idle.Pid(), "VmRSS:");
        for (int fd : held) close(fd);
        if (!r.ok) {
            printf("idle   %d members: setup did not complete\n", opt.idle);
        } else {
            // The cost per member is the growth over the empty server: 30000 KiB more with 10000
            // members would be 3.00 KiB each.
            printf(
                "idle   %d logged-in members (setup %.1f s): server RSS empty=%ld KiB "
                "full=%ld KiB peak=%ld KiB  per member=%.2f KiB; once quiet RSS=%ld KiB  "
                "per member=%.2f KiB\n",
                opt.idle, r.setupSec, empty, full, hwm,
                static_cast<double>(full - empty) / opt.idle, quiet,
                static_cast<double>(quiet - empty) / opt.idle);
        }
    }
    return 0;
}

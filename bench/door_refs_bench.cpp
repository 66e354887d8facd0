// Fan-out through the WebSocket door when the text cannot be Shift_JIS:
// messages of emoji and Hangul travel through the server as character
// references and turn back into UTF-8 for every door member. Measured
// against the same run with text of as many characters that Shift_JIS
// holds, on one server, the two kinds taking turns so that the machine's
// load falls on both alike.
//
// N door members in channel "bench"; S of them send M messages each with at
// most W in flight (a message is done when every member, its sender
// included, has it). Prints deliveries/s, p99 from a send to the last
// member, and the server's CPU per delivery, as medians of R runs of each.
//
//   door_refs_bench [--clients N] [--senders S] [--messages M] [--window W]
//                   [--runs R] [--threads T]
// Defaults: N=500 S=5 M=1000 W=8 R=5 T=4. With BENCH_SUMMARY=FILE the goal
// row is appended to FILE for bench/run-all.sh.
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

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"

namespace {

using bench::ConnectTo;
using bench::Frame;
using bench::FreePort;
using bench::NowNs;
using bench::WriteAll;

// User + system CPU of a process, in seconds.
double CpuSeconds(pid_t pid) {
    // Returns 0 when the stat file is missing or too short. Run then works with differences of
    // such zeros, so the pid has to stay alive through a run.
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The process name stands in parentheses and may itself hold spaces or ')', so splitting by
    // spaces starts after the last ')'. That makes f[0] the state letter, and f[11] and f[12] the
    // user and system time.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::vector<std::string> f;
    size_t at = close + 2;
    while (at < stat.size() && f.size() < 13) {
        const size_t sp = stat.find(' ', at);
        f.push_back(stat.substr(at, sp - at));
        at = sp == std::string::npos ? stat.size() : sp + 1;
    }
    if (f.size() < 13) return 0;
    // Both times are in clock ticks: at 100 ticks a second, 250 user and 50 system ticks give 3.0
    // s.
    return static_cast<double>(atoll(f[11].c_str()) + atoll(f[12].c_str())) /
           static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Takes a copy, so sorting leaves the caller's vector alone. An even count gives the upper of the
// two middle values (index 2 of 4), not their mean.
double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Each member sits in one worker's epoll set, so a single thread appends to and parses its buffer
// without a lock. The socket of a sending member is also written by whichever thread calls
// SendNext.
struct Member {
    int fd = -1;
    std::string in;  // bytes not yet a whole frame
};

// State that the main thread and the receive workers share. Arrays per message are indexed by
// sender * messages + number: with 1000 messages each, message 7 of sender 2 is at 2007. Run
// replaces those arrays for each run, while members, sent and sendLock last for all of them.
struct Shared {
    int clients = 0, senders = 0, messages = 0, window = 0;
    std::vector<Member> members;
    // Per message of the current run: members that have it, and its send time.
    std::unique_ptr<std::atomic<int>[]> got;
    std::unique_ptr<int64_t[]> sentAt, doneAt;
    std::unique_ptr<std::atomic<int>[]> sent;  // per sender
    std::unique_ptr<std::mutex[]> sendLock;
    // Raised only after the message's doneAt is stored, so once Run sees the full total it can
    // read all the finish times.
    std::atomic<int> done{0};
    // Set by any thread and not cleared again: one closed member or failed write ends the whole
    // benchmark.
    std::atomic<bool> failed{false};
    std::string text;  // the current run's text
};

// Sends the next message of sender s. Run calls it to fill the window, and OnText calls it from
// the workers, so two threads may send for one sender at once. The lock is held through the write
// to keep their frames from mixing on the socket.
void SendNext(Shared& sh, int s) {
    std::lock_guard<std::mutex> lock(sh.sendLock[s]);
    const int seq = sh.sent[s].load();
    // Nothing left to send: the window simply empties as the last messages arrive.
    if (seq >= sh.messages) return;
    sh.sent[s].store(seq + 1);
    // Taken before the write, so the latency includes the time spent writing but not the wait for
    // the lock.
    sh.sentAt[s * sh.messages + seq] = NowNs();
    // The text starts with "sender.number ", for example "2.7 ", which OnText parses to find the
    // message again.
    const std::string block =
        "CMD:MSG\nDAT:" + std::to_string(s) + "." + std::to_string(seq) + " " + sh.text + "\n\n";
    if (!WriteAll(sh.members[static_cast<size_t>(s)].fd, Frame(block))) sh.failed = true;
}

// One whole server frame's payload: a message's sender and number.
void OnText(Shared& sh, const char* p, size_t n) {
    // Logins, member lists and other commands are no deliveries and are dropped here.
    if (n < 8 || memcmp(p, "CMD:MSG\n", 8) != 0) return;
    const char* end = p + n;
    const char* dat = nullptr;
    // Looks for DAT: at the start of a line, passing over any lines before it. The bound keeps all
    // five compared bytes inside the payload.
    for (const char* q = p; q + 5 <= end; ++q)
        if (q[0] == '\n' && memcmp(q + 1, "DAT:", 4) == 0) {
            dat = q + 5;
            break;
        }
    if (!dat) return;
    char* after = nullptr;
    const long s = strtol(dat, &after, 10);
    if (!after || *after != '.') return;
    const long seq = strtol(after + 1, nullptr, 10);
    // The numbers come off the wire and index the arrays, so they are checked against the run's
    // ranges first.
    if (s < 0 || s >= sh.senders || seq < 0 || seq >= sh.messages) return;
    const size_t k = static_cast<size_t>(s * sh.messages + seq);
    // fetch_add returns the count before the addition, so just one thread sees the last copy: with
    // 500 clients, the one that gets 499 back. That thread stamps the message and sends the next
    // one, which keeps the window at its size.
    if (sh.got[k].fetch_add(1) + 1 == sh.clients) {
        sh.doneAt[k] = NowNs();
        sh.done.fetch_add(1);
        SendNext(sh, static_cast<int>(s));
    }
}

// Whole frames from the front of m.in (the server's frames are unmasked).
void Frames(Shared& sh, Member& m) {
    // The cursor moves over all whole frames and the buffer is cut once at the end, which saves
    // moving the rest for each frame. OnText must not change m.in, as b points into it.
    size_t at = 0;
    const auto* b = reinterpret_cast<const unsigned char*>(m.in.data());
    for (;;) {
        const size_t left = m.in.size() - at;
        if (left < 2) break;
        // Lengths up to 125 stand in the second byte. 126 means that two more bytes hold the
        // length, high byte first (1 and 44 give 300), and 127 means eight.
        size_t head = 2, len = b[at + 1] & 0x7F;
        if (len == 126) {
            if (left < 4) break;
            head = 4;
            len = static_cast<size_t>(b[at + 2]) << 8 | b[at + 3];
        } else if (len == 127) {
            if (left < 10) break;
            head = 10;
            len = 0;
            for (int i = 2; i < 10; ++i) len = len << 8 | b[at + static_cast<size_t>(i)];
        }
        // The frame's tail has not arrived yet. Its bytes stay in m.in until a later recv
        // completes it.
        if (left < head + len) break;
        // Opcode 1 is a text frame. Frames of other kinds are stepped over by their length.
        if ((b[at] & 0x0F) == 1) OnText(sh, m.in.data() + at + head, len);
        at += head + len;
    }
    m.in.erase(0, at);
}

// One worker's loop over its share of the members. The 50 ms timeout bounds how long it takes to
// notice stop when no data comes.
void Receive(Shared& sh, int ep, std::atomic<bool>& stop) {
    static thread_local char buf[1 << 16];
    epoll_event evs[256];
    while (!stop.load()) {
        const int k = epoll_wait(ep, evs, 256, 50);
        for (int i = 0; i < k; ++i) {
            Member& m = sh.members[evs[i].data.u32];
            ssize_t n;
            while ((n = recv(m.fd, buf, sizeof buf, 0)) > 0)
                m.in.append(buf, static_cast<size_t>(n));
            // EAGAIN is the normal end of the read loop. A closed socket leaves the epoll set
            // because it would otherwise be reported as ready on each pass; main closes the
            // descriptor later.
            if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
                sh.failed = true;
                epoll_ctl(ep, EPOLL_CTL_DEL, m.fd, nullptr);
            }
            Frames(sh, m);
        }
    }
}

// Deliveries per second, milliseconds, and microseconds of server CPU. All stay zero when a run
// does not complete, and sh.failed tells the caller to discard them.
struct Figures {
    double dps = 0, p99Ms = 0, usPerDelivery = 0;
};

// Plays one run: resets the counters, fills each sender's window, then only waits, as the workers
// send each following message from OnText. The members must be logged in and the workers running.
Figures Run(Shared& sh, pid_t server, const std::string& text) {
    const int total = sh.senders * sh.messages;
    sh.text = text;
    sh.got.reset(new std::atomic<int>[static_cast<size_t>(total)]);
    sh.sentAt.reset(new int64_t[static_cast<size_t>(total)]);
    sh.doneAt.reset(new int64_t[static_cast<size_t>(total)]);
    // Before C++20, new leaves these atomics without a value. The two time arrays need no
    // clearing, since they are read only once all messages are done.
    for (int k = 0; k < total; ++k) sh.got[k].store(0);
    for (int s = 0; s < sh.senders; ++s) sh.sent[s].store(0);
    sh.done.store(0);
    const double cpu0 = CpuSeconds(server);
    const int64_t t0 = NowNs();
    for (int s = 0; s < sh.senders; ++s)
        for (int w = 0; w < sh.window; ++w) SendNext(sh, s);
    const int64_t limit = t0 + 120'000'000'000LL;
    while (sh.done.load() < total && !sh.failed.load() && NowNs() < limit) usleep(1000);
    const int64_t t1 = NowNs();
    const double cpu1 = CpuSeconds(server);
    Figures f;
    if (sh.done.load() < total) {
        sh.failed = true;
        return f;
    }
    // The rate ends at the last delivery rather than at t1, so the sleep of the polling loop above
    // does not count.
    int64_t last = 0;
    std::vector<double> lat;
    for (int k = 0; k < total; ++k) {
        last = std::max(last, sh.doneAt[k]);
        lat.push_back(static_cast<double>(sh.doneAt[k] - sh.sentAt[k]) / 1e6);
    }
    std::sort(lat.begin(), lat.end());
    const double deliveries = static_cast<double>(total) * sh.clients;
    f.dps = deliveries / (static_cast<double>(last - t0) / 1e9);
    // With 5000 messages the index is 0.99 * 4999 = 4949.01, cut to 4949: the 4950th shortest
    // latency.
    f.p99Ms = lat[static_cast<size_t>(0.99 * static_cast<double>(lat.size() - 1))];
    // For example, 2.5 s of CPU over 5000 messages to 500 members (2,500,000 deliveries) is 1 us
    // each.
    f.usPerDelivery = (cpu1 - cpu0) * 1e6 / deliveries;
    (void)t1;
    return f;
}

// count characters of unit, again and again.
std::string Repeat(const std::string& unit, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += unit;
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    int clients = 500, senders = 5, messages = 1000, window = 8, runs = 5, threads = 4;
    // Options are read in pairs, so a last argument without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const int v = atoi(argv[i + 1]);
        if (a == "--clients")
            clients = v;
        else if (a == "--senders")
            senders = v;
        else if (a == "--messages")
            messages = v;
        else if (a == "--window")
            window = v;
        else if (a == "--runs")
            runs = v;
        else if (a == "--threads")
            threads = v;
        else {
            fprintf(stderr, "door_refs_bench: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    // The senders are the first members, so there cannot be more of them than clients. threads is
    // a divisor when the members are shared out below.
    if (senders > clients || clients < 1 || runs < 1 || threads < 1) return 2;
    // Writing to a closed socket then returns an error instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    // 40 characters each: Shift_JIS holds every one of the first; none of
    // the second (Hangul and emoji, 3 and 4 bytes of UTF-8 each).
    const std::string plain = Repeat("会議のお茶ですね", 5);
    // One unit is 6 * 3 + 2 * 4 = 26 bytes, so this text has 130 bytes against 120 for the plain
    // one.
    const std::string refs = Repeat("한국어텍스트😀👍", 5);

    char tmpl[] = "/tmp/door_refs.XXXXXX";
    if (!mkdtemp(tmpl)) return 1;
    const std::string dir = tmpl;
    const int webPort = FreePort(), chatPort = FreePort();
    const pid_t server = bench::StartMorvalend(dir, webPort, chatPort, "refs");
    // Each way out after the server's start has to call this. Waiting for the process to end comes
    // before removing the directory it works in.
    auto stopServer = [&] {
        kill(server, SIGTERM);
        waitpid(server, nullptr, 0);
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    };
    bool up = false;
    // Tries for about 5 s, 10 ms apart, until the web port accepts a connection.
    for (int i = 0; i < 500 && !up; ++i) {
        const int fd = ConnectTo(webPort);
        if (fd >= 0) {
            close(fd);
            up = true;
        } else {
            usleep(10000);
        }
    }
    if (!up) {
        fprintf(stderr, "morvalend did not start\n");
        stopServer();
        return 1;
    }

    Shared sh;
    sh.clients = clients;
    sh.senders = senders;
    sh.messages = messages;
    sh.window = window;
    sh.members.resize(static_cast<size_t>(clients));
    sh.sent.reset(new std::atomic<int>[static_cast<size_t>(senders)]);
    sh.sendLock.reset(new std::mutex[static_cast<size_t>(senders)]);

    // Log everyone in, a few at a time (the listen backlog is small), and
    // read until the server has been quiet: every member list and addition.
    const int setupEp = epoll_create1(EPOLL_CLOEXEC);
    static char buf[1 << 16];
    int answered = 0;
    std::vector<bool> heard(static_cast<size_t>(clients));
    auto drain = [&](int timeoutMs) {
        epoll_event evs[256];
        const int k = epoll_wait(setupEp, evs, 256, timeoutMs);
        for (int i = 0; i < k; ++i) {
            const uint32_t at = evs[i].data.u32;
            ssize_t n;
            while ((n = recv(sh.members[at].fd, buf, sizeof buf, 0)) > 0)
                if (!heard[at]) {
                    heard[at] = true;
                    ++answered;
                }
            if (n == 0) sh.failed = true;
        }
        return k;
    };
    const auto setup0 = std::chrono::steady_clock::now();
    for (int i = 0; i < clients && !sh.failed; ++i) {
        // i - answered is the number of members connected but not yet heard from. At i = 10 with 6
        // answered, the loop reads until a seventh has answered; 5 s without any data is a
        // failure.
        while (i - answered >= 4 && !sh.failed)
            if (drain(5000) == 0) sh.failed = true;
        const int fd = ConnectTo(webPort);
        if (fd < 0) {
            sh.failed = true;
            break;
        }
        const std::string hello =
            "GET /chat HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(webPort) +
            "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
            "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n" +
            Frame("CMD:SRV\nDAT:bench\n\n") +
            Frame("CMD:LOGIN\nUSER:r" + std::to_string(i) + "\n\n");
        if (!WriteAll(fd, hello)) sh.failed = true;
        // Must come before the socket is polled: drain and Receive read until EAGAIN, and a
        // blocking socket would hang them in recv.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        sh.members[static_cast<size_t>(i)].fd = fd;
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(setupEp, EPOLL_CTL_ADD, fd, &ev);
    }
    // Also drops the upgrade answers and the set-up frames unparsed. Frames counts on this, as it
    // takes the first byte it gets to be the start of a frame.
    while (!sh.failed && drain(500) > 0) {
    }
    close(setupEp);
    if (sh.failed) {
        fprintf(stderr, "setting up %d door members failed\n", clients);
        stopServer();
        return 1;
    }
    printf(
        "door fan-out, Unicode references against Shift_JIS text: %d door members, %d senders, "
        "%d messages each, %d in flight, %d runs of each (set-up %.1f s, nproc %u)\n",
        clients, senders, messages, window, runs,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - setup0).count(),
        std::thread::hardware_concurrency());
    printf("  text: %zu bytes of UTF-8 (Shift_JIS text) and %zu (references), 40 characters each\n",
           plain.size(), refs.size());

    std::atomic<bool> stop{false};
    std::vector<int> eps;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) eps.push_back(epoll_create1(EPOLL_CLOEXEC));
    // Member 6 of a run with 4 threads goes to set 2. No member may be in two sets, or two workers
    // would share its buffer.
    for (int i = 0; i < clients; ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u32 = static_cast<uint32_t>(i);
        epoll_ctl(eps[static_cast<size_t>(i % threads)], EPOLL_CTL_ADD,
                  sh.members[static_cast<size_t>(i)].fd, &ev);
    }
    for (int t = 0; t < threads; ++t)
        workers.emplace_back(Receive, std::ref(sh), eps[static_cast<size_t>(t)], std::ref(stop));

    std::vector<Figures> ofPlain, ofRefs;
    // A failed run leaves the inner loop by break, and the condition here then ends the outer one.
    for (int r = 0; r < runs && !sh.failed; ++r)
        for (bool bRefs : {false, true}) {
            const Figures f = Run(sh, server, bRefs ? refs : plain);
            if (sh.failed) break;
            printf(
                "  run %d %-16s %6.3fM deliveries/s  p99 %6.2f ms  server CPU %.3f us/delivery\n",
                r + 1, bRefs ? "references" : "Shift_JIS text", f.dps / 1e6, f.p99Ms,
                f.usPerDelivery);
            (bRefs ? ofRefs : ofPlain).push_back(f);
        }
    // The workers are joined before any descriptor is closed, so none of them polls or reads a
    // closed one. The server is stopped ahead of the failure check, so both outcomes clean up.
    stop = true;
    for (std::thread& t : workers) t.join();
    for (int ep : eps) close(ep);
    for (Member& m : sh.members) close(m.fd);
    stopServer();
    if (sh.failed) {
        fprintf(stderr, "a run did not complete (a member closed, or 120 s passed)\n");
        return 1;
    }

    auto med = [](const std::vector<Figures>& v, double Figures::*field) {
        std::vector<double> x;
        for (const Figures& f : v) x.push_back(f.*field);
        return Median(x);
    };
    const double dPlain = med(ofPlain, &Figures::dps), dRefs = med(ofRefs, &Figures::dps);
    const double pPlain = med(ofPlain, &Figures::p99Ms), pRefs = med(ofRefs, &Figures::p99Ms);
    const double cPlain = med(ofPlain, &Figures::usPerDelivery),
                 cRefs = med(ofRefs, &Figures::usPerDelivery);
    // Above 1 means that references were faster: 1.94M against 2.00M deliveries/s gives 0.97,
    // which meets the goal.
    const double ratio = dRefs / dPlain;
    const bool met = ratio >= 0.95;
    printf(
        "medians: references %.3fM/s, Shift_JIS text %.3fM/s: %.2fx (goal >= 0.95x, %s); "
        "p99 %.2f / %.2f ms; CPU per delivery %.3f / %.3f us (%.2fx)\n",
        dRefs / 1e6, dPlain / 1e6, ratio, met ? "met" : "MISSED", pRefs, pPlain, cRefs, cPlain,
        cRefs / cPlain);
    // Appends one row of tab-separated fields. If the file cannot be opened, the row is left out
    // and the result stays the same.
    if (const char* summary = getenv("BENCH_SUMMARY")) {
        if (FILE* out = fopen(summary, "a")) {
            fprintf(out,
                    "door %d members, Unicode references (deliveries/s)\t%.2fM/s\tours, Shift_JIS "
                    "text %.2fM\t%.2fx\t>= 0.95x\t%s\tno peer converts references; medians of %d; "
                    "p99 %.2f / %.2f ms; server CPU/delivery %.3f / %.3f us\t-\t-\n",
                    clients, dRefs / 1e6, dPlain / 1e6, ratio, met ? "met" : "MISSED", runs, pRefs,
                    pPlain, cRefs, cPlain);
            fclose(out);
        }
    }
    // A missed goal still exits with 0; it shows only in the printed text and the summary row.
    return 0;
}

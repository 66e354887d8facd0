// Room-log download, measured from outside against the real morvalend.
//
// For chat logs of 1 MiB and 32 MiB (chat-like lines, so deflate has real
// work): time to the first byte of the answer and to its end, over R runs.
// The worker is throttled on purpose (32 KiB per 10 ms, about 3.3 MB/s of
// log), so these times are mostly its pauses.
//
// The figure to watch is the other clients: a small file is fetched over and
// over, first with the server idle, then while a 32 MiB archive is being
// built; its latency must stay the same, since the loop thread is never held
// up by the worker. The loop thread's CPU time during the build is printed
// too (close to zero: it waits for close only, it does not poll the flag).
//
//   roomlog_bench [--runs R] [--small N]     defaults: R=3, N=300 (about 90 s)
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/Daemon.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

struct Timed {
    double firstByte = 0;
    double total = 0;
    size_t bytes = 0;
    bool ok = false;  // a 200 whose body has the announced length
};

Timed Fetch(int port, const std::string& target, std::atomic<bool>* pFirst = nullptr) {
    Timed t;
    auto start = Clock::now();
    int fd = support::Connect(port);
    if (fd < 0) return t;
    support::SendAll(fd, "GET " + target + " HTTP/1.0\r\n\r\n");
    std::string got;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 120000) <= 0) break;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        if (got.empty()) {
            t.firstByte = Ms(Clock::now() - start);
            if (pFirst) pFirst->store(true);
        }
        got.append(buf, static_cast<size_t>(n));
    }
    t.total = Ms(Clock::now() - start);
    close(fd);
    size_t head = got.find("\r\n\r\n");
    size_t cl = got.find("Content-length: ");
    if (got.rfind("HTTP/1.0 200", 0) == 0 && head != std::string::npos && cl != std::string::npos)
        t.ok = std::stoull(got.substr(cl + 16)) == got.size() - head - 4;
    t.bytes = head == std::string::npos ? 0 : got.size() - head - 4;
    return t;
}

// Chat-like log lines: time, name, a few words.
std::string ChatLines(size_t bytes, unsigned seed) {
    static const char* const kWords[] = {"hello", "yes",   "no",     "maybe", "tomorrow", "lunch",
                                         "server", "log",  "again",  "thanks", "see",     "you",
                                         "later",  "what", "really", "ok",     "fine",    "good"};
    std::mt19937 rng(seed);
    std::string out;
    out.reserve(bytes + 200);
    char stamp[32];
    while (out.size() < bytes) {
        snprintf(stamp, sizeof stamp, "(%02u:%02u) user%u >> ", static_cast<unsigned>(rng() % 24),
                 static_cast<unsigned>(rng() % 60), static_cast<unsigned>(rng() % 40));
        out += stamp;
        for (unsigned n = 2 + rng() % 12; n > 0; --n) {
            out += kWords[rng() % std::size(kWords)];
            out += n > 1 ? " " : "\r\n";
        }
    }
    return out;
}

// utime + stime of one thread of pid, in milliseconds.
double ThreadCpuMs(pid_t pid, pid_t tid) {
    std::string stat = support::ReadFile("/proc/" + std::to_string(pid) + "/task/" +
                                         std::to_string(tid) + "/stat");
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return -1;
    std::vector<std::string> fields;
    std::string f;
    for (size_t i = paren + 2; i < stat.size(); ++i) {
        if (stat[i] == ' ') {
            fields.push_back(f);
            f.clear();
        } else {
            f += stat[i];
        }
    }
    if (fields.size() < 13) return -1;
    double ticks = std::stod(fields[11]) + std::stod(fields[12]);
    return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct Latency {
    std::vector<double> ms;
    void Print(const char* what) const {
        printf("  %-34s n=%-5zu p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", what, ms.size(),
               Percentile(ms, 0.5), Percentile(ms, 0.99),
               ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()));
    }
};

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    int small = 300;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string a = argv[i];
        if (a == "--runs") runs = atoi(argv[i + 1]);
        if (a == "--small") small = atoi(argv[i + 1]);
    }

    support::Daemon d;
    namespace fs = std::filesystem;
    fs::create_directories(d.dir / "root");
    fs::create_directories(d.dir / "tmp");
    support::WriteFile(d.dir / "root/index.htm", "KEY=###KEYCODE###\n");
    support::WriteFile(d.dir / "root/small.txt", std::string(1024, 's'));
    d.env["TMPDIR"] = d.dir / "tmp";
    d.WriteSettings("Root=" + d.dir / "root/" + "\n", "", "", "[bench]\n");
    if (!d.Start()) {
        fprintf(stderr, "morvalend did not start: %s\n", d.Stderr().c_str());
        return 1;
    }

    // A member with the key of a served page.
    std::string page = support::HttpRaw(d.webPort, "GET /index.htm HTTP/1.0\r\n\r\n");
    size_t at = page.find("KEY=");
    std::string key = page.substr(at + 4, page.find('\n', at) - at - 4);
    int chat = support::Connect(d.chatPort);
    support::SendAll(chat, "CMD:xxSRV\nDAT:xxbench\n\nCMD:xxLOGIN\nUSER:xxbench\nKEY:xx" + key + "\n\n");
    std::string pending, got;
    support::RecvUntil(chat, "CMD:USR", pending, got);
    std::string logPath;
    for (int i = 0; i < 100 && logPath.empty(); ++i) {
        for (auto& e : fs::directory_iterator(d.dir / "chat_log"))
            if (e.path().filename().string().rfind("bench_", 0) == 0) logPath = e.path().string();
        if (logPath.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (logPath.empty()) {
        fprintf(stderr, "no chat log\n");
        return 1;
    }
    const std::string target = "/MorvalenLog.zip?room=bench&key=" + key;

    printf("room-log download (morvalend, loopback, %d runs each)\n", runs);
    size_t logSize = fs::file_size(logPath);
    for (size_t mib : {1, 32}) {
        size_t want = mib << 20;
        std::string pad = ChatLines(want - std::min(want, logSize), static_cast<unsigned>(mib));
        FILE* f = fopen(logPath.c_str(), "ab");
        fwrite(pad.data(), 1, pad.size(), f);
        fclose(f);
        logSize = fs::file_size(logPath);
        std::vector<double> first, total;
        size_t archive = 0;
        bool ok = true;
        for (int r = 0; r < runs; ++r) {
            Timed t = Fetch(d.webPort, target);
            ok = ok && t.ok;
            first.push_back(t.firstByte);
            total.push_back(t.total);
            archive = t.bytes;
        }
        printf("  log %2zu MiB (%zu bytes) -> archive %zu bytes%s\n", mib, logSize, archive,
               ok ? "" : "  [BAD ANSWER]");
        printf("    first byte: median %8.1f ms  min %8.1f ms   total: median %8.1f ms  min %8.1f ms"
               "   (%.2f MB/s of log)\n",
               Percentile(first, 0.5), *std::min_element(first.begin(), first.end()),
               Percentile(total, 0.5), *std::min_element(total.begin(), total.end()),
               static_cast<double>(logSize) / 1e6 / (Percentile(total, 0.5) / 1000.0));
    }

    // Other clients: a 1 KiB file, idle server, then during a 32 MiB build.
    printf("small file (1 KiB) while the server is idle and while a %zu-byte log is archived\n",
           logSize);
    Latency idle, busy;
    for (int i = 0; i < small; ++i) {
        Timed t = Fetch(d.webPort, "/small.txt");
        if (t.ok) idle.ms.push_back(t.total);
    }
    std::atomic<bool> firstByte{false};
    Timed download;
    std::thread downloader([&] { download = Fetch(d.webPort, target, &firstByte); });
    int failed = 0;
    while (!firstByte.load()) {
        Timed t = Fetch(d.webPort, "/small.txt");
        if (t.ok)
            busy.ms.push_back(t.total);
        else
            ++failed;
    }
    downloader.join();
    idle.Print("idle server");
    busy.Print("during the archive build");
    printf("  (%d small answers failed; download %s)\n", failed, download.ok ? "complete" : "BAD");

    // A build with no other traffic: what the loop thread spends while the
    // worker runs (a loop that polled the ready flag would use a whole core).
    std::atomic<bool> quietFirst{false};
    Timed quiet;
    auto quietStart = Clock::now();
    std::thread quietDownloader([&] { quiet = Fetch(d.webPort, target, &quietFirst); });
    // The request, its routing and the log copy happen in the first moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    double cpuBefore = ThreadCpuMs(d.pid, d.pid);
    while (!quietFirst.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double cpuAfter = ThreadCpuMs(d.pid, d.pid);
    double waitedMs = Ms(Clock::now() - quietStart) - 300;
    quietDownloader.join();
    printf("  loop thread CPU over %.0f ms of building (no other traffic): %.0f ms\n", waitedMs,
           cpuAfter - cpuBefore);

    close(chat);
    d.Stop();
    size_t left = 0;
    for (auto& e : fs::directory_iterator(d.dir / "tmp"))
        if (e.path().filename().string().rfind("Mor", 0) == 0) ++left;
    printf("temporary files left: %zu\n", left);
    return download.ok && quiet.ok && left == 0 ? 0 : 1;
}

// Search over a channel's chat logs, measured from outside against the real
// morvalend: about 100 MB of logs (a year of daily runs), searched page by
// page by one door member alone, then by 20 at once.
//
// The figure to watch is the chat: one TCP member's message to another is
// timed over and over before the searches, while the 20 search, and after;
// its p99 must stay what it was, since every search runs on the workers.
//
//   search_bench [--mb N] [--searchers N]     defaults: 100 MB, 20
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "../tests/support/ClientFrame.h"
#include "../tests/support/Daemon.h"

namespace {

using Clock = std::chrono::steady_clock;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes the samples by value, so sorting leaves the caller's order alone. The index is the nearest
// rank, rounded half up: 1000 samples at p 0.99 give 989.51 and so index 989, and 20 samples at p
// 0.5 give index 10, the upper of the two middle ones. An empty set yields 0.
double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// A year of daily logs; one line in 5000 holds the word looked for.
size_t WriteLogs(const std::string& folder, size_t nBytes) {
    std::filesystem::create_directories(folder);
    // The fixed seed makes the text the same on each run with the same size, so figures from
    // different runs compare.
    std::mt19937 rng(7);
    const char* words[] = {"hello",   "lunch",
                           "meeting", "\x82\xa8\x92\x83",  // お茶
                           "deploy",  "\x89\xef\x8b\x63",  // 会議
                           "coffee",  "tomorrow",
                           "release", "ok"};
    // 100,000,000 bytes make 273,972 a day. Each file ends with the line that reaches this size,
    // so the sum comes out slightly above nBytes; the real total is what the function returns.
    const size_t nDays = 365, perDay = nBytes / nDays;
    size_t total = 0, nLine = 0;
    for (size_t day = 0; day < nDays; ++day) {
        tm date{};
        date.tm_year = 126;  // 2026, a day at a time
        // mktime below turns a day past the end of January into the right month: day 40 gives 41
        // January, which becomes 10 February. Noon keeps a daylight-saving shift from changing the
        // date.
        date.tm_mday = static_cast<int>(day) + 1;
        date.tm_hour = 12;
        mktime(&date);
        char name[64];
        snprintf(name, sizeof name, "bench_26_%02d%02d_0800.txt", date.tm_mon + 1, date.tm_mday);
        std::string text;
        int minute = 8 * 60;
        while (text.size() < perDay) {
            char stamp[32];
            snprintf(stamp, sizeof stamp, "(%02d:%02d) user%u >> ", minute / 60 % 24, minute % 60,
                     static_cast<unsigned>(rng() % 40));
            text += stamp;
            for (int w = 0, n = 4 + static_cast<int>(rng() % 12); w < n; ++w)
                text += std::string(words[rng() % 10]) + " ";
            // nLine runs on across the files, so the spacing of 5000 holds over day boundaries
            // too. A line gets the word at most once, which lets a count of lines stand for a
            // count of hits.
            if (++nLine % 5000 == 0) text += "needle";
            text += "\r\n";
            // About every eighth line moves the clock on, and it stops at 23:58, so the times
            // within one file never run backwards past midnight.
            if (rng() % 8 == 0 && minute < 23 * 60 + 58) ++minute;
        }
        support::WriteFile(folder + "/" + name, text);
        total += text.size();
    }
    return total;
}

// A door member: the upgrade, then whole text frames.
class CDoor {
public:
    // The answer's header is read here, into the same m_pending that Next parses, so that Next
    // starts at the first frame.
    explicit CDoor(int port) : m_fd(support::Connect(port)) {
        support::SendAll(m_fd,
                         "GET /chat HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                         "Sec-WebSocket-Version: 13\r\n\r\n");
        std::string head;
        support::RecvUntil(m_fd, "\r\n\r\n", m_pending, head, 5000);
    }
    // The door owns its socket, so one object alone may hold it; main keeps the doors behind
    // unique_ptr, which moves the pointer and not the door.
    ~CDoor() { close(m_fd); }
    void Send(const std::string& text) { support::SendAll(m_fd, support::ClientFrame(0x81, text)); }
    // The next text frame; "" on time-out.
    std::string Next(int timeoutMs = 60000) {
        for (;;) {
            // The buffer is looked at before any waiting, because one recv may have brought
            // several frames and poll would not report those already taken from the socket.
            if (m_pending.size() >= 2) {
                const auto b1 = static_cast<unsigned char>(m_pending[1]) & 0x7F;
                size_t head = 2, len = b1;
                // A length of 126 means that the next two bytes hold the real one, high byte
                // first: 0x01 0x2C is 300. 127 means eight such bytes.
                if (b1 == 126 && m_pending.size() >= 4) {
                    head = 4;
                    len = static_cast<unsigned char>(m_pending[2]) << 8 |
                          static_cast<unsigned char>(m_pending[3]);
                } else if (b1 == 127 && m_pending.size() >= 10) {
                    head = 10;
                    len = 0;
                    for (int i = 2; i < 10; ++i)
                        len = len << 8 |
                              static_cast<unsigned char>(m_pending[static_cast<size_t>(i)]);
                } else if (b1 >= 126) {
                    // The extended length has not fully arrived yet; head 0 marks this and sends
                    // the loop on to read more.
                    head = 0;
                }
                if (head && m_pending.size() >= head + len) {
                    const int opcode = m_pending[0] & 0x0F;
                    std::string payload = m_pending.substr(head, len);
                    m_pending.erase(0, head + len);
                    // Frames of any other opcode are taken out of the buffer and dropped, and the
                    // loop then tries the bytes behind them.
                    if (opcode == 1) return payload;
                    continue;
                }
            }
            pollfd p{m_fd, POLLIN, 0};
            // The time-out covers each wait, not the whole call, so a frame arriving in pieces
            // starts it anew with each piece. A closed or failed connection gives the same "" as a
            // time-out.
            if (poll(&p, 1, timeoutMs) <= 0) return "";
            char buf[65536];
            ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n <= 0) return "";
            m_pending.append(buf, static_cast<size_t>(n));
        }
    }
    // The next SEARCH answer, chat passed over.
    std::string Answer() {
        for (std::string t; !(t = Next()).empty();)
            if (t.rfind("CMD:SEARCH\n", 0) == 0) return t;
        return "";
    }

private:
    int m_fd;
    std::string m_pending;
};

// Value of one "KEY:value" line. The leading newline in the pattern keeps a key from matching
// inside another key or a value, and means that the first line of the block is never found. The 2
// added to the key's length skips that newline and the colon. A missing key and an empty value
// both give "".
std::string Value(const std::string& block, const std::string& key) {
    const size_t at = block.find("\n" + key + ":");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return block.substr(from, block.find('\n', from) - from);
}

// Totals over all pages of one search. ms is wall time and includes the pauses after busy answers.
struct CSearchRun {
    double ms = 0;
    size_t hits = 0, pages = 0, bytes = 0, busy = 0;
};

// Every page of one search, "more" after "more" until the logs end.
CSearchRun SearchAll(CDoor& door, const std::string& words) {
    CSearchRun r;
    const auto start = Clock::now();
    std::string more;
    for (;;) {
        door.Send("CMD:SEARCH\nWORDS:" + words + (more.empty() ? "" : "\nMORE:" + more) + "\n\n");
        std::string a = door.Answer();
        // No answer within the time-out, or a lost connection, ends the search with the totals so
        // far.
        if (a.empty()) break;
        if (Value(a, "RES") != "OK") {  // busy: the pool's queue is full
            // more is left unchanged, so the retry asks for the same page again and no page is
            // skipped or counted twice.
            ++r.busy;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        ++r.pages;
        r.hits += static_cast<size_t>(atoi(Value(a, "LINE").c_str()));
        r.bytes += static_cast<size_t>(atoll(Value(a, "READ").c_str()));
        more = Value(a, "MORE");
        if (more.empty()) break;
    }
    r.ms = Ms(Clock::now() - start);
    return r;
}

// Each socket has its own buffer for bytes read past the block asked for: pending belongs to recv,
// sendPending to send. They must live as long as the sockets, or the start of the next block would
// be lost.
struct CProbe {
    int send, recv;
    std::string pending, sendPending;
};

// One chat message from a member to another, timed to its arrival.
double ProbeOnce(CProbe& p, int n) {
    // The clock stops when the receiver has the message; reading the sender's echo comes after and
    // is not timed, but keeps echoes from piling up on that socket. Other blocks are passed over.
    // A message that does not arrive counts as 10000 ms, so it shows in the maximum.
    const auto start = Clock::now();
    support::SendAll(p.send, "CMD:\x81\x40MSG\nDAT:\x81\x40probe " + std::to_string(n) + "\n\n");
    std::string got;
    do {
        if (!support::RecvUntil(p.recv, "\n\n", p.pending, got, 10000)) return 10000;
    } while (got.rfind("CMD:MSG\n", 0) != 0);
    const double ms = Ms(Clock::now() - start);
    do {  // its own echo
        if (!support::RecvUntil(p.send, "\n\n", p.sendPending, got, 10000)) break;
    } while (got.rfind("CMD:MSG\n", 0) != 0);
    return ms;
}

// With stop already true this takes exactly nMin samples; with stop false it goes on until another
// thread sets it, and still takes at least nMin. n is the caller's, so message numbers run on from
// phase to phase.
std::vector<double> ProbeFor(CProbe& p, std::atomic<bool>& stop, size_t nMin, int& n) {
    std::vector<double> ms;
    while (!stop.load() || ms.size() < nMin) {
        ms.push_back(ProbeOnce(p, n++));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ms;
}

int Login(int port, const std::string& user, std::string& pending) {
    int fd = support::Connect(port);
    // The literal is split before "bench" because b and e are hex digits and would otherwise be
    // read as part of the \x40 escape.
    support::SendAll(fd,
                     "CMD:\x81\x40SRV\nDAT:\x81\x40"
                     "bench\n\n");
    std::string got;
    support::RecvUntil(fd, "\n\n", pending, got, 5000);
    support::SendAll(fd, "CMD:\x81\x40LOGIN\nUSER:\x81\x40" + user + "\n\n");
    support::RecvUntil(fd, "\n\n", pending, got, 5000);  // the login
    support::RecvUntil(fd, "\n\n", pending, got, 5000);  // the member list
    return fd;
}

void Print(const char* what, const std::vector<double>& ms) {
    printf("  chat delivery %-22s n=%-5zu p50 %7.3f ms  p99 %7.3f ms  max %7.3f ms\n", what,
           ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99),
           ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()));
}

}  // namespace

int main(int argc, char** argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    size_t mb = 100;
    // Must stay at 1 or more: the solo passes use the first door, and the final maximum needs at
    // least one run.
    int nSearchers = 20;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--mb") mb = static_cast<size_t>(atoi(argv[i + 1]));
        if (std::string(argv[i]) == "--searchers") nSearchers = atoi(argv[i + 1]);
    }
    support::Daemon d;
    const size_t logBytes = WriteLogs(d.dir / "chat_log", mb * 1000 * 1000);
    d.WriteSettings("", "", "", "[bench]\n");
    if (!d.Start()) {
        fprintf(stderr, "morvalend did not start: %s\n", d.Stderr().c_str());
        return 1;
    }
    printf("log search (morvalend, loopback, %zu bytes of logs in 365 files, nproc %u)\n", logBytes,
           std::thread::hardware_concurrency());

    std::string pa, pb;
    // Braces evaluate left to right, so both logins have filled pa and pb before these are copied.
    // The sender comes first, and therefore gets the notice of the receiver's arrival that is read
    // below.
    CProbe probe{Login(d.chatPort, "sender", pa), Login(d.chatPort, "receiver", pb), pb, pa};
    std::string got;
    support::RecvUntil(probe.send, "\n\n", probe.sendPending, got, 5000);  // the receiver came
    std::vector<std::unique_ptr<CDoor>> doors;
    for (int i = 0; i < nSearchers; ++i) {
        doors.push_back(std::make_unique<CDoor>(d.webPort));
        CDoor& door = *doors.back();
        door.Send("CMD:SRV\nDAT:bench\n\n");
        door.Next();
        door.Send("CMD:LOGIN\nUSER:s" + std::to_string(i) + "\n\n");
        door.Next();
        door.Next();
    }
    int n = 0;
    // True from the start, so that the run before the searches ends at its 1000 samples.
    std::atomic<bool> stop{true};
    for (int i = 0; i < 50; ++i) ProbeOnce(probe, n++);  // warm
    const std::vector<double> before = ProbeFor(probe, stop, 1000, n);

    // One member alone: the cold pass reads from disk, the others from the cache.
    std::vector<double> oursMBs;
    size_t oursHits = 0;
    for (const char* pass : {"first", "again", "again", "again"}) {
        CSearchRun r = SearchAll(*doors[0], "needle");
        // Bytes per millisecond divided by 1000 is MB/s: 100,000,000 bytes in 50 ms make 2000. The
        // lower bound on the time avoids a division by zero.
        const double mbs = static_cast<double>(r.bytes) / 1e3 / std::max(r.ms, 0.001);
        printf("  one member, %-5s   %8.1f ms for %zu bytes (%.0f MB/s), %zu pages, %zu results\n",
               pass, r.ms, r.bytes, mbs, r.pages, r.hits);
        // The cold pass is left out, which leaves three warm rates and the middle one as the
        // median.
        if (strcmp(pass, "first") != 0) oursMBs.push_back(mbs);
        oursHits = r.hits;
    }
    // grep on the same files, as warm: fixed strings, one process; -i as
    // well, since our search folds the case of Latin letters.
    const std::string files = d.Dir() + "/chat_log/*.txt";
    auto grepMBs = [&](const char* flags, size_t& lines) {
        std::vector<double> mbs;
        for (int i = 0; i < 3; ++i) {
            const auto start = Clock::now();
            // With many files grep -c prints "file:count" for each, and awk adds up the last
            // fields. The time includes starting the shell and both programs. A failed run returns
            // 0, which makes the ratio 0 and the goal missed.
            FILE* p = popen(("LC_ALL=C grep " + std::string(flags) + " -c needle " + files +
                             " | awk -F: '{ n += $NF } END { print n }'")
                                .c_str(),
                            "r");
            char line[64] = "";
            if (!p || !fgets(line, sizeof line, p)) return 0.0;
            pclose(p);
            lines = static_cast<size_t>(atoll(line));
            mbs.push_back(static_cast<double>(logBytes) / 1e3 / Ms(Clock::now() - start));
        }
        std::sort(mbs.begin(), mbs.end());
        return mbs[1];
    };
    std::sort(oursMBs.begin(), oursMBs.end());
    const double ours = oursMBs[oursMBs.size() / 2];
    size_t grepLines = 0, grepLinesI = 0;
    const double grepF = grepMBs("-F", grepLines), grepFi = grepMBs("-F -i", grepLinesI);
    const double ratio = grepF > 0 ? ours / grepF : 0;
    // Speed counts only if both found the same number of lines. Plain grep -F can agree with the
    // case-folding search because the logs hold the word in lower case only.
    const bool met = ratio >= 0.5 && grepLines == oursHits;
    printf(
        "  grep -F    %.0f MB/s (%zu lines), grep -F -i %.0f MB/s (%zu lines); ours %.0f MB/s "
        "(median, warm): %.2fx grep -F (goal >= 0.5x, %s)\n",
        grepF, grepLines, grepFi, grepLinesI, ours, ratio, met ? "met" : "MISSED");
    if (const char* summary = getenv("BENCH_SUMMARY")) {
        if (FILE* out = fopen(summary, "a")) {
            fprintf(
                out,
                "log search, %zu MB, one member (MB/s)\t%.0f MB/s\tgrep -F %.0f MB/s\t%.2fx\t>= "
                "0.5x\t%s\twarm cache, medians; grep -F -i %.0f MB/s (%.2fx); %zu results, "
                "grep %zu lines\t-\t-\n",
                logBytes / 1000000, ours, grepF, ratio, met ? "met" : "MISSED", grepFi,
                grepFi > 0 ? ours / grepFi : 0, oursHits, grepLines);
            fclose(out);
        }
    }

    // Must come before the thread starts; with stop still true the prober would end after 100
    // samples, perhaps long before the searches do.
    stop.store(false);
    std::vector<double> during;
    std::thread prober([&] { during = ProbeFor(probe, stop, 100, n); });
    // Sized in advance, so each thread writes its own element without a lock and nothing is moved
    // meanwhile.
    std::vector<CSearchRun> runs(static_cast<size_t>(nSearchers));
    const auto start = Clock::now();
    {
        std::vector<std::thread> searchers;
        for (int i = 0; i < nSearchers; ++i)
            searchers.emplace_back([&, i] {
                // Even-numbered members search in capitals, so half of the load also goes through
                // case folding.
                runs[static_cast<size_t>(i)] =
                    SearchAll(*doors[static_cast<size_t>(i)], i % 2 ? "needle" : "NEEDLE");
            });
        for (std::thread& t : searchers) t.join();
    }
    const double allMs = Ms(Clock::now() - start);
    stop.store(true);
    // during and n belong to the prober until this join; only then may the main thread use them
    // again.
    prober.join();
    std::vector<double> each;
    size_t bytes = 0, busy = 0;
    for (const CSearchRun& r : runs) {
        each.push_back(r.ms);
        bytes += r.bytes;
        busy += r.busy;
    }
    printf(
        "  %d members at once   %8.1f ms for all (%zu bytes, %.0f MB/s); each: median %.1f ms, max "
        "%.1f ms; %zu busy answers\n",
        nSearchers, allMs, bytes, static_cast<double>(bytes) / 1e3 / allMs, Percentile(each, 0.5),
        *std::max_element(each.begin(), each.end()), busy);
    // stop is true again, so this takes 1000 samples like the run before the searches, and both
    // p99 values rest on the same rank.
    const std::vector<double> after = ProbeFor(probe, stop, 1000, n);
    Print("before the searches", before);
    Print(("during " + std::to_string(nSearchers) + " searches").c_str(), during);
    Print("after the searches", after);
    close(probe.send);
    close(probe.recv);
    // A missed goal is only printed; the exit status is 1 just when the daemon does not start.
    return 0;
}

// Room-log downloads under pressure: many at once are built by a small
// fixed pool in arrival order; an archive that cannot be made whole is
// never sent as a success, and leaves no file behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ChatClient.h"
#include "e2e/WebClient.h"
#include "support/Daemon.h"

namespace {

using chattest::ChatClient;
using Clock = std::chrono::steady_clock;

// The server's room-log workers (threads named so); sanitizer runtimes
// may add threads of their own.
int ThreadsOf(pid_t pid) {
    int n = 0;
    std::error_code ec;
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    for (auto& e : std::filesystem::directory_iterator(dir, ec))
        n += support::ReadFile(e.path().string() + "/comm") == "roomlog\n";
    return n;
}

class HostileRoomLog : public ::testing::Test {
protected:
    // Members m0..m<n-1> with keys k0..; the talker fills the log with
    // about 600 KB, which a worker takes a fifth of a second to pack.
    void StartWith(const std::string& webExtra, int nMembers, bool bRandomText = false) {
        namespace fs = std::filesystem;
        fs::create_directories(d.dir / "root");
        fs::create_directories(d.dir / "system");
        fs::create_directories(Tmp());
        support::WriteFile(d.dir / "system/404.htm", "not here\n");
        support::WriteFile(d.dir / "system/503.htm", "unavailable\n");
        d.env["TMPDIR"] = Tmp();
        d.WriteSettings("Root=" + d.dir / "root/" + "\nSystem=" + d.dir / "system/" +
                            "\nLog=" + d.dir / "log/" + "\n" + webExtra,
                        "", "", "[lobby]\n");
        ASSERT_TRUE(d.Start()) << d.Stderr();
        talker = std::make_unique<ChatClient>(d.chatPort);
        talker->Join("lobby", "talker");
        for (int i = 0; i < nMembers; ++i) {
            members.push_back(std::make_unique<ChatClient>(d.chatPort));
            members.back()->Select("lobby");
            members.back()->Send(
                {{"CMD", "LOGIN"}, {"USER", "m" + std::to_string(i)}, {"KEY", "k" + std::to_string(i)}});
            ASSERT_NE(talker->Block(), "") << i;  // ADD
        }
        // Random letters hardly compress: the archive is nearly the log's size.
        std::mt19937 rng(7);
        for (int i = 0; i < (bRandomText ? 12 : 10); ++i) {
            std::string text(60000, static_cast<char>('a' + i));
            if (bRandomText)
                for (char& c : text) c = static_cast<char>('!' + rng() % 90);
            talker->Msg(text);
            ASSERT_NE(talker->Block(), "");
        }
    }

    std::string Tmp() const { return d.dir / "tmp"; }
    // The temporary folder as the server sees it (its own mounts included).
    std::vector<std::string> TempLeft() const {
        std::vector<std::string> left;
        std::error_code ec;
        std::string seen = d.pid > 0 ? "/proc/" + std::to_string(d.pid) + "/root" + Tmp() : Tmp();
        for (auto& e : std::filesystem::directory_iterator(seen, ec)) {
            std::string n = e.path().filename().string();
            if (n.rfind("Mor", 0) == 0) left.push_back(n);
        }
        return left;
    }
    static std::string Request(int i) {
        return "GET /MorvalenLog.zip?room=lobby&key=k" + std::to_string(i) + " HTTP/1.0\r\n\r\n";
    }
    // The log entry's size as Python's zipfile reads it, or -1.
    long EntrySize(const std::string& zip) {
        std::string path = d.dir / "got.zip";
        support::WriteFile(path, zip);
        std::string out = support::Capture(
            "python3 -c 'import sys,zipfile; z=zipfile.ZipFile(sys.argv[1]); "
            "print(len(z.read(z.namelist()[0])))' " + path + " 2>/dev/null");
        return out.empty() ? -1 : atol(out.c_str());
    }

    support::Daemon d;
    std::unique_ptr<ChatClient> talker;
    std::vector<std::unique_ptr<ChatClient>> members;
};

TEST_F(HostileRoomLog, ParallelDownloadsWaitForTheFixedPoolInArrivalOrder) {
    ASSERT_NO_FATAL_FAILURE(StartWith("ArchiveWorkers=1\n", 12));
    const int base = ThreadsOf(d.pid);
    std::vector<int> fds;
    for (int i = 0; i < 12; ++i) {
        fds.push_back(support::Connect(d.webPort));
        ASSERT_TRUE(support::SendAll(fds.back(), Request(i)));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Read them all at once; note the order in which they end.
    std::vector<std::string> got(fds.size());
    std::vector<int> order;
    int peak = base;
    auto giveUp = Clock::now() + std::chrono::seconds(60);
    while (order.size() < fds.size() && Clock::now() < giveUp) {
        std::vector<pollfd> p;
        for (int fd : fds) p.push_back({fd, POLLIN, 0});
        poll(p.data(), p.size(), 10);
        peak = std::max(peak, ThreadsOf(d.pid));
        for (size_t i = 0; i < p.size(); ++i) {
            if (!(p[i].revents & (POLLIN | POLLHUP)) || fds[i] < 0) continue;
            char buf[65536];
            ssize_t n = recv(fds[i], buf, sizeof buf, 0);
            if (n > 0) {
                got[i].append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i]);
                fds[i] = -1;
                order.push_back(static_cast<int>(i));
            }
        }
    }
    std::vector<int> arrival;
    for (int i = 0; i < 12; ++i) arrival.push_back(i);
    EXPECT_EQ(order, arrival);
    EXPECT_EQ(base, 0);
    EXPECT_EQ(peak, 1);
    for (size_t i = 0; i < got.size(); ++i) {
        auto r = webtest::Parse(got[i]);
        EXPECT_EQ(r.status, "HTTP/1.0 200 OK") << i;
        EXPECT_GT(EntrySize(r.body), 600000) << i;
    }
    EXPECT_EQ(TempLeft(), std::vector<std::string>{});
}

// The server runs with a small file system of its own as the temporary
// folder (a mount namespace: nothing outside sees it).
struct CTempCase {
    const char* name;
    const char* mountOptions;
    bool bRandomText;
};

class HostileRoomLogTemp : public HostileRoomLog, public ::testing::WithParamInterface<CTempCase> {};

TEST_P(HostileRoomLogTemp, AnArchiveThatCannotBeWrittenWholeIsABare503AndLeavesNothing) {
    if (system("unshare -rm sh -c 'mount -t tmpfs -o size=64k tmpfs /tmp' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "no mount namespace for a small temporary folder";
    const CTempCase& c = GetParam();
    d.wrapper = {"unshare", "-rm", "sh", "-c",
                 std::string("mount -t tmpfs -o ") + c.mountOptions + " tmpfs \"$0\" && exec \"$@\"",
                 Tmp()};
    ASSERT_NO_FATAL_FAILURE(StartWith("", 1, c.bRandomText));
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The second asks with the same key: its mark was cleared, so it is
        // the same failure again, not a refusal (404).
        std::string raw = support::HttpRaw(d.webPort, Request(0), 20000);
        auto r = webtest::Parse(raw);
        EXPECT_EQ(r.status, "HTTP/1.0 503 Service Unavailable") << c.name << " " << attempt;
        EXPECT_EQ(r.body.size(), 0u) << c.name;  // the bare head, no page
        EXPECT_EQ(TempLeft(), std::vector<std::string>{}) << c.name;
    }
    // Chat goes on, and so does the log.
    talker->Msg("after");
    EXPECT_EQ(talker->Block(), "CMD:MSG\nUSER:talker\nDATE:*\nDAT:after\n\n");
}

INSTANTIATE_TEST_SUITE_P(
    Temp, HostileRoomLogTemp,
    ::testing::Values(CTempCase{"full for the copy", "size=64k", false},
                      CTempCase{"full for the archive", "size=1m", true},
                      CTempCase{"read-only", "ro", false}),
    [](const auto& info) {
        std::string n = info.param.name;
        for (char& ch : n)
            if (ch == ' ' || ch == '-') ch = '_';
        return n;
    });

}  // namespace

// The unsent output of all connections together is bounded (OutputLimit):
// past it the connections holding the most are dropped first, and those
// that read are served on.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "e2e/ChatClient.h"
#include "e2e/DoorClient.h"
#include "e2e/WebClient.h"
#include "support/Daemon.h"
#include "support/Sanitizers.h"

namespace {

using chattest::ChatClient;
using Clock = std::chrono::steady_clock;

// A field of /proc/PID/status in KiB ("VmRSS", "VmHWM"); -1 when unknown.
long StatusKb(pid_t pid, const std::string& field) {
    std::istringstream in(support::ReadFile("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    return -1;
}

TEST(HostileMemory, TheMembersHoldingMostAreDroppedFirstAndReadersTalkOn) {
    support::Daemon d;
    // Only the shared bound acts here, not the per-member one.
    d.WriteSettings("", "SlowReader=0\n", "OutputLimit=8\n", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    ChatClient talker(d.chatPort);
    talker.Join("lobby", "talker");
    ChatClient reader(d.chatPort);
    reader.Join("lobby", "reader");
    ChatClient big(d.chatPort, 4096);
    big.Join("lobby", "big");
    ChatClient small(d.chatPort, 4096);
    small.Join("lobby", "small");
    for (int i = 0; i < 3; ++i) ASSERT_NE(talker.Block(), "");  // ADD reader, big, small
    for (int i = 0; i < 2; ++i) ASSERT_NE(reader.Block(), "");  // ADD big, small

    // "big" gets three megabytes of private messages first.
    const std::string text(60000, 't');
    for (int i = 0; i < 50; ++i) {
        talker.Send({{"CMD", "TEL"}, {"TARGET", "big"}, {"DAT", text}});
        ASSERT_NE(talker.Block(), "") << i;
    }
    // Then everybody gets the same until the bound is reached: "big" goes
    // first and alone, "small" only once it holds the most on its own.
    const std::string copy = "CMD:MSG\nUSER:talker\nDATE:*\nDAT:" + text + "\n\n";
    std::vector<std::string> dropped;
    auto read = [&](ChatClient& who) {
        for (;;) {
            std::string got = who.Block();
            if (got.rfind("CMD:USR\nMODE:DEL\nUSER:", 0) != 0) return got;
            if (&who == &talker) dropped.push_back(got.substr(22, got.size() - 24));
        }
    };
    auto giveUp = Clock::now() + std::chrono::seconds(30);
    for (int i = 0; dropped.size() < 2 && Clock::now() < giveUp; ++i) {
        talker.Msg(text);
        ASSERT_EQ(read(talker), copy) << i;
        ASSERT_EQ(read(reader), copy) << i;
        if (dropped.size() == 1) {
            EXPECT_EQ(dropped[0], "big");
            EXPECT_FALSE(small.Closed(0));
        }
    }
    EXPECT_EQ(dropped, (std::vector<std::string>{"big", "small"}));
    EXPECT_TRUE(big.Closed());
    EXPECT_TRUE(small.Closed());
    talker.Msg("on");
    EXPECT_EQ(reader.Block(), "CMD:MSG\nUSER:talker\nDATE:*\nDAT:on\n\n");
}

TEST(HostileMemory, PagesNobodyReadsGiveWayToClientsThatRead) {
    webtest::WebServer web("OutputLimit=24\n");
    std::string page(10 << 20, 'p');
    web.Put("big.htm", page);
    ASSERT_TRUE(web.Start()) << web.d.Stderr();

    // Each idle client holds a whole page in the server; two fit.
    std::vector<int> idle;
    for (int i = 0; i < 4; ++i) {
        int fd = support::Connect(web.d.webPort, 4096);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(support::SendAll(fd, "GET /big.htm HTTP/1.0\r\n\r\n"));
        idle.push_back(fd);
    }
    // Clients that read get the whole page every time.
    for (int i = 0; i < 3; ++i) {
        auto r = web.Get("/big.htm");
        ASSERT_EQ(r.status, "HTTP/1.0 200 OK") << i;
        EXPECT_EQ(r.body.size(), page.size()) << i;
    }
    // The idle ones that were dropped got less than the page.
    int closedShort = 0;
    for (int fd : idle) {
        std::string got = support::RecvAll(fd, 2000);
        auto r = webtest::Parse(got);
        if (r.body.size() < page.size()) ++closedShort;
        close(fd);
    }
    EXPECT_GE(closedShort, 2);
}

TEST(HostileMemory, HeldInputOfFiftyConnectionsEachStaysWithinTheInputBound) {
    // Unfinished input that costs far more memory than its bytes: a block of
    // short distinct keys (a map node each), a door frame one byte short, a
    // request head of short lines. Each kind by 50 connections at once.
    constexpr long kLimitMiB = 16;
    support::Daemon d;
    d.WriteSettings("", "", "InputLimit=16\nPerAddress=0\n", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    const long baseKb = StatusKb(d.pid, "VmRSS");
    ASSERT_GT(baseKb, 0);

    std::string keys;  // 1 MiB less a little: within the block bound
    for (int i = 0; i < 116000; ++i) keys += "k" + std::to_string(1000000 + i) + ":\n";
    std::string head = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < 116000; ++i) head += "h" + std::to_string(100000 + i) + ":\r\n";
    const std::string frame = doortest::Text("CMD:" + std::string((1 << 20) - 16, 'a'))
                                  .substr(0, (1 << 20) - 16 + 14 - 1);

    std::vector<int> fds;
    std::vector<std::unique_ptr<doortest::DoorClient>> doors;
    for (int i = 0; i < 50; ++i) {
        int chat = support::Connect(d.chatPort);
        ASSERT_GE(chat, 0);
        support::SendAll(chat, keys);  // may fail: the server closes it
        fds.push_back(chat);
        int web = support::Connect(d.webPort);
        ASSERT_GE(web, 0);
        support::SendAll(web, head);
        fds.push_back(web);
        doors.push_back(std::make_unique<doortest::DoorClient>(d.webPort));
        ASSERT_TRUE(doors.back()->Open()) << i;
        doors.back()->SendRaw(frame);
    }
    // The server is alive and serves a member as before.
    ChatClient member(d.chatPort);
    member.Join("lobby", "member");
    member.Msg("still here");
    EXPECT_EQ(member.Block(), "CMD:MSG\nUSER:member\nDATE:*\nDAT:still here\n\n");
#ifndef MORVALEN_OWN_ALLOCATOR
    // Without the bounds this took hundreds of megabytes; the slack is the
    // allocator's and the member's.
    const long peakKb = StatusKb(d.pid, "VmHWM");
    EXPECT_LT(peakKb - baseKb, (kLimitMiB + 16) * 1024) << "base " << baseKb << " KiB";
#endif
    for (int fd : fds) close(fd);
    EXPECT_TRUE(d.Running());
}

TEST(HostileMemory, ALoginStormOfReadersStaysWithinTheOutputBound) {
    // A thousand members log in at once and all of them read. Each login's
    // addition goes to every member and each newcomer gets the whole list:
    // held until the pass ended, one pass's output was many megabytes and
    // the bound dropped most of the storm.
    constexpr int kMembers = 1000;
    rlimit rl{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
    if (rl.rlim_max < kMembers + 64) GTEST_SKIP() << "descriptor limit " << rl.rlim_max;
    rl.rlim_cur = rl.rlim_max;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
    support::Daemon d;
    d.WriteSettings("", "SlowReader=0\n", "OutputLimit=8\nPerAddress=0\n", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();

    std::vector<pollfd> fds;
    for (int i = 0; i < kMembers; ++i) {
        int fd = support::Connect(d.chatPort);
        ASSERT_GE(fd, 0) << i;
        fds.push_back({fd, POLLIN, 0});
    }
    for (int i = 0; i < kMembers; ++i)
        support::SendAll(fds[i].fd, "CMD:  SRV\nDAT:  lobby\n\nCMD:  LOGIN\nUSER:  m" +
                                        std::to_string(i) + "\n\n");
    // Everything is read until the server has been quiet for a second; a
    // member dropped for the bound sees its connection end.
    int closed = 0;
    std::vector<char> buf(1 << 16);
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (Clock::now() < until && poll(fds.data(), fds.size(), 1000) > 0) {
        for (pollfd& p : fds) {
            if (p.fd < 0 || !p.revents) continue;
            ssize_t n = recv(p.fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (n > 0 || (n < 0 && errno == EAGAIN)) continue;
            ++closed;
            close(p.fd);
            p.fd = -1;
        }
    }
    EXPECT_EQ(closed, 0);
    for (pollfd& p : fds)
        if (p.fd >= 0) close(p.fd);
    EXPECT_TRUE(d.Running());
}

}  // namespace

// A DNS server that never answers, against the real morvalend with
// GetHostName=1: in a private mount namespace the server's resolv.conf
// names a silent UDP socket on loopback, and a client from 127.0.0.9 (no
// hosts entry) sets off a lookup that hangs for the resolver's timeout.
// Meanwhile clients from 127.0.0.1 (named by the hosts file) are served at
// once; the unnamed one is served as soon as its own lookup gives up, under
// its address. Many such hosts at once hold up no newcomer either. Needs
// root for the namespace, skipped otherwise.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "e2e/ChatClient.h"
#include "e2e/WebClient.h"
#include "support/Daemon.h"

namespace {

using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// A connection to port from a loopback source address; -1 on failure.
int ConnectFrom(const char* source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src{};
    src.sin_family = AF_INET;
    inet_pton(AF_INET, source, &src.sin_addr);
    sockaddr_in dst{};
    dst.sin_family = AF_INET;
    dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    dst.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

bool NothingArrived(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
}

// The silent DNS server: a UDP socket on port 53 of a loopback address of
// its own, never read (the port is bound, so no "unreachable" comes back
// either), and the files that point the server's resolver at it.
class SilentResolver : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
        if (system("unshare -m sh -c 'mount --bind /etc/hosts /etc/hosts' 2>/dev/null") != 0)
            GTEST_SKIP() << "no private mount namespace with bind mounts here (unshare -m)";
        std::mt19937 rng(static_cast<unsigned>(getpid()) ^ static_cast<unsigned>(time(nullptr)));
        for (int attempt = 0; attempt < 20 && m_dns < 0; ++attempt) {
            m_strDnsAddr = "127." + std::to_string(100 + rng() % 100) + "." +
                           std::to_string(rng() % 250) + "." + std::to_string(1 + rng() % 250);
            int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            inet_pton(AF_INET, m_strDnsAddr.c_str(), &a.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                m_dns = fd;
            else
                close(fd);
        }
        if (m_dns < 0) GTEST_SKIP() << "no UDP port 53 on loopback for the silent resolver";
        int probe = ConnectFrom("127.0.0.9", support::FreePort());
        if (probe >= 0) close(probe);
        // (refused is fine: the source address could be bound)
        if (probe < 0 && errno != ECONNREFUSED)
            GTEST_SKIP() << "127.0.0.9 is not a usable source address here";
    }
    void TearDown() override {
        if (m_dns >= 0) close(m_dns);
    }

    // Runs d's server in a mount namespace whose resolver asks the silent
    // server once and gives up after timeout seconds.
    void Isolate(support::Daemon& d, int timeout, const std::string& moreHosts = "") {
        const std::string resolv = d.dir / "resolv.conf";
        const std::string hosts = d.dir / "hosts";
        const std::string nss = d.dir / "nsswitch.conf";
        support::WriteFile(resolv, "nameserver " + m_strDnsAddr + "\noptions timeout:" +
                                       std::to_string(timeout) + " attempts:1\n");
        support::WriteFile(hosts, "127.0.0.1 localhost\n" + moreHosts);
        support::WriteFile(nss, "hosts: files dns\n");
        d.wrapper = {"unshare",
                     "-m",
                     "sh",
                     "-c",
                     "mount --bind \"$1\" /etc/resolv.conf && mount --bind \"$2\" /etc/hosts && "
                     "mount --bind \"$3\" /etc/nsswitch.conf && shift 3 && exec \"$@\"",
                     "sh",
                     resolv,
                     hosts,
                     nss};
        d.getHostName = 1;
    }

    int m_dns = -1;
    std::string m_strDnsAddr;
};

TEST_F(SilentResolver, OthersAreServedAtOnceWhileAnUnnamedHostWaitsForItsOwnName) {
    constexpr int kTimeout = 4;
    webtest::WebServer web;
    Isolate(web.d, kTimeout);
    web.d.WriteSettings(
        "Root=" + web.Root() + "\nSystem=" + web.System() + "\nLog=" + web.LogDir() + "\n", "", "",
        "[lobby]\nMSG=hi\n");
    web.Put("x.txt", "x");
    ASSERT_TRUE(web.d.Start()) << web.d.Stderr();

    // The unnamed host: one web request and one chat connection, which
    // share its one lookup.
    const auto t0 = Clock::now();
    int unnamedWeb = ConnectFrom("127.0.0.9", web.d.webPort);
    ASSERT_GE(unnamedWeb, 0);
    ASSERT_TRUE(support::SendAll(unnamedWeb, "GET /x.txt HTTP/1.0\r\n\r\n"));
    shutdown(unnamedWeb, SHUT_WR);  // its half-close must not end it while it waits
    int chatFd = ConnectFrom("127.0.0.9", web.d.chatPort);
    ASSERT_GE(chatFd, 0);
    ASSERT_TRUE(support::SendAll(chatFd,
                                 "CMD:\x81\x40SRV\nDAT:\x81\x40lobby\n\n"
                                 "CMD:\x81\x40LOGIN\nUSER:\x81\x40guest9\n\n"));
    // Long enough for the server to have taken both and be asking.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    // From 127.0.0.1, while that lookup hangs: a web answer and a chat SRV.
    auto t = Clock::now();
    webtest::Reply local = web.Get("/x.txt");
    const double webSeconds = SecondsSince(t);
    EXPECT_EQ(local.status, "HTTP/1.0 200 OK") << local.raw;
    chattest::ChatClient chat(web.d.chatPort);
    t = Clock::now();
    EXPECT_EQ(chat.Select("lobby"), "CMD:SRV\nRES:OK\nDAT0:hi\nLINE:1\nDAT:lobby\n\n");
    const double chatSeconds = SecondsSince(t);
    EXPECT_NE(chat.Login("local").find("RES:OK\n"), std::string::npos);
    // A frozen loop would have held each for the rest of the timeout.
    EXPECT_LT(webSeconds, 2.0);
    EXPECT_LT(chatSeconds, 2.0);
    if (SecondsSince(t0) < kTimeout - 0.5) {
        EXPECT_TRUE(NothingArrived(unnamedWeb)) << "the lookup did not hang: no test";
        EXPECT_TRUE(NothingArrived(chatFd));
    }

    // Served once its lookup gives up, under its address.
    std::string reply = support::RecvAll(unnamedWeb, 20000);
    const double unnamedSeconds = SecondsSince(t0);
    close(unnamedWeb);
    EXPECT_EQ(webtest::Parse(reply).status, "HTTP/1.0 200 OK") << reply;
    EXPECT_GT(unnamedSeconds, kTimeout - 1.5) << "the lookup did not hang: no test";
    std::string pending, got;
    EXPECT_TRUE(support::RecvUntil(chatFd, "DAT:lobby\n\n", pending, got, 5000)) << pending;
    EXPECT_TRUE(support::RecvUntil(chatFd, "RES:OK\n", pending, got, 5000)) << pending;

    // The failure is remembered: the next connection from there goes at once.
    t = Clock::now();
    int again = ConnectFrom("127.0.0.9", web.d.webPort);
    support::SendAll(again, "GET /x.txt HTTP/1.0\r\n\r\n");
    reply = support::RecvAll(again, 5000);
    close(again);
    EXPECT_EQ(webtest::Parse(reply).status, "HTTP/1.0 200 OK");
    EXPECT_LT(SecondsSince(t), 2.0);

    std::string log;
    for (const std::string& line : web.LogLines()) log += line;
    EXPECT_NE(log.find("200,127.0.0.9(127.0.0.9),"), std::string::npos) << log;
    EXPECT_NE(log.find("200,127.0.0.1(localhost),"), std::string::npos) << log;
    std::string chatLog;
    for (auto& e : std::filesystem::directory_iterator(web.d.dir / "chat_log"))
        chatLog += support::ReadFile(e.path().string());
    EXPECT_NE(chatLog.find("guest9(127.0.0.9)"), std::string::npos) << chatLog;
    EXPECT_NE(chatLog.find("local(localhost)"), std::string::npos) << chatLog;
    close(chatFd);
}

// Requests from hosts whose lookups hang, a few and then more than there
// are lookup threads; between them, newcomers from hosts the hosts file
// names. A newcomer is served at once: by its name while threads are
// free, by its address once every one is taken.
TEST_F(SilentResolver, NewcomersAreServedAtOnceWhileManyHostsHang) {
    constexpr int kTimeout = 10;
    webtest::WebServer web;
    Isolate(web.d, kTimeout, "127.0.0.60 fresh60\n127.0.0.61 fresh61\n");
    web.d.WriteSettings(
        "Root=" + web.Root() + "\nSystem=" + web.System() + "\nLog=" + web.LogDir() + "\n", "", "",
        "[lobby]\n");
    web.Put("x.txt", "x");
    ASSERT_TRUE(web.d.Start()) << web.d.Stderr();

    std::vector<int> hung;
    auto hang = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const std::string from = "127.0.1." + std::to_string(1 + hung.size());
            int fd = ConnectFrom(from.c_str(), web.d.webPort);
            ASSERT_GE(fd, 0) << from;
            ASSERT_TRUE(support::SendAll(fd, "GET /x.txt HTTP/1.0\r\n\r\n"));
            hung.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    };
    auto newcomer = [&](const char* from) {
        const auto t = Clock::now();
        int fd = ConnectFrom(from, web.d.webPort);
        EXPECT_GE(fd, 0) << from;
        support::SendAll(fd, "GET /x.txt HTTP/1.0\r\n\r\n");
        std::string reply = support::RecvAll(fd, 20000);
        close(fd);
        EXPECT_EQ(webtest::Parse(reply).status, "HTTP/1.0 200 OK") << from << reply;
        return SecondsSince(t);
    };
    const auto t0 = Clock::now();
    hang(8);
    EXPECT_LT(newcomer("127.0.0.60"), 2.0) << "while 8 hosts hang";
    hang(32);
    EXPECT_LT(newcomer("127.0.0.61"), 2.0) << "while 40 hosts hang";
    // (those past the lookup threads were served at once as well)
    if (SecondsSince(t0) < kTimeout - 0.5)
        for (int i = 0; i < 8; ++i)
            EXPECT_TRUE(NothingArrived(hung[i])) << "the lookups did not hang: no test";

    std::string log;
    for (const std::string& line : web.LogLines()) log += line;
    EXPECT_NE(log.find("200,127.0.0.60(fresh60),"), std::string::npos) << log;
    EXPECT_NE(log.find("200,127.0.0.61("), std::string::npos) << log;
    for (int fd : hung) close(fd);
}

TEST_F(SilentResolver, StopDoesNotWaitForAHungLookupNorTripOnAConnectionGoneMeanwhile) {
    constexpr int kTimeout = 10;
    support::Daemon d;
    Isolate(d, kTimeout);
    d.WriteSettings("", "", "", "[lobby]\n");
    d.SanitizersToStderr();
    ASSERT_TRUE(d.Start()) << d.Stderr();

    // One gone with a reset while its lookup runs, one still waiting.
    int gone = ConnectFrom("127.0.0.10", d.chatPort);
    ASSERT_GE(gone, 0);
    linger reset{1, 0};
    setsockopt(gone, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    int waiting = ConnectFrom("127.0.0.9", d.chatPort);
    ASSERT_GE(waiting, 0);
    support::SendAll(waiting, "CMD:\x81\x40SRV\nDAT:\x81\x40lobby\n\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    close(gone);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    const auto t = Clock::now();
    EXPECT_EQ(d.Stop(), 0) << d.Stderr();
    EXPECT_LT(SecondsSince(t), kTimeout / 2.0);
    EXPECT_TRUE(support::WaitClosed(waiting, 2000));
    close(waiting);
    EXPECT_EQ(d.SanitizerReport(), "");
}

}  // namespace

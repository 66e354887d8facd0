// What a service manager hears from morvalend (systemd's Type=notify): the
// test plays the manager on a datagram socket of its own, named to the
// server in NOTIFY_SOCKET as systemd does.
#include <gtest/gtest.h>
#include <sys/un.h>

#include <cstddef>

#include "platform/AsyncSocket.h"
#include "support/Daemon.h"

namespace {

const std::string kBothRunning = "STATUS=Morvalen   Web:稼働中   Chat:稼働中";

class FakeManager {
public:
    explicit FakeManager(const std::string& path) : m_path(path) {
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        if (m_fd < 0 || path.size() >= sizeof addr.sun_path) abort();
        memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        socklen_t len = sizeof addr;
        if (path[0] == '@') {  // an abstract name, as the manager may give
            addr.sun_path[0] = '\0';
            len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
        }
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) abort();
    }
    ~FakeManager() { close(m_fd); }
    const std::string& Path() const { return m_path; }

    // Datagrams, in order, until one equals last (included) or 10 s pass.
    std::vector<std::string> ReadThrough(const std::string& last) {
        std::vector<std::string> seen;
        for (;;) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 10000) <= 0) return seen;
            char buf[4096];
            ssize_t n = recv(m_fd, buf, sizeof buf, 0);
            if (n < 0) return seen;
            seen.emplace_back(buf, static_cast<size_t>(n));
            if (seen.back() == last) return seen;
        }
    }

private:
    std::string m_path;
    int m_fd = -1;
};

std::string Joined(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

}  // namespace

TEST(ServiceNotify, ReadyFollowsBothListenersAndStoppingPrecedesTheStop) {
    support::Daemon d;
    FakeManager manager(d.dir / "notify");
    d.env["NOTIFY_SOCKET"] = manager.Path();
    ASSERT_TRUE(d.Start()) << d.Stderr();

    std::vector<std::string> start = manager.ReadThrough("READY=1");
    ASSERT_FALSE(start.empty());
    ASSERT_EQ(start.back(), "READY=1") << Joined(start);
    // The caption changes only once a listener is open, so the status just
    // before READY says that both services accept.
    ASSERT_GE(start.size(), 2u) << Joined(start);
    EXPECT_EQ(start[start.size() - 2], kBothRunning) << Joined(start);
    EXPECT_TRUE(support::Daemon::Accepts(d.webPort));
    EXPECT_TRUE(support::Daemon::Accepts(d.chatPort));

    kill(d.pid, SIGTERM);
    std::vector<std::string> stop =
        manager.ReadThrough("STATUS=Morvalen   Web:停止中   Chat:停止中");
    ASSERT_FALSE(stop.empty());
    EXPECT_EQ(stop.front(), "STOPPING=1") << Joined(stop);
    EXPECT_EQ(stop.back(), "STATUS=Morvalen   Web:停止中   Chat:停止中") << Joined(stop);
    EXPECT_EQ(d.Stop(), 0);
}

TEST(ServiceNotify, AnAbstractSocketNameIsHeardToo) {
    support::Daemon d;
    FakeManager manager("@morvalen-notify-" + std::to_string(getpid()));
    d.env["NOTIFY_SOCKET"] = manager.Path();
    ASSERT_TRUE(d.Start()) << d.Stderr();
    std::vector<std::string> start = manager.ReadThrough("READY=1");
    ASSERT_FALSE(start.empty());
    EXPECT_EQ(start.back(), "READY=1") << Joined(start);
    EXPECT_EQ(d.Stop(), 0);
}

// One service up is a running server (the other is reported and stays
// stopped), so the manager is told it is ready, with the caption saying which.
TEST(ServiceNotify, ReadyWithOneServiceWhenTheOtherPortIsTaken) {
    support::Daemon d;
    platform::CAsyncSocket blocker;
    ASSERT_TRUE(blocker.Create(d.webPort));
    ASSERT_TRUE(blocker.Listen());
    FakeManager manager(d.dir / "notify");
    d.env["NOTIFY_SOCKET"] = manager.Path();
    d.WriteSettings();
    ASSERT_TRUE(d.Start(false)) << d.Stderr();

    std::vector<std::string> start = manager.ReadThrough("READY=1");
    ASSERT_GE(start.size(), 2u) << Joined(start);
    EXPECT_EQ(start.back(), "READY=1") << Joined(start);
    EXPECT_EQ(start[start.size() - 2], "STATUS=Morvalen   Web:停止中   Chat:稼働中")
        << Joined(start);
    EXPECT_EQ(d.Stop(), 0);
}

TEST(ServiceNotify, WithoutAManagerNothingChanges) {
    support::Daemon d;
    d.env["NOTIFY_SOCKET"] = d.dir / "nobody-listens";
    ASSERT_TRUE(d.Start()) << d.Stderr();
    EXPECT_EQ(d.Stop(), 0);
}

// Neither service up: the manager never hears READY, and the exit status 1
// tells it the start failed.
TEST(ServiceNotify, NoReadyWhenNeitherServiceRuns) {
    support::Daemon d;
    platform::CAsyncSocket web, chat;
    ASSERT_TRUE(web.Create(d.webPort) && web.Listen());
    ASSERT_TRUE(chat.Create(d.chatPort) && chat.Listen());
    FakeManager manager(d.dir / "notify");
    d.env["NOTIFY_SOCKET"] = manager.Path();
    d.WriteSettings();
    d.Start(false);
    std::vector<std::string> heard = manager.ReadThrough("STOPPING=1");
    EXPECT_EQ(heard, (std::vector<std::string>{"STATUS=Morvalen   Web:停止中   Chat:停止中",
                                               "STOPPING=1"}));
    for (int i = 0; i < 500 && d.Running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(d.exitStatus, 1);
}

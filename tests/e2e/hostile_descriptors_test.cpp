// A flood of idle connections against a server with few descriptors: the
// oldest idle ones make room for newcomers, while logged-in members and an
// answer under way survive. Sanitizer reports go to the server's stderr
// (a report file cannot be opened then) and must stay empty.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ChatClient.h"
#include "e2e/WebClient.h"
#include "support/Daemon.h"

namespace {

using chattest::ChatClient;

TEST(HostileDescriptors, MembersAndAnswersUnderWaySurviveAFloodOfIdleConnections) {
    webtest::WebServer web("", "");
    support::Daemon& d = web.d;
    d.WriteSettings("Root=" + web.Root() + "\nSystem=" + web.System() + "\nLog=" + web.LogDir() +
                        "\n",
                    "", "", "[lobby]\n");
    const std::string file(4 << 20, 'f');
    web.Put("big.bin", file);
    web.Put("index.htm", "hi");
    d.nofile = 64;
    d.SanitizersToStderr();
    ASSERT_TRUE(d.Start()) << d.Stderr();

    std::vector<std::unique_ptr<ChatClient>> members;
    for (int i = 0; i < 5; ++i) {
        members.push_back(std::make_unique<ChatClient>(d.chatPort));
        members.back()->Join("lobby", "m" + std::to_string(i));
    }
    for (int i = 0; i < 5; ++i)
        for (int j = i + 1; j < 5; ++j) ASSERT_NE(members[i]->Block(), "");  // the ADDs
    // An answer under way, read slowly.
    int download = support::Connect(d.webPort);
    ASSERT_TRUE(support::SendAll(download, "GET /big.bin HTTP/1.0\r\n\r\n"));
    std::string got;
    char buf[65536];
    ssize_t n = recv(download, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<size_t>(n));

    // Three times the descriptors the server has, idle, to both ports.
    std::vector<int> flood;
    for (int i = 0; i < 200; ++i) {
        int fd = support::Connect(i % 2 ? d.chatPort : d.webPort);
        ASSERT_GE(fd, 0) << i;
        flood.push_back(fd);
        if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The oldest of the flood were closed to make room for the later ones.
    EXPECT_TRUE(support::WaitClosed(flood.front(), 2000));

    // Members talk on, and a newcomer gets in and is heard.
    members[0]->Msg("through");
    for (auto& m : members) EXPECT_EQ(m->Block(), "CMD:MSG\nUSER:m0\nDATE:*\nDAT:through\n\n");
    ChatClient newcomer(d.chatPort);
    newcomer.Join("lobby", "late");
    EXPECT_EQ(members[1]->Block(), "CMD:USR\nMODE:ADD\nUSER:late\n\n");
    // A new request is answered, and the download completes.
    webtest::Reply page = web.Get("/index.htm");
    EXPECT_EQ(page.body, "hi") << page.raw;
    got += support::RecvAll(download, 5000);
    EXPECT_EQ(webtest::Parse(got).body.size(), file.size());
    close(download);
    for (int fd : flood) close(fd);

    members.clear();
    EXPECT_EQ(d.Stop(), 0);
    EXPECT_EQ(d.SanitizerReport(), "");
}

}  // namespace

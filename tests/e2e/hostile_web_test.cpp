// Web clients that hold the server without using it: a request head that
// never ends, an answer that is never read. Each is closed after its time
// (short times set in the settings); a client that makes progress is not.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ChatClient.h"
#include "e2e/DoorClient.h"
#include "e2e/WebClient.h"
#include "platform/LocalHost.h"
#include "support/Daemon.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads until the server closes; the bytes read, -1 when it stayed open.
long DrainUntilClosed(int fd, int timeoutMs) {
    long total = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return total;
        total += n;
    }
    return -1;
}

TEST(HostileWeb, AHeadSentByteByByteIsClosedWithoutAnswerAfterItsTime) {
    webtest::WebServer web("", "HeadTimeout=1\n");
    web.Put("index.htm", "hello");
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    int slow = support::Connect(web.d.webPort);
    ASSERT_GE(slow, 0);
    const std::string head = "GET /index.htm HTTP/1.0\r\nX-Slow: ";
    auto start = Clock::now();
    bool closed = false;
    std::string got;
    for (size_t i = 0; i < 40 && !closed; ++i) {
        // A byte every 200 ms: always active, never complete.
        if (!support::SendAll(slow, std::string(1, head[i % head.size()]))) break;
        pollfd p{slow, POLLIN, 0};
        if (poll(&p, 1, 200) > 0) {
            char buf[256];
            ssize_t n = recv(slow, buf, sizeof buf, 0);
            if (n <= 0)
                closed = true;
            else
                got.append(buf, static_cast<size_t>(n));
        }
    }
    auto held = Clock::now() - start;
    EXPECT_TRUE(closed || support::WaitClosed(slow, 3000));
    EXPECT_EQ(got, "");  // no answer at all
    EXPECT_GE(held, std::chrono::milliseconds(900));
    EXPECT_LT(held, std::chrono::milliseconds(4000));
    close(slow);
    // A client that sends its head in time is answered as before.
    auto r = web.Get("/index.htm");
    EXPECT_EQ(r.status, "HTTP/1.0 200 OK");
    EXPECT_EQ(r.body, "hello");
}

TEST(HostileWeb, AnAnswerNobodyReadsIsClosedAndASlowReaderIsNot) {
    webtest::WebServer web("", "SendTimeout=1\n");
    const std::string big(8 << 20, 'b');
    web.Put("big.bin", big);
    ASSERT_TRUE(web.Start()) << web.d.Stderr();

    int idle = support::Connect(web.d.webPort, 4096);
    int slow = support::Connect(web.d.webPort, 4096);
    ASSERT_GE(idle, 0);
    ASSERT_GE(slow, 0);
    const std::string request = "GET /big.bin HTTP/1.0\r\n\r\n";
    ASSERT_TRUE(support::SendAll(idle, request));
    ASSERT_TRUE(support::SendAll(slow, request));

    // The slow reader takes a little every 300 ms for four seconds, far
    // longer than the timeout; the idle one takes nothing.
    std::string slowGot;
    auto until = Clock::now() + std::chrono::seconds(4);
    char buf[65536];
    while (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ssize_t n = recv(slow, buf, sizeof buf, MSG_DONTWAIT);
        ASSERT_NE(n, 0) << "the slow reader was closed";
        if (n > 0) slowGot.append(buf, static_cast<size_t>(n));
    }
    // The slow reader gets the whole answer.
    long rest = DrainUntilClosed(slow, 20000);
    ASSERT_GE(rest, 0);
    auto reply = webtest::Parse(slowGot);
    EXPECT_EQ(reply.status, "HTTP/1.0 200 OK");
    EXPECT_EQ(static_cast<size_t>(rest) + reply.body.size(), big.size());
    // The idle one was closed long ago: what the kernels held, then the
    // end, far short of the file.
    long idleGot = DrainUntilClosed(idle, 2000);
    EXPECT_GE(idleGot, 0) << "the idle reader is still open";
    EXPECT_LT(idleGot, static_cast<long>(big.size()));
    close(idle);
    close(slow);
}

TEST(HostileWeb, ADoorUpgradeNamingAHostNotOfThisMachineIsRefused) {
    // A page that rebinds its own DNS name to this machine sends that name.
    webtest::WebServer web("", "HostNames=chat.example, Other.Example.\n");
    web.PutSystem("403.htm", "<p>403</p>");
    ASSERT_TRUE(web.Start()) << web.d.Stderr();
    const std::string port = ":" + std::to_string(web.d.webPort);
    const std::string self = platform::LocalHostName();
    const std::string shortSelf = self.substr(0, self.find('.'));
    struct Case {
        std::string host;
        bool bOpens;
    } cases[] = {
        {"rebound.example" + port, false},
        {"127.0.0.1.rebound.example" + port, false},
        {"evil.chat.example", false},
        {"localhost" + port, true},
        {"127.0.0.1" + port, true},
        {"127.0.0.2", true},
        {"[::1]" + port, true},
        {self + port, true},
        {shortSelf + ".local" + port, true},
        {"CHAT.example" + port, true},
        {"other.example.", true},
    };
    for (const Case& c : cases) {
        doortest::DoorClient door(web.d.webPort);
        std::string request = doortest::UpgradeRequest(web.d.webPort);
        const std::string own = "Host: 127.0.0.1" + port + "\r\n";
        request.replace(request.find(own), own.size(), "Host: " + c.host + "\r\n");
        std::string head = door.UpgradeWith(request);
        EXPECT_EQ(head.rfind(c.bOpens ? "HTTP/1.1 101 " : "HTTP/1.0 403 ", 0), 0u) << c.host << "\n"
                                                                                   << head;
    }
}

TEST(HostileWeb, DuringAChannelListFloodPagesAreAnsweredAtOnce) {
    std::string channels;
    for (int i = 0; i < 300; ++i) channels += "[channel" + std::to_string(100 + i) + "]\n";
    support::Daemon d;
    d.WriteSettings("", "", "PerAddress=0\n", channels);
    ASSERT_TRUE(d.Start()) << d.Stderr();
    // Thirty door connections asking for the list as fast as they can,
    // never reading the answers; each comes again when it is closed.
    std::atomic<bool> stop{false};
    std::atomic<long> sent{0};
    std::string batch;
    for (int i = 0; i < 64; ++i) batch += doortest::Text("CMD:LIST\n");
    std::vector<std::thread> flooders;
    for (int n = 0; n < 30; ++n)
        flooders.emplace_back([&] {
            while (!stop) {
                doortest::DoorClient door(d.webPort);
                if (!door.Open()) continue;
                while (!stop) {
                    ssize_t k =
                        send(door.fd(), batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                    if (k > 0) sent += k;
                    if (k < 0 && errno != EAGAIN) break;
                    if (k < 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Without the bounds no page was answered for the whole flood. The
    // median of a few is asked for, so that one slow moment of a busy
    // machine does not decide.
    std::vector<double> ms;
    for (int i = 0; i < 15; ++i) {
        auto t = Clock::now();
        std::string got = support::HttpRaw(d.webPort, "GET / HTTP/1.0\r\n\r\n", 10000);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
        EXPECT_EQ(got.rfind("HTTP/1.0 ", 0), 0u) << i;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop = true;
    for (std::thread& t : flooders) t.join();
    std::sort(ms.begin(), ms.end());
    EXPECT_LT(ms[ms.size() / 2], 100.0) << "slowest " << ms.back() << " ms";
    EXPECT_GT(sent.load(), 1 << 20);

    // The list made once is made again when a logged-in count changes.
    doortest::DoorClient door(d.webPort);
    ASSERT_TRUE(door.Open());
    door.Send("CMD:LIST\n");
    EXPECT_NE(door.NextText().find("NAME0:channel100\nPASS0:NONE\nUSERS0:0\n"), std::string::npos);
    chattest::ChatClient member(d.chatPort);
    member.Join("channel100", "member");
    door.Send("CMD:LIST\n");
    EXPECT_NE(door.NextText().find("NAME0:channel100\nPASS0:NONE\nUSERS0:1\n"), std::string::npos);
    member.Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    door.Send("CMD:LIST\n");
    EXPECT_NE(door.NextText().find("NAME0:channel100\nPASS0:NONE\nUSERS0:0\n"), std::string::npos);
}

TEST(HostileWeb, BroadcastsOver64KiBReachEveryDoorMemberWhole) {
    support::Daemon d;
    d.WriteSettings("", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    std::vector<std::unique_ptr<doortest::DoorClient>> doors;
    for (int i = 0; i < 3; ++i) {
        doors.push_back(std::make_unique<doortest::DoorClient>(d.webPort));
        ASSERT_TRUE(doors.back()->Open());
        doors.back()->Send("CMD:SRV\nDAT:lobby\n");
        doors.back()->Send("CMD:LOGIN\nUSER:d" + std::to_string(i) + "\n");
    }
    chattest::ChatClient talker(d.chatPort);
    talker.Join("lobby", "talker");
    // Each block is just over 64 KiB; the second differs in its last byte.
    const std::string a(65500, 'a');
    const std::string b = std::string(65499, 'a') + "b";
    for (const std::string* text : {&a, &b, &a}) {
        talker.Msg(*text);
        for (auto& door : doors) {
            std::string got;
            while ((got = door->NextText()).rfind("CMD:MSG\n", 0) != 0 && !got.empty()) {
            }
            ASSERT_GT(got.size(), 65536u);
            EXPECT_EQ(got.substr(got.size() - text->size() - 2), *text + "\n\n");
        }
    }
}

TEST(HostileWeb, ThousandsOfDoorRequestsInOneSendAreAllAnsweredInOrder) {
    // Far more small messages than one loop pass dispatches for a member:
    // the rest waits for the next passes, none is lost or reordered.
    support::Daemon d;
    d.WriteSettings("", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    doortest::DoorClient door(d.webPort);
    ASSERT_TRUE(door.Open());
    std::string burst;
    for (int i = 0; i < 3000; ++i)
        burst += doortest::Text("CMD:SRV\nDAT:room" + std::to_string(i) + "\n");
    ASSERT_TRUE(door.SendRaw(burst));
    for (int i = 0; i < 3000; ++i)
        ASSERT_EQ(door.NextText(), "CMD:SRV\nRES:ERR\nDAT:room" + std::to_string(i) + "\n\n") << i;
    door.Send("CMD:SRV\nDAT:lobby\n");
    EXPECT_EQ(door.NextText().rfind("CMD:SRV\nRES:OK\n", 0), 0u);
}

}  // namespace

// Web clients that hold the server without using it: a request head that
// never ends, an answer that is never read. Each is closed after its time
// (short times set in the settings); a client that makes progress is not.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "e2e/WebClient.h"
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
            if (n <= 0) closed = true;
            else got.append(buf, static_cast<size_t>(n));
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

}  // namespace

// Line framing, the send queue and listener registration over real sockets.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "core/Service.h"
#include "net/Connection.h"
#include "net/Forwarded.h"
#include "net/IntrusiveList.h"
#include "net/LineReader.h"
#include "net/ListenSocket.h"
#include "net/NetSettings.h"
#include "net/NoteThrottle.h"
#include "net/Protocol.h"
#include "platform/EventLoop.h"
#include "support/Daemon.h"

using platform::CEventLoop;

namespace {

// Drives line framing, the send queue, accepting, the event loop, proxy address parsing, note
// throttling and the intrusive list, mostly over real descriptors. A Pair ties a CProbeSocket to a
// raw peer descriptor: the test writes to the peer, runs passes of the shared loop, and the
// probe's overrides log what arrived as Event records, which Describe joins into one string to
// compare. Test and loop share one thread, so nothing is received or sent until Pump, Feed or
// RunOnce gives the loop a pass. Sockets are counted references, and a pass is needed after the
// last Release to destroy them.
struct Event {
    std::string kind;  // "line", "block", "close"
    std::string text;  // the line, or the block's pairs as k=v;...
};

// A line protocol that records what its connection tells it; it makes its
// own connection, which owns it.
class CProbeSocket : public net::CProtocol {
public:
    CProbeSocket() : CProtocol(*new CConnection(nullptr)) {
        Conn().SetProtocol(std::unique_ptr<net::IProtocol>(this));
    }
    void OnInput(const char* data, size_t len) override {
        lines.Consume(Conn(), *this, data, len);
        NoteHeldInput();
    }
    size_t HeldInput() const override { return lines.Held(); }
    void ReleaseHeldInput() override { lines.Release(); }
    const net::CLineReader::CEntries& Header() const { return lines.Header(); }
    bool OnLineTooLong() { return false; }
    void OnHeaderLine(const std::string& line) {
        events.push_back({"line", line});
        if (size_t colon = line.find(':'); colon != std::string::npos)
            lines.StoreHeader(Conn(), line.substr(0, colon), line.substr(colon + 1));
    }
    void OnBlockEnd(std::string_view) {
        std::string pairs;
        for (auto& [k, v] : Header()) pairs += k + "=" + v + ";";
        events.push_back({"block", pairs});
        if (onBlock) onBlock(this);
    }
    int OnSendEmpty() override {
        ++sendEmptyCalls;
        return sendEmptyResult ? sendEmptyResult(this) : 0;
    }
    void OnClosed(ECause) override { events.push_back({"close", ""}); }
    bool Attach(int fd) { return Conn().Attach(fd); }
    net::CLineReader lines;
    std::vector<Event> events;
    std::function<void(CProbeSocket*)> onBlock;
    std::function<int(CProbeSocket*)> sendEmptyResult;
    int sendEmptyCalls = 0;
};

// Runs loop passes until pred holds or a second passes.
bool Pump(const std::function<bool()>& pred, int ms = 2000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        // The predicate is tested before the deadline, so a condition that already holds costs no
        // pass. Running out of time only returns false; callers that ignore the result depend on
        // the expectations that follow.
        if (std::chrono::steady_clock::now() > deadline) return false;
        CEventLoop::Instance().RunOnce(10);
    }
    return true;
}

struct Pair {
    CProbeSocket* sock = new CProbeSocket;
    int peer = -1;
    Pair() {
        int fds[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        EXPECT_TRUE(sock->Attach(fds[0]));
        sock->AsyncSelect(CConnection::FD_READ | CConnection::FD_CLOSE);
        peer = fds[1];
    }
    ~Pair() {
        sock->Release();
        if (peer >= 0) close(peer);
        CEventLoop::Instance().RunOnce(0);
    }
    void Feed(const std::string& bytes, bool oneByOne = false) {
        if (oneByOne) {
            for (char c : bytes) {
                ASSERT_EQ(write(peer, &c, 1), 1);
                CEventLoop::Instance().RunOnce(0);
            }
        } else {
            ASSERT_EQ(write(peer, bytes.data(), bytes.size()), (ssize_t)bytes.size());
        }
        for (int i = 0; i < 20; ++i) CEventLoop::Instance().RunOnce(1);
    }
    std::string Describe() const {
        std::string s;
        for (auto& e : sock->events) s += e.kind + "(" + e.text + ")";
        return s;
    }
};

template <class T>
concept SendsFilesItself = requires(T& t) {
    t.SendFile(0, 0, 0);
    t.SetCork(true);
};
template <class T>
concept ReachesDescriptor = requires(T& t) {
    t.Handle();
};

// The transport is the connection's own part: nothing above it reaches the
// socket except through the connection's calls.
TEST(ConnectionTransport, IsNoPublicBase) {
    EXPECT_FALSE((std::is_convertible_v<CConnection*, platform::CAsyncSocket*>));
    // A file answer's pieces and the cork around them go through it too.
    EXPECT_TRUE(SendsFilesItself<CConnection>);
    EXPECT_FALSE(ReachesDescriptor<net::CProtocol>);
}

// LF ends a line, CR is dropped wherever it stands, an empty line ends the block, and the first
// colon splits key from value. So "KEY:VAL:UE" gives the key KEY with the value VAL:UE.
TEST(LineFraming, CutsLinesAndBlocksTheSameWayWhateverThePieces) {
    struct Case {
        const char* name;
        // A std::string because the last case holds a NUL. Its literals are built with explicit
        // lengths, 6 and 22, since construction from a plain pointer would stop at that byte.
        std::string input;
        std::string expected;
    } cases[] = {
        {"crlf block", "CMD:MSG\r\nDAT:hi\r\n\r\n",
         "line(CMD:MSG)line(DAT:hi)block(CMD=MSG;DAT=hi;)"},
        {"cr anywhere", "A\rB\n", "line(AB)"},
        {"two blocks in one receive", "a:1\n\nb:2\n\n", "line(a:1)block(a=1;)line(b:2)block(b=2;)"},
        {"lone lf", "\n", "block()"},
        {"value keeps later colons", "KEY:VAL:UE\n\n", "line(KEY:VAL:UE)block(KEY=VAL:UE;)"},
        {"empty key", ":x\n\n", "line(:x)block(=x;)"},
        {"no colon changes nothing", "nocolon\nk:v\n\n", "line(nocolon)line(k:v)block(k=v;)"},
        {"second value of a key wins", "k:1\nk:2\n\n", "line(k:1)line(k:2)block(k=2;)"},
        {"nul is a byte of the line", std::string("a:\0b\n\n", 6),
         std::string("line(a:\0b)block(a=\0b;)", 22)},
    };
    for (const Case& c : cases) {
        for (bool oneByOne : {false, true}) {
            Pair p;
            p.Feed(c.input, oneByOne);
            EXPECT_EQ(p.Describe(), c.expected) << c.name << (oneByOne ? " (byte by byte)" : "");
            // Each input either ends its last block or, like "A\rB", has no colon and stores no
            // pair, so nothing may be left for a following block.
            EXPECT_TRUE(p.sock->Header().empty()) << c.name;
        }
    }
}

TEST(LineFraming, EndAfterSendFromBlockEndStopsLaterLinesAndClosesAfterTheReply) {
    Pair p;
    p.sock->onBlock = [](CProbeSocket* s) {
        // Both blocks come in one write, so b:2 may already be received when this runs. It must
        // still not be delivered, while the reply queued before the end has to reach the peer.
        s->SendText("bye\n");
        s->EndAfterSend();
    };
    p.Feed("a:1\n\nb:2\n\n");
    EXPECT_EQ(p.Describe(), "line(a:1)block(a=1;)close()");
    EXPECT_EQ(support::RecvAll(p.peer, 1000), "bye\n");
}

TEST(LineFraming, OverlongLineClosesTheConnection) {
    Pair p;
    std::string huge(net::CLineReader::kMaxLine + 10, 'x');
    int flags = fcntl(p.peer, F_GETFL);
    fcntl(p.peer, F_SETFL, flags | O_NONBLOCK);
    size_t off = 0;
    Pump([&] {
        ssize_t n = send(p.peer, huge.data() + off, huge.size() - off, MSG_NOSIGNAL);
        if (n > 0) off += n;
        return !p.sock->events.empty() && p.sock->events.back().kind == "close";
    });
    EXPECT_EQ(p.Describe(), "close()");
}

// No loop pass runs before the last check, so nothing is sent and the pending counts are exact
// sums.
TEST(SendQueue, CapacityGrowsFromThePendingBytesInSteps) {
    Pair p;
    EXPECT_EQ(p.sock->Output().Room(), 2048u);
    p.sock->SendText(std::string(4 * 1024, 'a'));
    EXPECT_EQ(p.sock->Output().Room(), 5u * 1024);
    EXPECT_EQ(p.sock->Output().Pending(), 4u * 1024);
    // 1000 more still fit (5120 > 5096): no growth.
    p.sock->SendText(std::string(1000, 'b'));
    EXPECT_EQ(p.sock->Output().Room(), 5u * 1024);
    // A short text that does not fit: pending + 1024.
    p.sock->SendText(std::string(100, 'c'));
    // Here 5096 bytes were pending and 100 more made 5196, over the 5120 available. The new room
    // is counted from the bytes pending before the append: 5096 + 1024 = 6120.
    EXPECT_EQ(p.sock->Output().Room(), 5096u + 1024);
    // Text ends at its first NUL.
    p.sock->SendText(std::string("xy\0z", 4));
    EXPECT_EQ(p.sock->Output().Pending(), 5196u + 2);
}

TEST(SendQueue, PartialSendLeavesTheRestInPlaceAndShrinksTheCapacity) {
    Pair p;
    int small = 4096;
    setsockopt(p.sock->Conn().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string text;
    for (int i = 0; i < 200000; ++i) text += static_cast<char>('a' + i % 26);
    p.sock->SendText(text);
    const char* first = p.sock->Output().Data();
    CEventLoop::Instance().RunOnce(0);  // one send, cut short by the full buffer
    size_t pending = p.sock->Output().Pending();
    ASSERT_GT(pending, 0u);
    ASSERT_LT(pending, text.size());
    size_t sent = text.size() - pending;
    // Under the shrink threshold the rest stays where it is (nothing moved);
    // what the queue offers next is what the sent bytes left.
    EXPECT_EQ(p.sock->Output().Data(), first + sent);
    EXPECT_EQ(std::string(p.sock->Output().Data(), 10), text.substr(sent, 10));
    // More queued behind a consumed front lands behind the rest, in order.
    p.sock->SendText("TAIL");
    text += "TAIL";
    // The reader gets every byte in order.
    std::string got;
    int flags = fcntl(p.peer, F_GETFL);
    fcntl(p.peer, F_SETFL, flags | O_NONBLOCK);
    Pump([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(p.peer, buf, sizeof buf)) > 0) got.append(buf, n);
        return got.size() == text.size();
    });
    EXPECT_EQ(got, text);
    EXPECT_EQ(p.sock->Output().Pending(), 0u);
}

TEST(SendQueue, ABigQueueGivesItsPagesBackAsItDrains) {
    Pair p;
    int small = 4096;
    setsockopt(p.sock->Conn().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::string text(2 * 1024 * 1024, 'q');
    p.sock->SendText(text);
    ASSERT_GE(p.sock->Output().Capacity(), text.size());
    // Drain until less than the capacity less the threshold is left.
    std::string got;
    int flags = fcntl(p.peer, F_GETFL);
    fcntl(p.peer, F_SETFL, flags | O_NONBLOCK);
    Pump([&] {
        char buf[65536];
        ssize_t n;
        while ((n = read(p.peer, buf, sizeof buf)) > 0) got.append(buf, n);
        size_t pending = p.sock->Output().Pending();
        return pending == 0 || (got.size() > 512 * 1024 && pending > 0);
    });
    if (size_t pending = p.sock->Output().Pending()) {
        EXPECT_LE(p.sock->Output().Capacity() - pending, COutputBuffer::kShrinkAbove);
    }
}

TEST(SendQueue, AQueueThatFillsAndDrainsEveryPassLeavesTheInterestAlone) {
    Pair p;
    int small = 4096;
    setsockopt(p.sock->Conn().Handle(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    int flags = fcntl(p.peer, F_GETFL);
    fcntl(p.peer, F_SETFL, flags | O_NONBLOCK);
    CEventLoop& loop = CEventLoop::Instance();
    std::string got, sent;
    auto cycle = [&](char c) {
        // More than the kernel takes at once: the send is cut short and the
        // rest waits for write readiness, then the reader empties the socket.
        const std::string text(64 * 1024, c);
        sent += text;
        p.sock->SendText(text);
        return Pump([&] {
            char buf[65536];
            ssize_t n;
            while ((n = read(p.peer, buf, sizeof buf)) > 0) got.append(buf, n);
            return p.sock->Output().Empty() && got.size() == sent.size();
        });
    };
    ASSERT_TRUE(cycle('a'));
    const uint64_t before = loop.InterestChanges();
    for (char c = 'b'; c < 'l'; ++c) ASSERT_TRUE(cycle(c));
    // Each cycle used to cost two (write interest on, then off again).
    EXPECT_LE(loop.InterestChanges() - before, 2u);
    EXPECT_EQ(got, sent);
    // Idle again: a readiness with nothing to send drops the interest, so
    // the loop does not wake for a socket that has nothing to say.
    for (int i = 0; i < 5; ++i) loop.RunOnce(1);
    const uint64_t settled = loop.InterestChanges();
    const uint64_t pass = loop.PassNumber();
    loop.RunOnce(50);
    EXPECT_EQ(loop.InterestChanges(), settled);
    EXPECT_EQ(loop.PassNumber(), pass + 1);
    // And the socket still reads and writes as before.
    p.sock->SendText("end\n");
    std::string tail;
    ASSERT_TRUE(Pump([&] {
        char buf[64];
        ssize_t n = read(p.peer, buf, sizeof buf);
        if (n > 0) tail.append(buf, n);
        return tail == "end\n";
    }));
    p.Feed("line\n");
    EXPECT_NE(p.Describe().find("line(line)"), std::string::npos) << p.Describe();
}

TEST(SendQueue, SendEmptyReturningOneRunsAgainWithNothingQueued) {
    Pair p;
    p.sock->sendEmptyResult = [](CProbeSocket* s) {
        // The counter is raised before the callback runs, so calls 1 and 2 return 1 with nothing
        // queued and call 3 is the first to send. A fourth call shows that the repeat does not
        // depend on queued data.
        if (s->sendEmptyCalls < 3) return 1;
        s->SendText("done");
        return 1;
    };
    p.sock->SendText("x");
    Pump([&] { return p.sock->sendEmptyCalls >= 4; });
    EXPECT_GE(p.sock->sendEmptyCalls, 4);
    // The callback queues "done" again on each later call, so only the first five bytes are fixed.
    EXPECT_EQ(support::RecvAll(p.peer, 200).substr(0, 5), "xdone");
}

TEST(SendQueue, SendEmptyTwoClosesAndPeerCloseIsNotARead) {
    {
        Pair p;
        // The close asked for by 2 comes after "last" has left the queue, which the peer's read
        // confirms.
        p.sock->sendEmptyResult = [](CProbeSocket*) { return 2; };
        p.sock->SendText("last");
        Pump([&] { return !p.sock->events.empty(); });
        EXPECT_EQ(p.Describe(), "close()");
        EXPECT_EQ(support::RecvAll(p.peer, 500), "last");
    }
    {
        Pair p;
        // Leaves a block open when the peer goes: the unfinished block must not be reported, only
        // the close.
        p.Feed("k:v\n");  // no block end yet
        close(p.peer);
        p.peer = -1;
        Pump([&] { return p.sock->events.size() >= 2; });
        EXPECT_EQ(p.Describe(), "line(k:v)close()");
    }
}

// A service that counts what it registers.
class CCountingService : public CService {
public:
    CCountingService() : CService(nullptr) {}
    int AddConnection(CConnection* c) override {
        c->AddRef();
        conns.push_back(c);
        return (int)conns.size();
    }
    void RemoveConnection(CConnection*) override {}
    CConnection* CreateConnection() override {
        ++created;
        return &(new CProbeSocket)->Conn();
    }
    ~CCountingService() override {
        for (auto* c : conns) c->Release();
    }
    std::vector<CConnection*> conns;
    int created = 0;
};

TEST(Listener, AcceptsTenClientsOneEachAndKeepsThemAfterStop) {
    CCountingService service;
    auto* listener = new CListenSocket(&service);
    int port = support::FreePort();
    ASSERT_TRUE(listener->Create(port));
    ASSERT_TRUE(listener->Listen(5));
    listener->AsyncSelect(CListenSocket::FD_ACCEPT);
    std::vector<int> clients;
    std::atomic<bool> connected{false};
    std::thread connector([&] {
        for (int i = 0; i < 10; ++i) clients.push_back(support::Connect(port));
        connected = true;
    });
    Pump([&] { return connected && service.conns.size() == 10; }, 10000);
    connector.join();
    EXPECT_EQ(service.conns.size(), 10u);
    // A connection object is made only around an accepted descriptor: the
    // looks that found the queue empty made none.
    EXPECT_EQ(service.created, 10);
    for (auto* c : service.conns) {
        EXPECT_EQ(c->PeerAddr(), "127.0.0.1");
        EXPECT_TRUE(c->HasSingleHolder());  // the listener's reference is gone
    }
    // A client that resets before it is accepted leaves nothing registered
    // (or, if the kernel already queued it, a connection that then closes).
    int rst = support::Connect(port);
    linger lg{1, 0};
    setsockopt(rst, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
    close(rst);
    for (int i = 0; i < 20; ++i) CEventLoop::Instance().RunOnce(2);

    listener->Close();
    delete listener;
    EXPECT_EQ(support::Connect(port), -1);  // refused after stop
    // The old ones still work.
    ASSERT_TRUE(support::SendAll(clients[0], "a:b\n\n"));
    auto* first = static_cast<CProbeSocket*>(service.conns[0]->Protocol());
    Pump([&] { return !first->events.empty(); });
    EXPECT_EQ(first->events.back().kind, "block");
    for (int fd : clients) close(fd);
    for (int i = 0; i < 10; ++i) CEventLoop::Instance().RunOnce(1);
    // Give the references back while the loop still runs to destroy them.
    for (auto* c : service.conns) c->Release();
    service.conns.clear();
    CEventLoop::Instance().RunOnce(0);
}

TEST(EventLoop, PostFromAnotherThreadAndDeferredWorkRunOnTheLoop) {
    CEventLoop& loop = CEventLoop::Instance();
    bool ran = false, deferred = false;
    std::thread t([&] {
        loop.Post([&] {
            ran = loop.IsLoopThread();
            loop.DeferInLoop([&] { deferred = true; });
        });
    });
    t.join();
    Pump([&] { return deferred; });
    EXPECT_TRUE(ran);
    EXPECT_TRUE(deferred);
}

// The kernel refuses epoll for regular files: Watch accepts the descriptor
// (the change is applied later), and the refusal must still reach the handler
// instead of leaving a connection that never hears anything again.
TEST(EventLoop, RefusedRegistrationReachesTheHandlerAsAnError) {
    support::TempDir dir;
    const std::string path = dir.path() + "/plain";
    support::WriteFile(path, "x");

    struct CRecorder : platform::IEventHandler {
        void OnEvents(uint32_t e) override { events.push_back(e); }
        std::vector<uint32_t> events;
    } recorder;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    CEventLoop& loop = CEventLoop::Instance();
    ASSERT_TRUE(loop.Watch(fd, platform::EV_READ, &recorder));
    loop.RunOnce(0);
    ASSERT_EQ(recorder.events.size(), 1u);
    EXPECT_EQ(recorder.events[0], platform::EV_ERROR | platform::EV_FAILED);
    loop.Unwatch(fd);
    close(fd);

    // A connection over such a descriptor closes rather than waiting forever.
    auto* sock = new CProbeSocket;
    ASSERT_TRUE(sock->Attach(open(path.c_str(), O_RDONLY | O_CLOEXEC)));
    sock->AsyncSelect(CConnection::FD_READ | CConnection::FD_CLOSE);
    Pump([&] { return !sock->events.empty(); });
    ASSERT_EQ(sock->events.size(), 1u);
    EXPECT_EQ(sock->events[0].kind, "close");
    sock->Release();
    loop.RunOnce(0);
}

// A loop whose epoll descriptor stopped being one fails every wait: Run must
// end with a message, not turn into a busy run of empty passes.
TEST(EventLoop, RunEndsWithAMessageWhenTheLoopCannotWait) {
    // A loop of its own, not the shared instance, because its descriptor is ruined below and later
    // tests need a working one.
    CEventLoop loop;
    int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    // Puts /dev/null under the epoll descriptor's number. The loop still uses that number, and
    // waiting on something that is not an epoll instance fails each time.
    ASSERT_EQ(dup2(null, loop.GetFd()), loop.GetFd());
    close(null);
    testing::internal::CaptureStderr();
    loop.Run();  // returns: before the change it never did
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Morvalen: the event loop cannot wait: "), std::string::npos) << err;
}

}  // namespace

TEST(TrustedProxy, ListOfAddresses) {
    struct Row {
        const char* text;
        bool ok;
        std::vector<std::string> list;
        const char* bad;
    };
    const Row rows[] = {
        {"", true, {}, ""},
        {"127.0.0.1", true, {"127.0.0.1"}, ""},
        {" localhost , 10.0.0.2 10.0.0.3,,", true, {"127.0.0.1", "10.0.0.2", "10.0.0.3"}, ""},
        {"127.0.0.1,localhost", true, {"127.0.0.1"}, ""},
        {"10.0.0.2, proxy.lan, 10.0.0.300", false, {"10.0.0.2"}, "proxy.lan"},
        {"10.1", false, {}, "10.1"},
        {"::1", false, {}, "::1"},
    };
    for (const Row& row : rows) {
        const platform::CAddressList parsed = platform::ParseAddressList(row.text);
        EXPECT_EQ(parsed.strBad.empty(), row.ok) << row.text;
        std::string dotted;
        for (const std::string& a : row.list) dotted += (dotted.empty() ? "" : ", ") + a;
        EXPECT_EQ(parsed.Dotted(), dotted) << row.text;
        EXPECT_EQ(parsed.strBad, row.bad) << row.text;
    }
    const platform::CSettingValues before = platform::CSettingValues::InForce();
    platform::CSettingValues::PutInForce(before.With(net::g_trustedProxy, "127.0.0.1"));
    EXPECT_TRUE(net::IsTrustedProxy("127.0.0.1"));
    EXPECT_FALSE(net::IsTrustedProxy("127.0.0.2"));
    EXPECT_FALSE(net::IsTrustedProxy(""));
    platform::CSettingValues::PutInForce(before);
    EXPECT_FALSE(net::IsTrustedProxy("127.0.0.1"));
}

// Only the text after the last comma counts. It is returned in normal form, so 2001:DB8::0:1
// becomes 2001:db8::1 and a mapped IPv4 address becomes plain IPv4. If it is not a bare address
// the answer is empty, with no fallback to an earlier entry.
TEST(TrustedProxy, ClientIsTheLastForwardedAddress) {
    const std::pair<const char*, const char*> rows[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"198.51.100.1, 203.0.113.7", "203.0.113.7"},  // what the client sent, then nginx
        {"  10.0.0.1 ,203.0.113.7  ", "203.0.113.7"},
        {"2001:DB8::0:1", "2001:db8::1"},
        {"::ffff:192.0.2.5", "192.0.2.5"},
        {"203.0.113.7, unknown", ""},
        {"203.0.113.7:5555", ""},
        {"", ""},
        {"203.0.113.7,", ""},
    };
    for (auto& [value, client] : rows) EXPECT_EQ(net::ForwardedClient(value), client) << value;
}

TEST(NoteThrottle, OneLinePerAddressAndIntervalWithinItsBound) {
    using namespace std::chrono;
    net::CNoteThrottle throttle(seconds(60));
    // Times are passed in, so the test steps through a minute without sleeping.
    auto t = net::CNoteThrottle::Clock::time_point{} + hours(1);
    EXPECT_TRUE(throttle.Allow("10.0.0.1", t));
    EXPECT_FALSE(throttle.Allow("10.0.0.1", t + seconds(59)));
    EXPECT_TRUE(throttle.Allow("10.0.0.2", t + seconds(59)));
    // Allowed at exactly 60 seconds, although a try was refused at 59: a refusal does not restart
    // the interval.
    EXPECT_TRUE(throttle.Allow("10.0.0.1", t + seconds(60)));
    // Full of recent addresses: a new one gets no line until some are over.
    net::CNoteThrottle full(seconds(60));
    for (size_t i = 0; i < net::CNoteThrottle::kMaxAddresses; ++i)
        EXPECT_TRUE(full.Allow("a" + std::to_string(i), t));
    EXPECT_FALSE(full.Allow("new", t + seconds(1)));
    // At 61 seconds the entries made at t are over and make room. The new address is then recorded
    // itself, so it is refused one second later.
    EXPECT_TRUE(full.Allow("new", t + seconds(61)));
    EXPECT_FALSE(full.Allow("new", t + seconds(62)));
}

namespace {
struct CLinked {
    int n;
    // The links live inside the element, so the list allocates and owns nothing, and an element
    // can be on only one list through this hook.
    CListHook<CLinked> hook;
};
using CLinkedList = CIntrusiveList<CLinked, &CLinked::hook>;
std::string Order(const CLinkedList& list) {
    std::string s;
    for (const CLinked* p : list) s += std::to_string(p->n);
    return s;
}
}  // namespace

TEST(IntrusiveList, UnlinksAnyElementInPlaceAndKeepsTheOrder) {
    // Declared before the lists, so the elements outlive them when the test ends.
    CLinked e[4]{{0, {}}, {1, {}}, {2, {}}, {3, {}}};
    CLinkedList list, other;
    for (CLinked& x : e) EXPECT_TRUE(list.push_back(&x));
    EXPECT_FALSE(other.push_back(&e[1]));  // on one list at a time
    EXPECT_EQ(Order(list), "0123");
    EXPECT_TRUE(list.remove(&e[1]));    // middle
    EXPECT_FALSE(list.remove(&e[1]));   // not twice
    EXPECT_FALSE(other.remove(&e[2]));  // not from a list it is not on
    EXPECT_TRUE(list.remove(&e[3]));    // last
    EXPECT_TRUE(list.remove(&e[0]));    // first
    EXPECT_EQ(Order(list), "2");
    EXPECT_EQ(list.size(), 1u);
    // A removed element can be linked again and goes to the end, not back to its old place: 2 is
    // followed by 1.
    EXPECT_TRUE(list.push_back(&e[1]));
    EXPECT_EQ(Order(list), "21");
    EXPECT_TRUE(other.push_back(&e[0]));
    EXPECT_TRUE(other.contains(&e[0]));
    EXPECT_FALSE(list.contains(&e[0]));
    list.clear();
    EXPECT_TRUE(list.empty());
    // Clearing must also reset the hooks of the elements, or they would still count as being on a
    // list and could not be added again.
    EXPECT_FALSE(e[2].hook.pList);
}

TEST(ClosePath, EveryCauseClosesOnceAndTellsOnce) {
    // Whatever comes after the first close (the peer's end, a later close
    // of another cause, the deferred close of a drop), the derived class
    // and the descriptor hear of it once.
    struct Case {
        const char* name;
        std::function<void(Pair&)> act;
        CConnection::EConnState stateAfterAct;
    };
    const Case cases[] = {
        {"drop, then the peer leaves in the same pass",
         [](Pair& p) {
             p.sock->SendText("queued");
             p.sock->DropOutput();
             EXPECT_EQ(p.sock->Output().Pending(), 0u);  // freed at once
             close(p.peer);
             p.peer = -1;
         },
         CConnection::EConnState::kClosing},
        {"end after send, then end",
         [](Pair& p) {
             p.sock->SendText("bye");
             p.sock->EndAfterSend();
             EXPECT_TRUE(p.sock->IsFinishing());
             p.sock->End(CConnection::ECause::kTimeout);
         },
         CConnection::EConnState::kClosed},
        {"end, then a drop",
         [](Pair& p) {
             p.sock->End(CConnection::ECause::kRefused);
             p.sock->DropInput();
         },
         CConnection::EConnState::kClosed},
    };
    for (const Case& c : cases) {
        Pair p;
        c.act(p);
        EXPECT_EQ(p.sock->ConnState(), c.stateAfterAct) << c.name;
        for (int i = 0; i < 20; ++i) CEventLoop::Instance().RunOnce(1);
        EXPECT_EQ(p.sock->ConnState(), CConnection::EConnState::kClosed) << c.name;
        EXPECT_EQ(p.Describe(), "close()") << c.name;
        EXPECT_FALSE(p.sock->IsOpen()) << c.name;
        p.sock->SendText("after");  // nothing more is queued
        EXPECT_EQ(p.sock->Output().Pending(), 0u) << c.name;
    }
}

// A trusted proxy speaks for many clients, and any local process may be
// it: the Host it forwards is held to the names of this machine and
// HostNames, and each client it names (an IPv6 one by its /64, all that it
// names none for as one) holds its own share of PerAddress.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/DoorClient.h"
#include "support/Daemon.h"

namespace {

using doortest::DoorClient;

std::string UpgradeFromProxy(const std::string& host, const std::string& extra) {
    return "GET /chat HTTP/1.1\r\nHost: " + host +
           "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
           doortest::kSampleKey + "\r\nSec-WebSocket-Version: 13\r\n" + extra + "\r\n";
}

// "HTTP/1.x NNN" of an answer's head.
std::string Status(const std::string& head) { return head.substr(0, 12); }

TEST(HostileProxy, AForwardedHostMustBeOneOfOurNamesAsAStraightOne) {
    support::Daemon d;
    d.WriteSettings("TrustedProxy=127.0.0.1\nHostNames=chat.example.org\n", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    const std::string ok = "HTTP/1.1 101";
    const std::string refused = "HTTP/1.0 403";
    struct Case {
        std::string host, extra, status;
    } cases[] = {
        {"rebound.example", "", refused},
        {"127.0.0.1", "X-Forwarded-Host: rebound.example\r\n", refused},
        {"chat.example.org", "X-Forwarded-Host: rebound.example:443\r\n", refused},
        {"chat.example.org", "", ok},
        {"127.0.0.1", "X-Forwarded-Host: chat.example.org:443\r\n", ok},
        {"127.0.0.1:" + std::to_string(d.webPort), "X-Forwarded-Proto: https\r\n", ok},
    };
    for (const Case& c : cases) {
        DoorClient door(d.webPort);
        EXPECT_EQ(Status(door.UpgradeWith(UpgradeFromProxy(c.host, c.extra))), c.status)
            << c.host << " " << c.extra;
    }
}

TEST(HostileProxy, EachForwardedClientHoldsItsOwnShareOfTheDoor) {
    support::Daemon d;
    d.WriteSettings("TrustedProxy=127.0.0.1\n", "", "PerAddress=3\n", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    struct Case {
        const char* what;
        std::vector<std::string> clients;  // X-Forwarded-For of each, "" for none
        std::string other;                 // a client beside them, admitted
    } cases[] = {
        {"one /64",
         {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:a::3", "2001:db8:1:2::4"},
         "2001:db8:1:3::1"},
        {"no usable address", {"", "unknown", "", "_hidden"}, "192.0.2.7"},
    };
    for (const Case& c : cases) {
        std::vector<std::unique_ptr<DoorClient>> held;
        std::vector<std::string> got;
        for (const std::string& client : c.clients) {
            held.push_back(std::make_unique<DoorClient>(d.webPort));
            const std::string extra = client.empty() ? "" : "X-Forwarded-For: " + client + "\r\n";
            got.push_back(Status(held.back()->Upgrade(extra)));
        }
        EXPECT_EQ(got, (std::vector<std::string>{"HTTP/1.1 101", "HTTP/1.1 101", "HTTP/1.1 101",
                                                 "HTTP/1.0 503"}))
            << c.what;
        DoorClient other(d.webPort);
        EXPECT_EQ(Status(other.Upgrade("X-Forwarded-For: " + c.other + "\r\n")), "HTTP/1.1 101")
            << c.what;
    }
}

TEST(HostileProxy, AForwardedClientHoldsItsOwnShareOfTheWebService) {
    support::Daemon d;
    d.WriteSettings("TrustedProxy=127.0.0.1\nSendTimeout=0\n", "", "PerAddress=3\n", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    support::WriteFile(d.dir / "public_html/big.bin", std::string(16 << 20, 'b'));
    // Answers that are not read stay; a fourth from the same /64 (or of
    // the clients named by no address) is answered 503 and closed.
    for (const std::string& forwarded :
         {std::string("X-Forwarded-For: 2001:db8:9:9::1\r\n"), std::string()}) {
        std::vector<int> held;
        for (int i = 0; i < 3; ++i) {
            held.push_back(support::Connect(d.webPort, 4096));
            ASSERT_TRUE(
                support::SendAll(held.back(), "GET /big.bin HTTP/1.0\r\n" + forwarded + "\r\n"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(
            Status(support::HttpRaw(d.webPort, "GET /big.bin HTTP/1.0\r\n" + forwarded + "\r\n")),
            "HTTP/1.0 503")
            << forwarded;
        // Another client of the proxy is served meanwhile.
        EXPECT_EQ(Status(support::HttpRaw(
                      d.webPort, "GET /index.htm HTTP/1.0\r\nX-Forwarded-For: 192.0.2.8\r\n\r\n")),
                  "HTTP/1.0 200")
            << forwarded;
        for (int fd : held) close(fd);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
}

}  // namespace

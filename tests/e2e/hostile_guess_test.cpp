// Password guessing from one address: past the limit within the window,
// tries are refused unchecked with the bytes of a wrong password, one log
// line stands for the burst, and other addresses log in as before. Guesses
// from many addresses spend one budget of the channel's; an IPv6 client is
// its /64.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/ChatClient.h"
#include "e2e/DoorClient.h"
#include "support/Daemon.h"
#include "text/PasswordDigest.h"

namespace {

using chattest::ChatClient;
using chattest::Sjis;

const std::string kWrong = "CMD:LOGIN\nRES:ERR\nDAT:" + Sjis("パスワードが違います") + "\n\n";

// A chat connection from the given loopback address (127.x.y.z).
int ConnectFrom(const char* source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
    return fd;
}

// One LOGIN attempt from source into room; the reply block.
std::string Try(int port, const std::string& source, const std::string& user,
                const std::string& pass, const std::string& room = "vault") {
    int fd = ConnectFrom(source.c_str(), port);
    if (fd < 0) return "no connection";
    std::string block =
        "CMD:" + chattest::kSjisLead + "SRV\nDAT:" + chattest::kSjisLead + room + "\n\n";
    support::SendAll(fd, block);
    std::string pending, got;
    support::RecvUntil(fd, "\n\n", pending, got);
    support::SendAll(fd, "CMD:" + chattest::kSjisLead + "LOGIN\nUSER:" + chattest::kSjisLead +
                             user + "\nPASS:" + chattest::kSjisLead + pass + "\n\n");
    support::RecvUntil(fd, "\n\n", pending, got);
    close(fd);
    return got;
}

TEST(HostileGuess, AGuessingAddressIsRefusedUncheckedUntilItsWindowEnds) {
    support::Daemon d;
    d.WriteSettings("", "GuessWindow=3\n", "",
                    "[vault]\nPASS=" + MakePasswordDigest("secret") + "\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    const int port = d.chatPort;

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) ASSERT_EQ(Try(port, "127.0.0.2", "g", "wrong"), kWrong) << i;
    // The eleventh and later are not checked: the right password fails too.
    for (int i = 0; i < 30; ++i) ASSERT_EQ(Try(port, "127.0.0.2", "g", "secret"), kWrong) << i;
    // Another address is not affected.
    EXPECT_EQ(Try(port, "127.0.0.3", "other", "secret").rfind("CMD:LOGIN\nRES:OK\n", 0), 0u);
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));

    // Ten wrong tries, then one line for the throttled burst of thirty.
    std::string log;
    for (auto& e : std::filesystem::directory_iterator(d.dir / "chat_log"))
        log += support::ReadFile(e.path().string());
    const std::string failed = "g(127.0.0.2)" + Sjis("がログインに失敗");
    size_t lines = 0;
    for (size_t at = log.find(failed); at != std::string::npos; at = log.find(failed, at + 1))
        ++lines;
    EXPECT_EQ(lines, 11u) << log;

    // Once the window is over the address is heard again.
    std::this_thread::sleep_until(start + std::chrono::milliseconds(3500));
    EXPECT_EQ(Try(port, "127.0.0.2", "g", "secret").rfind("CMD:LOGIN\nRES:OK\n", 0), 0u);
}

bool LoggedIn(const std::string& reply) { return reply.rfind("CMD:LOGIN\nRES:OK\n", 0) == 0; }

TEST(HostileGuess, GuessesFromManyAddressesSpendTheChannelsBudgetNotItsMembersWay) {
    support::Daemon d;
    const std::string digest = MakePasswordDigest("secret");
    d.WriteSettings("", "", "", "[vault]\nPASS=" + digest + "\n[annex]\nPASS=" + digest + "\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    const int port = d.chatPort;
    // A member that got in before the attack.
    ASSERT_TRUE(LoggedIn(Try(port, "127.0.3.1", "member", "secret")));

    // One wrong password from each of 60 addresses: none reaches its own
    // limit (10), together they pass the channel's (50).
    for (int i = 1; i <= 60; ++i)
        ASSERT_EQ(Try(port, "127.0.1." + std::to_string(i), "g", "wrong"), kWrong) << i;
    // A new address with the right password is now refused unchecked, the
    // member is not, and another channel keeps its own budget.
    EXPECT_EQ(Try(port, "127.0.2.1", "g", "secret"), kWrong);
    EXPECT_TRUE(LoggedIn(Try(port, "127.0.3.1", "member", "secret")));
    EXPECT_TRUE(LoggedIn(Try(port, "127.0.2.2", "other", "secret", "annex")));
}

// A door member behind a trusted proxy, as the client it names.
std::string DoorTry(int webPort, const std::string& client, const std::string& pass) {
    doortest::DoorClient c(webPort);
    if (c.Upgrade("X-Forwarded-For: " + client + "\r\n").rfind("HTTP/1.1 101 ", 0) != 0)
        return "no door";
    c.Send("CMD:SRV\nDAT:vault\n\n");
    c.NextText();
    c.Send("CMD:LOGIN\nUSER:d\nPASS:" + pass + "\n\n");
    return c.NextText();
}

TEST(HostileGuess, AnIPv6ClientGuessesAsItsWholeSlash64) {
    support::Daemon d;
    d.WriteSettings("TrustedProxy=127.0.0.1\n", "", "PerAddress=0\n",
                    "[vault]\nPASS=" + MakePasswordDigest("secret") + "\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    const std::string wrong = "CMD:LOGIN\nRES:ERR\nDAT:パスワードが違います\n\n";
    for (int i = 1; i <= 10; ++i)
        ASSERT_EQ(DoorTry(d.webPort, "2001:db8:1:2::" + std::to_string(i), "wrong"), wrong) << i;
    // Any other address of that /64 is refused unchecked; the next /64 is not.
    EXPECT_EQ(DoorTry(d.webPort, "2001:db8:1:2:ffff::1", "secret"), wrong);
    EXPECT_TRUE(LoggedIn(DoorTry(d.webPort, "2001:db8:1:3::1", "secret")));
}

}  // namespace

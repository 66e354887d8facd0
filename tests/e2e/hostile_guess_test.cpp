// Password guessing from one address: past the limit within the window,
// tries are refused unchecked with the bytes of a wrong password, one log
// line stands for the burst, and other addresses log in as before.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "e2e/ChatClient.h"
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

// One LOGIN attempt from source into the vault; the reply block.
std::string Try(int port, const char* source, const std::string& user, const std::string& pass) {
    int fd = ConnectFrom(source, port);
    if (fd < 0) return "no connection";
    std::string block = "CMD:" + chattest::kSjisLead + "SRV\nDAT:" + chattest::kSjisLead +
                        "vault\n\n";
    support::SendAll(fd, block);
    std::string pending, got;
    support::RecvUntil(fd, "\n\n", pending, got);
    support::SendAll(fd, "CMD:" + chattest::kSjisLead + "LOGIN\nUSER:" + chattest::kSjisLead + user +
                             "\nPASS:" + chattest::kSjisLead + pass + "\n\n");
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

}  // namespace

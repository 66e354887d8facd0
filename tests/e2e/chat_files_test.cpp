// Channels from the settings file and back, and the chat-log files on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <filesystem>
#include <thread>

#include "e2e/ChatClient.h"
#include "support/Daemon.h"
#include "text/PasswordDigest.h"

using chattest::ChatClient;
using chattest::Sjis;

namespace {

// Runs the server on a handwritten settings file and checks three things: the blocks clients
// receive, the settings it saves, and the chat logs it writes. The fixture writes the file before
// starting the server and keeps the digest and the start time, which the tests later need to check
// the saved password and the log name. Saved settings are read only after a clean stop, while the
// log is read with the server still running. The double-byte test sets up a server of its own.
class ChatFiles : public ::testing::Test {
protected:
    void SetUp() override {
        digest = MakePasswordDigest("pw");
        // Reserved sections in other letter cases, written by hand.
        support::WriteFile(d.SettingsPath(),
                           "[websrv]\nPort=" + std::to_string(d.webPort) + "\n[CHATSRV]\nPort=" +
                               std::to_string(d.chatPort) + "\n[general]\nGetHostName=0\n" +
                               "[Lobby]\nMSG=Hello<BR>Welcome\nPASS=" + digest + "\n" +
                               "[Music]\n[../up]\nMSG=slash\n[" + Sjis("ロビー") + "]\n");
        // Taken before the server starts, so no channel can be older; it is the lower bound for
        // the minute in a log's name.
        before = time(nullptr);
        ASSERT_TRUE(d.Start()) << d.Stderr();
    }

    support::Daemon d;
    std::string digest;
    time_t before = 0;
};

TEST_F(ChatFiles, ChannelsLoadFromSettingsAndAreWrittenBackInOrder) {
    ChatClient c(d.chatPort);
    for (const char* reserved : {"websrv", "WebSrv", "CHATSRV", "General", "general", "lobby"})
        EXPECT_EQ(c.Select(reserved), std::string("CMD:SRV\nRES:ERR\nDAT:") + reserved + "\n\n");
    EXPECT_EQ(c.Select("Lobby"),
              "CMD:SRV\nRES:OK\nPASS:NEED\nDAT0:Hello\nDAT1:Welcome\nLINE:2\nDAT:Lobby\n\n");
    ChatClient m(d.chatPort);
    EXPECT_EQ(m.Select("Music"), "CMD:SRV\nRES:OK\nDAT0:\nLINE:1\nDAT:Music\n\n");

    ASSERT_EQ(d.Stop(), 0);
    std::string saved = support::ReadFile(d.SettingsPath());
    size_t general = saved.find("[general]\n");  // its spelling in the file stays
    size_t lobby = saved.find("[Lobby]\nMSG=Hello<BR>Welcome\nPASS=" + digest + "\n");
    size_t music = saved.find("[Music]\nMSG=\nPASS=\n");
    size_t slash = saved.find("[../up]\nMSG=slash\nPASS=\n");
    size_t japanese = saved.find("[" + Sjis("ロビー") + "]\nMSG=\nPASS=\n");
    ASSERT_NE(general, std::string::npos) << saved;
    ASSERT_NE(japanese, std::string::npos) << saved;
    EXPECT_LT(general, lobby);
    EXPECT_LT(lobby, music);
    EXPECT_LT(music, slash);
    EXPECT_LT(slash, japanese);
    EXPECT_EQ(digest.size(), 24u);
}

TEST_F(ChatFiles, LogFilesAreNamedInUtf8AndANameWithSlashHasNone) {
    ChatClient s(d.chatPort);
    s.Join("../up", "u");
    s.Msg("works");
    EXPECT_EQ(s.Block(), "CMD:MSG\nUSER:u\nDATE:*\nDAT:works\n\n");

    ChatClient j(d.chatPort);
    j.Join(Sjis("ロビー"), "u");
    j.Msg(Sjis("こんにちは"));
    EXPECT_EQ(j.Block(), "CMD:MSG\nUSER:u\nDATE:*\nDAT:" + Sjis("こんにちは") + "\n\n");
    time_t after = time(nullptr);

    // Exactly one file; nothing was made for "../up", here or above.
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(d.dir / "chat_log"))
        names.push_back(e.path().filename().string());
    // Fatal on failure because names[0] is used below. Lobby and Music are configured too, but
    // nobody has joined them.
    ASSERT_EQ(names.size(), 1u);
    // Seen from chat_log, a name built from "../up" would land in this parent folder as "up_...",
    // hence the prefix test.
    for (const auto& e : std::filesystem::directory_iterator(d.dir.path()))
        EXPECT_NE(e.path().filename().string().rfind("up_", 0), 0u) << e.path();
    bool named = false;
    // The name holds only minutes, so each second is tried: from 12:00:59 to 12:01:01 both _1200
    // and _1201 are accepted.
    for (time_t t = before; t <= after; ++t) {  // the channel was built in between
        tm local{};
        localtime_r(&t, &local);
        char suffix[32];
        strftime(suffix, sizeof suffix, "_%y_%m%d_%H%M.txt", &local);
        named = named || names[0] == "ロビー" + std::string(suffix);
    }
    EXPECT_TRUE(named) << names[0];

    std::string path = d.dir / "chat_log" + "/" + names[0];
    // Only the file's name is UTF-8; its text stays Shift_JIS with CRLF line ends.
    EXPECT_EQ(
        chattest::MaskTimes(support::ReadFile(path)),
        "(*) u(127.0.0.1)" + Sjis("がログイン") + "\r\n(*) u >> " + Sjis("こんにちは") + "\r\n");
    struct stat st {};
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);  // private talk
}

// A peer's control bytes (an escape sequence, a bell, a tab, DEL) in a
// name or a message reach the chat log as %XX, so a member who tails the
// log sees text, not a retitled or cleared terminal; the wire keeps them.
TEST_F(ChatFiles, ControlBytesFromPeersAreEscapedInTheLog) {
    ChatClient c(d.chatPort);
    c.Join("Music", "\x1b[2Jred");
    c.Msg(
        "a\x1b]0;owned\x07"
        "b\tc");
    EXPECT_EQ(c.Block(),
              "CMD:MSG\nUSER:\x1b[2Jred\nDATE:*\nDAT:a\x1b]0;owned\x07"
              "b\tc\n\n");
    c.Send({{"CMD", "USR"}, {"MODE", "CHANGE"}, {"NEW", "n\x7f"}});
    EXPECT_NE(c.Block().find("RES:OK"), std::string::npos);
    c.Logoff();
    std::string log;
    for (int i = 0; i < 200 && log.find(Sjis("がログオフ")) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (const auto& e : std::filesystem::directory_iterator(d.dir / "chat_log"))
            if (e.path().filename().string().rfind("Music_", 0) == 0)
                log = support::ReadFile(e.path().string());
    }
    EXPECT_EQ(chattest::MaskTimes(log), "(*) %1B[2Jred(127.0.0.1)" + Sjis("がログイン") + "\r\n" +
                                            "(*) %1B[2Jred >> a%1B]0;owned%07b%09c\r\n" + "(*) " +
                                            Sjis("名前変更：") + "%1B[2Jred" + Sjis(" → ") +
                                            "n%7F\r\n" + "(*) n%7F" + Sjis("がログオフ") + "\r\n");
}

// ホット and セット differ only in a second byte that reads as 'z' or 'Z';
// so do コーチ and ビーチ. Each is a channel of its own, with its own
// message and password, and the save keeps all four.
TEST(ChatFilesDoubleByte, NamesDifferingInALetterLikeSecondByteAreTwoChannels) {
    support::Daemon d;
    const std::string hot = Sjis("ホット"), set = Sjis("セット");
    const std::string coach = Sjis("コーチ"), beach = Sjis("ビーチ");
    const std::string digest = MakePasswordDigest("pw");
    d.WriteSettings("", "", "",
                    "[" + hot + "]\nMSG=hot\nPASS=\n[" + set + "]\nMSG=set\nPASS=" + digest +
                        "\n[" + coach + "]\nMSG=coach\n[" + beach + "]\nMSG=beach\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    {
        ChatClient c(d.chatPort);
        EXPECT_EQ(c.Select(set),
                  "CMD:SRV\nRES:OK\nPASS:NEED\nDAT0:set\nLINE:1\nDAT:" + set + "\n\n");
        // No password is sent, so a mix-up with the open channel would let this login succeed.
        EXPECT_EQ(c.Login("u"), "CMD:LOGIN\nRES:ERR\nDAT:" + Sjis("パスワードが違います") + "\n\n");
        ChatClient h(d.chatPort);
        EXPECT_EQ(h.Select(hot), "CMD:SRV\nRES:OK\nDAT0:hot\nLINE:1\nDAT:" + hot + "\n\n");
        ChatClient b(d.chatPort);
        EXPECT_EQ(b.Select(beach), "CMD:SRV\nRES:OK\nDAT0:beach\nLINE:1\nDAT:" + beach + "\n\n");
    }
    ASSERT_EQ(d.Stop(), 0);
    std::string saved = support::ReadFile(d.SettingsPath());
    // The coach channel was never selected above, so only this check covers it.
    for (const std::string& section :
         {"[" + hot + "]\nMSG=hot\nPASS=\n", "[" + set + "]\nMSG=set\nPASS=" + digest + "\n",
          "[" + coach + "]\nMSG=coach\nPASS=\n", "[" + beach + "]\nMSG=beach\nPASS=\n"})
        EXPECT_NE(saved.find(section), std::string::npos) << support::Hex(section) << "\n" << saved;
}

}  // namespace

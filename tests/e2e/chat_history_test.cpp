// The history a newcomer is shown survives a restart of the server: the
// channel starts with the message lines at the end of its chat logs.
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e/ChatClient.h"
#include "support/Daemon.h"

using chattest::ChatClient;
using chattest::Sjis;

namespace {

// The newcomer's login reply, clock included, as it came.
std::string NewcomerSees(int port) {
    ChatClient n(port);
    n.Select("lobby");
    n.Send({{"CMD", "LOGIN"}, {"USER", "newcomer"}});
    return n.RawBlock();
}

std::string NewestLog(const std::string& folder) {
    std::string newest;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        if (e.path().filename().string().rfind("lobby_", 0) == 0)
            newest = std::max(newest, e.path().string());
    return newest;
}

TEST(HistoryAfterRestart, TheNewcomerSeesTheSameLoginReplyBlockForBlock) {
    support::Daemon d;
    d.WriteSettings("", "", "", "[lobby]\n[lobby_x]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    ChatClient a(d.chatPort);
    a.Join("lobby", "a");
    {
        // A member whose name holds " >> ": its message is one, its logoff
        // line would read as one and must not.
        ChatClient c(d.chatPort);
        c.Join("lobby", "x >> y");
        a.Block();
        c.Msg("from x");
        c.Block();
        a.Block();
        a.Send({{"CMD", "TEL"}, {"DAT", "private words"}, {"TARGET", "x >> y"}});
        c.Block();
        a.Block();
        c.Logoff();
        a.Block();
    }
    const std::vector<std::string> texts = {Sjis("日本語のテキスト、全角ＡＢＣ"),
                                            "&#128077; and &#x1F600;", "a >> b inside", ""};
    for (int i = 0; i < 25; ++i) {
        a.Msg(i < static_cast<int>(texts.size()) ? texts[static_cast<size_t>(i)]
                                                 : "message " + std::to_string(i));
        ASSERT_NE(a.Block().find("CMD:MSG\n"), std::string::npos);
    }
    const std::string before = NewcomerSees(d.chatPort);
    ASSERT_NE(before.find("\nLINE:19\n"), std::string::npos) << before;
    EXPECT_EQ(before.find("private words"), std::string::npos);
    EXPECT_NE(before.find("DAT0:("), std::string::npos);
    a.Close();

    ASSERT_EQ(d.Stop(), 0);
    ASSERT_TRUE(d.Start()) << d.Stderr();
    EXPECT_EQ(NewcomerSees(d.chatPort), before);

    // A torn last line (the server died in its write), lines of no writer
    // of ours and another channel's newer log change nothing.
    ASSERT_EQ(d.Stop(), 0);
    const std::string folder = d.dir / "chat_log";
    {
        std::string log = support::ReadFile(NewestLog(folder));
        support::WriteFile(NewestLog(folder),
                           log + "garbage\r\n(12:00) a >> lf only\n(12:00) a >> torn");
        support::WriteFile(folder + "/lobby_x_99_1231_2359.txt", "(12:00) other >> not ours\r\n");
    }
    ASSERT_TRUE(d.Start()) << d.Stderr();
    EXPECT_EQ(NewcomerSees(d.chatPort), before);

    // Each channel has its own files.
    ChatClient x(d.chatPort);
    x.Select("lobby_x");
    x.Send({{"CMD", "LOGIN"}, {"USER", "n"}});
    EXPECT_NE(x.RawBlock().find("USER:n\nDAT0:(12:00) other >> not ours\nLINE:1\n"),
              std::string::npos);

    // A channel that a reload adds starts with the history of its logs.
    support::WriteFile(folder + "/added_99_1231_2359.txt",
                       "(23:59) z >> " + Sjis("ただいま") + "\r\n");
    support::WriteFile(d.SettingsPath(), support::ReadFile(d.SettingsPath()) + "[added]\n");
    ASSERT_EQ(kill(d.pid, SIGHUP), 0);
    std::string reply;
    for (int i = 0; i < 200 && reply.find("CMD:SRV\nRES:OK") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ChatClient z(d.chatPort);
        reply = z.Select("added");
        if (reply.find("RES:OK") == std::string::npos) continue;
        z.Send({{"CMD", "LOGIN"}, {"USER", "n"}});
        EXPECT_NE(z.RawBlock().find("DAT0:(23:59) z >> " + Sjis("ただいま") + "\nLINE:1\n"),
                  std::string::npos);
    }
    EXPECT_NE(reply.find("RES:OK"), std::string::npos) << reply;
}

// A kick's log line names the member's peer; read back as a message (a
// name or a reason may hold " >> ") it would show the address to every
// newcomer after a restart.
TEST(HistoryAfterRestart, AKickIsNoMessageWhateverItsNameOrReason) {
    support::Daemon d;
    d.WriteSettings("", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    ChatClient a(d.chatPort);
    a.Join("lobby", "a");
    a.Msg("hello");
    a.Block();
    const char* kicks[][2] = {{"x >> y", ""}, {"x >> y", "spam"}, {"bob", "spam >> stop"}};
    for (const auto& [name, reason] : kicks) {
        ChatClient c(d.chatPort);
        c.Join("lobby", name);
        a.Block();
        const std::string cmd = MORVALENCTL_PATH + std::string(" --settings '") + d.SettingsPath() +
                                "' kick lobby '" + name + "'" +
                                (*reason ? std::string(" --reason '") + reason + "'" : "") +
                                " >/dev/null 2>&1 </dev/null";
        ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
        a.Block();
    }
    const std::string before = NewcomerSees(d.chatPort);
    EXPECT_EQ(before.find("127.0.0.1"), std::string::npos) << before;
    a.Close();
    ASSERT_EQ(d.Stop(), 0);
    ASSERT_TRUE(d.Start()) << d.Stderr();
    EXPECT_EQ(NewcomerSees(d.chatPort), before);
}

}  // namespace

// Chat peers that take the service from the others: connections that never
// log in, members with enormous names, members that stop reading for a
// while. Members that behave keep talking throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ChatClient.h"
#include "support/Daemon.h"

namespace {

using chattest::ChatClient;
using chattest::Sjis;
using Clock = std::chrono::steady_clock;

const std::string kNameTaken =
    "CMD:LOGIN\nRES:ERR\nDAT:" + Sjis("ユーザー名が重複しています。ユーザー名を変更してください") +
    "\n\n";

TEST(HostileChat, NewcomersLogInWhateverLongNamesAndHistoryOthersSent) {
    support::Daemon d;
    d.WriteSettings("", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();

    // The attack that closed every newcomer: 55 names of 60,000 bytes. Each
    // is refused like a taken name; 128 bytes is the longest name taken.
    for (int i = 0; i < 55; ++i) {
        ChatClient attacker(d.chatPort);
        attacker.Select("lobby");
        ASSERT_EQ(attacker.Login(std::string(60000, static_cast<char>('A' + i % 26))), kNameTaken);
        EXPECT_TRUE(attacker.Closed());
    }
    ChatClient edge(d.chatPort);
    edge.Select("lobby");
    EXPECT_EQ(edge.Login(std::string(129, 'e')), kNameTaken);

    ChatClient talker(d.chatPort);
    talker.Join("lobby", "talker");
    const std::string text(60000, 'h');
    for (int i = 0; i < 19; ++i) {
        talker.Msg(text);
        ASSERT_NE(talker.Block(), "") << i;
    }
    // A rename past the bound is refused like a taken one.
    talker.Send({{"CMD", "USR"}, {"NEW", std::string(129, 'r')}});
    EXPECT_EQ(talker.Block(), "CMD:USR\nMODE:CHANGE\nRES:ERR\nOLD:talker\nNEW:" +
                                  std::string(129, 'r') + "\n\n");

    // 55 members with the longest names, who never read.
    std::vector<std::unique_ptr<ChatClient>> quiet;
    for (int i = 0; i < 55; ++i) {
        quiet.push_back(std::make_unique<ChatClient>(d.chatPort));
        std::string name(128, static_cast<char>('a' + i % 26));
        name += std::to_string(i);
        name.erase(0, name.size() - 128);
        quiet.back()->Select("lobby");
        quiet.back()->Send({{"CMD", "LOGIN"}, {"USER", name}});
    }
    for (int i = 0; i < 55; ++i) ASSERT_NE(talker.Block(), "") << i;  // the ADDs

    for (int n = 0; n < 5; ++n) {
        ChatClient newcomer(d.chatPort);
        newcomer.Select("lobby");
        std::string list;
        std::string reply = newcomer.Login("new" + std::to_string(n), &list);
        ASSERT_EQ(reply.rfind("CMD:LOGIN\nRES:OK\n", 0), 0u) << reply.substr(0, 80);
        EXPECT_NE(reply.find("LINE:19\n\n"), std::string::npos);
        EXPECT_NE(list.find("LINE:57\n\n"), std::string::npos) << list.size();
        ASSERT_EQ(talker.Block(), "CMD:USR\nMODE:ADD\nUSER:new" + std::to_string(n) + "\n\n");
        talker.Msg("hi");
        EXPECT_EQ(newcomer.Block(), "CMD:MSG\nUSER:talker\nDATE:*\nDAT:hi\n\n");
        EXPECT_EQ(talker.Block(), "CMD:MSG\nUSER:talker\nDATE:*\nDAT:hi\n\n");
        newcomer.Close();
        EXPECT_EQ(talker.Block(), "CMD:USR\nMODE:DEL\nUSER:new" + std::to_string(n) + "\n\n");
    }
}

TEST(HostileChat, AReaderBehindForAMomentIsNotDropped) {
    support::Daemon d;
    d.WriteSettings("", "SlowReader=5\n", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    ChatClient talker(d.chatPort);
    talker.Join("lobby", "talker");
    ChatClient behind(d.chatPort, 4096);
    behind.Join("lobby", "behind");
    ASSERT_EQ(talker.Block(), "CMD:USR\nMODE:ADD\nUSER:behind\n\n");
    // Twelve megabytes in a burst: far more than the 4 MiB queue bound and
    // what the kernels hold, taken within the allowed time.
    const std::string text(60000, 'b');
    for (int i = 0; i < 200; ++i) {
        talker.Msg(text);
        ASSERT_NE(talker.Block(), "") << i;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const std::string copy = "CMD:MSG\nUSER:talker\nDATE:*\nDAT:" + text + "\n\n";
    for (int i = 0; i < 200; ++i) ASSERT_EQ(behind.Block(), copy) << i;
    talker.Msg("end");
    EXPECT_EQ(behind.Block(), "CMD:MSG\nUSER:talker\nDATE:*\nDAT:end\n\n");
}

TEST(HostileChat, OnlyConnectionsThatNeverLogInAreClosedAfterTheLoginTime) {
    support::Daemon d;
    d.WriteSettings("", "LoginTimeout=1\n", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    auto start = Clock::now();
    ChatClient member(d.chatPort);
    member.Join("lobby", "member");
    ChatClient silent(d.chatPort);
    ChatClient selected(d.chatPort);
    selected.Select("lobby");

    EXPECT_TRUE(silent.Closed(4000));
    EXPECT_TRUE(selected.Closed(4000));
    EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(900));
    // The member heard nothing of them, and is still served long after.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    member.Msg("still here");
    EXPECT_EQ(member.Block(), "CMD:MSG\nUSER:member\nDATE:*\nDAT:still here\n\n");
}

}  // namespace

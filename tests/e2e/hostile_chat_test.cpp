// Chat peers that take the service from the others: connections that never
// log in, members with enormous names, members that stop reading for a
// while, a member repeating LOGIN for the history, one address holding many
// connections, a browser made to post to the chat port, a door message
// that never ends. Members that behave
// keep talking throughout.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/ChatClient.h"
#include "e2e/DoorClient.h"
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
    EXPECT_EQ(talker.Block(),
              "CMD:USR\nMODE:CHANGE\nRES:ERR\nOLD:talker\nNEW:" + std::string(129, 'r') + "\n\n");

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

TEST(HostileChat, AnHttpRequestOnTheChatPortIsClosedUnansweredAndCountedOnce) {
    support::Daemon d;
    d.WriteSettings("", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    ChatClient member(d.chatPort);
    member.Join("lobby", "member");
    // What a browser sends for a text/plain fetch POST of a foreign page:
    // its body is chat blocks.
    const std::string body =
        "CMD:SRV\nDAT:xxlobby\n\nCMD:LOGIN\nUSER:xxintruder\n\n"
        "CMD:MSG\nDAT:xxfrom a page\n\n";
    const std::string heads[] = {
        "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n\r\n",
        "PUT /chat HTTP/1.0\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",
        // A Host line anywhere before the first block ends.
        "CMD:SRV\r\nHost: evil.example\r\n\r\n",
    };
    for (const std::string& head : heads) {
        ChatClient page(d.chatPort);
        page.SendRaw(head + body);
        EXPECT_TRUE(page.Closed()) << head;
        EXPECT_EQ(page.Pending(), "") << head;
    }
    member.Msg("only me");
    EXPECT_EQ(member.Block(), "CMD:MSG\nUSER:member\nDATE:*\nDAT:only me\n\n");
    // Four refusals from one address within the minute: one log line.
    const std::string err = d.Stderr();
    const std::string line = "chat port: closed 1 HTTP request from 127.0.0.1 ";
    size_t first = err.find(line);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find("chat port:", first + line.size()), std::string::npos) << err;
}

TEST(HostileChat, AMemberRepeatingLoginForTheHistoryIsClosedAndOthersAreServed) {
    support::Daemon d;
    // Not the slow-reader bound: the request bound alone.
    d.WriteSettings("", "SlowReader=0\n", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    ChatClient talker(d.chatPort);
    talker.Join("lobby", "talker");
    const std::string text(60000, 'h');
    for (int i = 0; i < 20; ++i) {
        talker.Msg(text);
        ASSERT_NE(talker.Block(), "") << i;
    }
    // Each LOGIN is answered with the whole history (1.2 MB); this one never
    // reads and asks again and again.
    ChatClient greedy(d.chatPort, 4096);
    greedy.Select("lobby");
    std::string logins;
    for (int i = 0; i < 200; ++i)
        logins += "CMD:" + chattest::kSjisLead + "LOGIN\nUSER:" + chattest::kSjisLead + "g\n\n";
    greedy.SendRaw(logins);
    // The server drops it (the others hear it leave) while it has read
    // nothing; the talker is served on.
    bool bDropped = false;
    for (std::string got; !bDropped && !(got = talker.Block(10000)).empty();)
        bDropped = got.rfind("CMD:USR\nMODE:DEL\nUSER:g", 0) == 0;
    EXPECT_TRUE(bDropped);
    talker.Msg("on");
    EXPECT_EQ(talker.Block(), "CMD:MSG\nUSER:talker\nDATE:*\nDAT:on\n\n");
    // One LOGIN of a member that reads is answered as ever.
    ChatClient reader(d.chatPort);
    reader.Select("lobby");
    EXPECT_NE(reader.Login("reader").find("LINE:19\n\n"), std::string::npos);
}

TEST(HostileChat, OneAddressHoldsAtMostPerAddressConnectionsOfEachService) {
    support::Daemon d;
    d.WriteSettings("", "", "PerAddress=4\n", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    std::vector<std::unique_ptr<ChatClient>> members;
    for (int i = 0; i < 4; ++i) {
        members.push_back(std::make_unique<ChatClient>(d.chatPort));
        members.back()->Join("lobby", "m" + std::to_string(i));
    }
    // The fifth is closed at once, unanswered; so is a door member, which
    // counts as chat (the web request itself is answered: 503).
    ChatClient fifth(d.chatPort);
    fifth.Select("lobby");
    EXPECT_TRUE(fifth.Closed(2000));
    EXPECT_EQ(fifth.Pending(), "");
    doortest::DoorClient door(d.webPort);
    EXPECT_EQ(door.Upgrade().rfind("HTTP/1.0 503 ", 0), 0u);
    // The web service has a share of its own: four held, the fifth closed bare.
    std::vector<int> web;
    for (int i = 0; i < 4; ++i) {
        web.push_back(support::Connect(d.webPort));
        ASSERT_TRUE(support::SendAll(web.back(), "GET / HTTP/1.0\r\n"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(support::HttpRaw(d.webPort, "GET / HTTP/1.0\r\n\r\n", 2000), "");
    for (int fd : web) close(fd);
    // Once one leaves, the address may come again.
    members[0]->Close();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ChatClient again(d.chatPort);
    EXPECT_EQ(again.Select("lobby").rfind("CMD:SRV\nRES:OK\n", 0), 0u);
    EXPECT_NE(support::HttpRaw(d.webPort, "GET / HTTP/1.0\r\n\r\n"), "");
}

// Empty continuation frames cost the sender six bytes each and never make
// the message longer: only a count of frames ends them.
TEST(HostileChat, ADoorMessageOfEndlessEmptyFragmentsIsClosedWith1008) {
    support::Daemon d;
    d.WriteSettings("", "", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    doortest::DoorClient door(d.webPort);
    ASSERT_TRUE(door.Open());
    std::string burst = doortest::MakeFrame({0x1, "CMD:", false});
    const std::string empty = doortest::MakeFrame({0x0, "", false});
    for (int i = 0; i < 4000; ++i) burst += empty;
    door.SendRaw(burst);
    doortest::Frame f;
    do f = door.Next();
    while (f.opcode != -1 && f.opcode != 0x8);
    EXPECT_EQ(f.opcode, 0x8);
    EXPECT_EQ(f.CloseCode(), 1008);
    EXPECT_TRUE(door.Closed());
    ChatClient next(d.chatPort);
    EXPECT_EQ(next.Select("lobby").rfind("CMD:SRV\nRES:OK\n", 0), 0u);
}

}  // namespace

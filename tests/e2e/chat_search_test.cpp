// A door member searches its own channel's chat logs: older runs' files
// included, newest first, matches marked, private messages absent, one
// search at a time, the day around a result; others' logs and members that
// have not logged in get nothing.
#include <gtest/gtest.h>
#include <utime.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "e2e/ChatClient.h"
#include "e2e/DoorClient.h"
#include "support/Daemon.h"

using chattest::Sjis;
using doortest::DoorClient;

namespace {

class ChatSearch : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(d.dir / "chat_log");
        // An older run's log, days ago, and another channel's.
        support::WriteFile(d.dir / "chat_log/lobby_26_1230_2200.txt",
                           "(22:00) ann >> the Kettle is on\r\n"
                           "(22:05) bob >> " +
                               Sjis("お茶にしましょう") +
                               "\r\n"
                               "(23:59) bob >> see you\r\n");
        // Its last line was written then (the date of its end comes from it).
        tm t{};
        strptime("2026-12-30 23:59", "%Y-%m-%d %H:%M", &t);
        t.tm_isdst = -1;
        utimbuf times{mktime(&t), mktime(&t)};
        utime((d.dir / "chat_log/lobby_26_1230_2200.txt").c_str(), &times);
        support::WriteFile(d.dir / "chat_log/other_26_1230_2200.txt",
                           "(22:00) eve >> kettle in the other room\r\n");
        d.WriteSettings("", "", "", "[lobby]\n[other]\n");
        ASSERT_TRUE(d.Start()) << d.Stderr();
    }

    std::unique_ptr<DoorClient> Member(const std::string& channel, const std::string& name) {
        auto c = std::make_unique<DoorClient>(d.webPort);
        EXPECT_TRUE(c->Open());
        c->Send("CMD:SRV\nDAT:" + channel + "\n\n");
        c->NextText();
        c->Send("CMD:LOGIN\nUSER:" + name + "\n\n");
        c->NextText();
        c->NextText();
        return c;
    }
    // The next SEARCH answer, skipping the chat.
    static std::string Answer(DoorClient& c, int timeoutMs = 5000) {
        for (;;) {
            std::string t = c.NextText(timeoutMs);
            if (t.empty() || t.rfind("CMD:SEARCH\n", 0) == 0) return t;
        }
    }
    support::Daemon d;
};

TEST_F(ChatSearch, AMemberFindsWordsInOlderLogsNewestFirstAndMarked) {
    auto a = Member("lobby", "ann");
    auto b = Member("lobby", "bob");
    a->Send("CMD:MSG\nDAT:KETTLE again, kettle!\n\n");
    a->Send("CMD:TEL\nTARGET:bob\nDAT:secret kettle\n\n");
    a->Send("CMD:SEARCH\nWORDS:kettle\n\n");
    std::string r = Answer(*a);
    // Today's line first (the older log was written days ago), then the old one.
    EXPECT_NE(r.find("MODE:FIND\nRES:OK\n"), std::string::npos) << r;
    EXPECT_NE(r.find("USER0:ann\nDAT0:KETTLE again, kettle!\nMARK0:0,6 14,6\n"), std::string::npos)
        << r;
    EXPECT_NE(r.find("FILE1:lobby_26_1230_2200.txt\nPOS1:0\nDATE1:2026-12-30\nTIME1:22:00\n"
                     "USER1:ann\nDAT1:the Kettle is on\nMARK1:4,6\nLINE:2\n"),
              std::string::npos)
        << r;
    EXPECT_EQ(r.find("secret"), std::string::npos) << "private messages are in no log";
    EXPECT_EQ(r.find("other room"), std::string::npos) << "another channel's log";
    EXPECT_EQ(r.find("MORE:"), std::string::npos);

    // Japanese matches itself; the day around the result holds its day only.
    a->Send("CMD:SEARCH\nWORDS:お茶\n\n");
    r = Answer(*a);
    EXPECT_NE(r.find("USER0:bob\nDAT0:お茶にしましょう\nMARK0:0,2\nLINE:1\n"), std::string::npos)
        << r;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r, m, std::regex("FILE0:([^\n]*)\nPOS0:([0-9]+)\n")));
    a->Send("CMD:SEARCH\nDAY:" + m[1].str() + "|" + m[2].str() + "|2026-12-30\n\n");
    r = Answer(*a);
    EXPECT_NE(r.find("MODE:DAY\nRES:OK\nFILE:lobby_26_1230_2200.txt\nDATE:2026-12-30\n"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("DAT2:see you\nHIT:1\nLINE:3\n"), std::string::npos) << r;

    // A page is cut at LIMIT and goes on from where it stopped.
    a->Send("CMD:SEARCH\nWORDS:KETTLE\nLIMIT:1\n\n");
    r = Answer(*a);
    EXPECT_NE(r.find("LINE:1\n"), std::string::npos) << r;
    EXPECT_NE(r.find("CUT:LIMIT\n"), std::string::npos) << r;
    ASSERT_TRUE(std::regex_search(r, m, std::regex("MORE:([^\n]*)\n")));
    a->Send("CMD:SEARCH\nWORDS:KETTLE\nLIMIT:1\nMORE:" + m[1].str() + "\n\n");
    r = Answer(*a);
    EXPECT_NE(r.find("DAT0:the Kettle is on\n"), std::string::npos) << r;

    // One search at a time: the second of one burst is refused.
    a->SendRaw(doortest::Text("CMD:SEARCH\nWORDS:kettle\n\n") +
               doortest::Text("CMD:SEARCH\nWORDS:kettle\n\n"));
    std::string first = Answer(*a), second = Answer(*a);
    EXPECT_TRUE(first == "CMD:SEARCH\nRES:ERR\nWHY:busy\n\n" ||
                second == "CMD:SEARCH\nRES:ERR\nWHY:busy\n\n")
        << first << second;

    for (const char* bad : {"CMD:SEARCH\nWORDS:   \n\n", "CMD:SEARCH\nDAY:nonsense\n\n",
                            "CMD:SEARCH\nDAY:other_26_1230_2200.txt|0|2026-12-30\n\n",
                            "CMD:SEARCH\nDAY:../lobby_26_1230_2200.txt|0|2026-12-30\n\n",
                            "CMD:SEARCH\nWORDS:x\nMORE:other_26_1230_2200.txt|40|20261230|0\n\n"}) {
        a->Send(bad);
        EXPECT_EQ(Answer(*a).find("CMD:SEARCH\nRES:ERR\nWHY:"), 0u) << bad;
    }
}

TEST_F(ChatSearch, OnlyALoggedInMemberOverTheDoorIsAnswered) {
    DoorClient stranger(d.webPort);
    ASSERT_TRUE(stranger.Open());
    stranger.Send("CMD:SRV\nDAT:lobby\n\n");
    stranger.NextText();
    stranger.Send("CMD:SEARCH\nWORDS:kettle\n\n");
    stranger.Send("CMD:LIST\n\n");
    EXPECT_EQ(stranger.NextText().rfind("CMD:LIST\n", 0), 0u)
        << "the search was dropped unanswered";

    chattest::ChatClient tcp(d.chatPort);
    tcp.Join("lobby", "t");
    tcp.Send({{"CMD", "SEARCH"}, {"WORDS", "kettle"}});
    tcp.Send({{"CMD", "USR"}, {"NEW", "t2"}});
    EXPECT_EQ(tcp.Block().rfind("CMD:USR\nMODE:CHANGE\nRES:OK", 0), 0u)
        << "the TCP protocol knows no SEARCH";

    auto e = Member("other", "eve");
    e->Send("CMD:SEARCH\nWORDS:kettle\n\n");
    std::string r = Answer(*e);
    EXPECT_NE(r.find("DAT0:kettle in the other room\n"), std::string::npos) << r;
    EXPECT_EQ(r.find("Kettle is on"), std::string::npos) << r;
}

}  // namespace

// Chat sessions against the real morvalend: selection, login, messages,
// private messages, renames and leaving, with several clients at once.
#include <dirent.h>
#include <sys/socket.h>
#include <gtest/gtest.h>

#include <memory>

#include "e2e/ChatClient.h"
#include "support/Daemon.h"
#include "text/PasswordDigest.h"

using chattest::ChatClient;
using chattest::Sjis;

namespace {

class ChatSession : public ::testing::Test {
protected:
    void SetUp() override {
        std::string channels =
            "[lobby]\nMSG=Welcome<BR><BR>second line\n"
            "[empty]\n"
            "[secret]\nMSG=hi\nPASS=" +
            MakePasswordDigest(Sjis("ひみつ")) + "\n";
        d.WriteSettings("", "", "", channels);
        ASSERT_TRUE(d.Start()) << d.Stderr();
    }

    std::unique_ptr<ChatClient> Client() { return std::make_unique<ChatClient>(d.chatPort); }

    // The one chat-log file of a channel (its name starts with the channel's),
    // times masked.
    std::string LogOf(const std::string& channel) {
        std::string dir = d.dir / "chat_log";
        std::string found;
        if (DIR* dp = opendir(dir.c_str())) {
            while (dirent* e = readdir(dp))
                if (std::string(e->d_name).rfind(channel + "_", 0) == 0) found = e->d_name;
            closedir(dp);
        }
        return found.empty() ? "" : chattest::MaskTimes(support::ReadFile(dir + "/" + found));
    }

    support::Daemon d;
};

TEST_F(ChatSession, SelectionRepliesAndBlockFormat) {
    auto c = Client();
    EXPECT_EQ(c->Select("nosuch"), "CMD:SRV\nRES:ERR\nDAT:nosuch\n\n");
    // A refused selection leaves the connection free to select again.
    EXPECT_EQ(c->Select("lobby"),
              "CMD:SRV\nRES:OK\nDAT0:Welcome\nDAT1:\nDAT2:second line\nLINE:3\nDAT:lobby\n\n");

    auto e = Client();
    EXPECT_EQ(e->Select("empty"), "CMD:SRV\nRES:OK\nDAT0:\nLINE:1\nDAT:empty\n\n");
    auto s = Client();
    EXPECT_EQ(s->Select("secret"), "CMD:SRV\nRES:OK\nPASS:NEED\nDAT0:hi\nLINE:1\nDAT:secret\n\n");

    // Values lose two lead bytes, keys are case-sensitive, the last of two
    // equal keys wins and a line without a colon changes nothing.
    auto f = Client();
    f->SendRaw("CMD:SRV\nDAT:xxlobby\n\n");     // "SRV" arrives as "V"
    f->SendRaw("cmd:xxSRV\nDAT:xxlobby\n\n");   // not the CMD key
    f->SendRaw("CMD :xxSRV\nDAT:xxlobby\n\n");  // key "CMD " with a blank
    f->SendRaw("\n");                           // an empty block
    f->SendRaw("CMD:xxSRV\nDAT:xxnosuch\nno colon here\nDAT:xxlobby\n\n");
    EXPECT_EQ(f->Block(),
              "CMD:SRV\nRES:OK\nDAT0:Welcome\nDAT1:\nDAT2:second line\nLINE:3\nDAT:lobby\n\n");
    // A second SRV on a selected connection is dropped: the next answer is
    // the login reply, in lobby.
    f->Send({{"CMD", "SRV"}, {"DAT", "empty"}});
    f->SendRaw("CMD:xxLOGIN\nUSER:ab:cd\n\n");  // one-byte lead pair, colon kept
    EXPECT_EQ(f->Block(), "CMD:LOGIN\nRES:OK\nUSER::cd\nLINE:0\n\n");
    EXPECT_EQ(f->Block(), "CMD:USR\nMODE:ALL\nUSER0::cd\nLINE:1\n\n");

    // A one-byte value is empty: LOGIN with USER "x" is the empty name,
    // which the connection itself holds, so it gets ".0".
    auto g = Client();
    g->Select("empty");
    g->SendRaw("CMD:xxLOGIN\nUSER:x\n\n");
    EXPECT_EQ(g->Block(), "CMD:LOGIN\nRES:OK\nUSER:.0\nLINE:0\n\n");
}

TEST_F(ChatSession, HistoryReplayKeepsTheLatestNineteen) {
    auto a = Client();
    a->Join("lobby", "a");
    int sent = 0;
    for (int total : {19, 20, 25, 45}) {
        for (; sent < total; ++sent) {
            a->Msg("m" + std::to_string(sent + 1));
            ASSERT_NE(a->Block(), "");
        }
        ChatClient b(d.chatPort);
        b.Select("lobby");
        std::string user = "b" + std::to_string(total);
        std::string expected = "CMD:LOGIN\nRES:OK\nUSER:" + user + "\n";
        int first = total - 18;
        for (int i = 0; i < 19; ++i)
            expected +=
                "DAT" + std::to_string(i) + ":(*) a >> m" + std::to_string(first + i) + "\n";
        expected += "LINE:19\n\n";
        EXPECT_EQ(b.Login(user), expected) << "after " << total << " messages";
        EXPECT_TRUE(b.Logoff());
        EXPECT_EQ(a->Block(), "CMD:USR\nMODE:ADD\nUSER:" + user + "\n\n");
        EXPECT_EQ(a->Block(), "CMD:USR\nMODE:DEL\nUSER:" + user + "\n\n");
    }
}

TEST_F(ChatSession, MemberListFollowsSelectionOrderAndAddGoesToLoggedInOnly) {
    auto c1 = Client(), c2 = Client(), c3 = Client();
    c1->Select("empty");
    c2->Select("empty");
    c3->Select("empty");
    std::string list;
    EXPECT_EQ(c3->Login("three", &list), "CMD:LOGIN\nRES:OK\nUSER:three\nLINE:0\n\n");
    EXPECT_EQ(list, "CMD:USR\nMODE:ALL\nUSER0:three\nLINE:1\n\n");
    c1->Login("one", &list);
    EXPECT_EQ(list, "CMD:USR\nMODE:ALL\nUSER0:one\nUSER1:three\nLINE:2\n\n");
    EXPECT_EQ(c3->Block(), "CMD:USR\nMODE:ADD\nUSER:one\n\n");
    // c2 has not logged in: the first thing it hears is its own login reply.
    EXPECT_EQ(c2->Login("two", &list), "CMD:LOGIN\nRES:OK\nUSER:two\nLINE:0\n\n");
    EXPECT_EQ(list, "CMD:USR\nMODE:ALL\nUSER0:one\nUSER1:two\nUSER2:three\nLINE:3\n\n");
    EXPECT_EQ(c1->Block(), "CMD:USR\nMODE:ADD\nUSER:two\n\n");
    EXPECT_EQ(c3->Block(), "CMD:USR\nMODE:ADD\nUSER:two\n\n");

    // A repeat login is a new login with its own name counted as taken:
    // the others hear of a new name and no removal of the old one.
    EXPECT_EQ(c1->Login("one", &list), "CMD:LOGIN\nRES:OK\nUSER:one.0\nLINE:0\n\n");
    EXPECT_EQ(list, "CMD:USR\nMODE:ALL\nUSER0:one.0\nUSER1:two\nUSER2:three\nLINE:3\n\n");
    EXPECT_EQ(c2->Block(), "CMD:USR\nMODE:ADD\nUSER:one.0\n\n");
    EXPECT_EQ(c3->Block(), "CMD:USR\nMODE:ADD\nUSER:one.0\n\n");
}

TEST_F(ChatSession, NameSuffixesRunToNineThenLoginFails) {
    std::vector<std::unique_ptr<ChatClient>> clients;
    for (int i = 0; i < 11; ++i) {
        clients.push_back(Client());
        clients.back()->Select("empty");
        std::string want = i == 0 ? "A" : "A." + std::to_string(i - 1);
        std::string list;
        EXPECT_EQ(clients.back()->Login("A", &list),
                  "CMD:LOGIN\nRES:OK\nUSER:" + want + "\nLINE:0\n\n");
    }
    auto late = Client();
    late->Select("empty");
    EXPECT_EQ(late->Login("A"),
              "CMD:LOGIN\nRES:ERR\nDAT:" +
                  Sjis("ユーザー名が重複しています。ユーザー名を変更してください") + "\n\n");
    EXPECT_TRUE(late->Closed());
    // The refused newcomer was never announced: the first member's next
    // block is the message it sends now.
    clients[0]->Msg("still here");
    std::string next = clients[0]->Block();
    while (next.rfind("CMD:USR\nMODE:ADD\n", 0) == 0) next = clients[0]->Block();
    EXPECT_EQ(next, "CMD:MSG\nUSER:A\nDATE:*\nDAT:still here\n\n");
    EXPECT_NE(LogOf("empty").find("(*) A(127.0.0.1)" + Sjis("がログインに失敗") + "\r\n"),
              std::string::npos);
}

// A numbered name keeps to the 128-byte bound: its base is shortened to
// make room for the suffix, never inside a double-byte character.
TEST_F(ChatSession, NumberedFormsOfALongNameKeepToTheBound) {
    const std::string ascii(128, 'n');
    std::string kana = "a";
    for (int i = 0; i < 63; ++i) kana += Sjis("あ");  // 127 bytes
    struct Case {
        std::string name, base;
    } cases[] = {
        {ascii, std::string(126, 'n')},
        {std::string(126, 'm'), std::string(126, 'm')},
        {kana, kana.substr(0, 125)},  // 126 would halve the last character
    };
    std::vector<std::unique_ptr<ChatClient>> clients;
    for (const Case& c : cases) {
        for (int i = -1; i < 2; ++i) {
            clients.push_back(Client());
            clients.back()->Select("empty");
            std::string given = i < 0 ? c.name : c.base + "." + std::to_string(i);
            ASSERT_LE(given.size(), 128u);
            std::string list;
            EXPECT_EQ(clients.back()->Login(c.name, &list),
                      "CMD:LOGIN\nRES:OK\nUSER:" + given + "\nLINE:0\n\n")
                << c.name.size();
        }
    }
}

TEST_F(ChatSession, PasswordIsComparedAsShiftJisWhateverTheClientEncoding) {
    const std::string wrong = "CMD:LOGIN\nRES:ERR\nDAT:" + Sjis("パスワードが違います") + "\n\n";
    struct Case {
        const char* what;
        std::string pass;  // the whole value, lead included
        bool ok;
    };
    const Case cases[] = {
        {"Shift_JIS", Sjis("　ひみつ"), true},
        {"EUC-JP", chattest::Encode("　ひみつ", "EUC-JP"), true},
        {"JIS", chattest::Encode("　ひみつ", "ISO-2022-JP"), true},
        {"wrong", Sjis("　ひみつX"), false},
        {"missing", "", false},
    };
    for (const Case& c : cases) {
        ChatClient client(d.chatPort);
        client.Select("secret");
        std::string block = "CMD:\x81\x40LOGIN\nUSER:\x81\x40u\n";
        if (!c.pass.empty()) block += "PASS:" + c.pass + "\n";
        client.SendRaw(block + "\n");
        std::string reply = client.Block();
        if (c.ok) {
            EXPECT_EQ(reply, "CMD:LOGIN\nRES:OK\nUSER:u\nLINE:0\n\n") << c.what;
            EXPECT_TRUE(client.Logoff()) << c.what;
        } else {
            EXPECT_EQ(reply, wrong) << c.what;
            EXPECT_TRUE(client.Closed()) << c.what;
        }
    }
    // No PASS is looked at where the channel has none.
    auto open = Client();
    open->Select("empty");
    open->SendRaw("CMD:\x81\x40LOGIN\nUSER:\x81\x40u\nPASS:\x81\x40whatever\n\n");
    EXPECT_EQ(open->Block(), "CMD:LOGIN\nRES:OK\nUSER:u\nLINE:0\n\n");
}

TEST_F(ChatSession, MessagesPrivateMessagesAndRenames) {
    auto a = Client(), b = Client(), c = Client(), dd = Client();
    a->Join("lobby", "a");
    b->Join("lobby", "b");
    a->Block();  // ADD b
    c->Join("lobby", "c");
    a->Block();
    b->Block();  // ADD c
    dd->Select("lobby");

    // Not logged in: MSG, TEL and USR from dd are dropped.
    dd->Msg("ignored");
    dd->Send({{"CMD", "TEL"}, {"DAT", "x"}, {"TARGET", "a"}});
    dd->Send({{"CMD", "USR"}, {"NEW", "z"}});

    a->Msg("hi");
    for (ChatClient* p : {a.get(), b.get(), c.get()})
        EXPECT_EQ(p->Block(), "CMD:MSG\nUSER:a\nDATE:*\nDAT:hi\n\n");
    a->Msg("");
    for (ChatClient* p : {a.get(), b.get(), c.get()})
        EXPECT_EQ(p->Block(), "CMD:MSG\nUSER:a\nDATE:*\nDAT:\n\n");

    const std::string tel = "CMD:TEL\nDATE:*\nDAT:psst\nUSER:a\nTARGET:b\n\n";
    a->Send({{"CMD", "TEL"}, {"DAT", "psst"}, {"TARGET", "b"}});
    EXPECT_EQ(b->Block(), tel);
    EXPECT_EQ(a->Block(), tel);
    a->Send({{"CMD", "TEL"}, {"DAT", "me"}, {"TARGET", "a"}});
    EXPECT_EQ(a->Block(), "CMD:TEL\nDATE:*\nDAT:me\nUSER:a\nTARGET:a\n\n");
    EXPECT_EQ(a->Block(), "CMD:TEL\nDATE:*\nDAT:me\nUSER:a\nTARGET:a\n\n");
    for (const char* target : {"nobody", ""}) {  // "" is dd's name, not logged in
        a->Send({{"CMD", "TEL"}, {"DAT", "x"}, {"TARGET", target}});
        EXPECT_EQ(a->Block(), std::string("CMD:TEL\nDATE:*\nDAT:x\nUSER:a\nTARGET:") + target +
                                  "\nRES:ERR\n\n");
    }

    // Renames: OLD from the client is not read; taken names are refused.
    a->Send({{"CMD", "USR"}, {"MODE", "CHANGE"}, {"OLD", "c"}, {"NEW", "x"}});
    for (ChatClient* p : {a.get(), b.get(), c.get()})
        EXPECT_EQ(p->Block(), "CMD:USR\nMODE:CHANGE\nRES:OK\nOLD:a\nNEW:x\n\n");
    for (const char* taken : {"x", "b", ""}) {  // own name, another's, dd's empty name
        a->Send({{"CMD", "USR"}, {"NEW", taken}});
        EXPECT_EQ(a->Block(),
                  std::string("CMD:USR\nMODE:CHANGE\nRES:ERR\nOLD:x\nNEW:") + taken + "\n\n");
    }

    // The old name is free again; dd's first block is its own login reply,
    // so nothing above reached it.
    std::string list;
    EXPECT_EQ(dd->Login("a", &list),
              "CMD:LOGIN\nRES:OK\nUSER:a\nDAT0:(*) a >> hi\nDAT1:(*) a >> \nLINE:2\n\n");
    EXPECT_EQ(list, "CMD:USR\nMODE:ALL\nUSER0:x\nUSER1:b\nUSER2:c\nUSER3:a\nLINE:4\n\n");

    std::string log = LogOf("lobby");
    EXPECT_NE(log.find("(*) a >> hi\r\n(*) a >> \r\n(*) " + Sjis("名前変更：") + "a" + Sjis(" → ") +
                       "x\r\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("psst"), std::string::npos);
}

TEST_F(ChatSession, LeavingTellsTheLoggedInOthersAndTheLog) {
    auto a = Client(), b = Client(), c = Client(), e = Client();
    a->Join("lobby", "a");
    b->Join("lobby", "b");
    a->Block();
    c->Join("lobby", "c");
    a->Block();
    b->Block();
    e->Select("lobby");

    // LOGOFF: no reply, nothing more is dispatched, the others hear of it.
    EXPECT_TRUE(b->Logoff());
    EXPECT_EQ(b->Pending(), "");
    EXPECT_EQ(a->Block(), "CMD:USR\nMODE:DEL\nUSER:b\n\n");
    EXPECT_EQ(c->Block(), "CMD:USR\nMODE:DEL\nUSER:b\n\n");

    // A disconnect is a logoff.
    c->Close();
    EXPECT_EQ(a->Block(), "CMD:USR\nMODE:DEL\nUSER:c\n\n");

    // A member that never logged in leaves without a word to anyone.
    EXPECT_TRUE(e->Logoff());

    // A failed repeat login of a logged-in member is a logoff too.
    auto f = Client();
    f->Join("lobby", "f");
    EXPECT_EQ(a->Block(), "CMD:USR\nMODE:ADD\nUSER:f\n\n");
    std::vector<std::unique_ptr<ChatClient>> holders;
    for (const char* n :
         {"g", "g.0", "g.1", "g.2", "g.3", "g.4", "g.5", "g.6", "g.7", "g.8", "g.9"}) {
        holders.push_back(Client());
        holders.back()->Join("lobby", n);
    }
    f->Login("g");
    EXPECT_TRUE(f->Closed());
    std::string next;
    do next = a->Block();
    while (next.rfind("CMD:USR\nMODE:ADD\n", 0) == 0);
    EXPECT_EQ(next, "CMD:USR\nMODE:DEL\nUSER:f\n\n");

    a->Msg("bye");
    EXPECT_EQ(a->Block(), "CMD:MSG\nUSER:a\nDATE:*\nDAT:bye\n\n");

    std::string log = LogOf("lobby");
    const std::string in = Sjis("がログイン"), off = Sjis("がログオフ");
    std::string expected = "(*) a(127.0.0.1)" + in + "\r\n(*) b(127.0.0.1)" + in +
                           "\r\n(*) c(127.0.0.1)" + in + "\r\n(*) b" + off + "\r\n(*) c" + off +
                           "\r\n(*) f(127.0.0.1)" + in + "\r\n";
    EXPECT_EQ(log.substr(0, expected.size()), expected);
    EXPECT_NE(log.find("(*) g(127.0.0.1)" + Sjis("がログインに失敗") + "\r\n(*) f" + off + "\r\n"),
              std::string::npos);
    EXPECT_NE(log.find("\r\n(*) a >> bye\r\n"), std::string::npos);
}

}  // namespace

namespace {

// The way out that loses nothing: messages and LOGOFF, a half-close, then
// reading to the end. The server closes at the half-close and every message
// got through, its echo included.
TEST_F(ChatSession, LogoffWithAHalfCloseThenReadingToTheEndLosesNothing) {
    auto a = Client(), b = Client();
    a->Join("lobby", "a");
    b->Join("lobby", "b");
    a->Block();
    std::string burst;
    for (int i = 0; i < 200; ++i)
        burst += "CMD:\x81\x40MSG\nDAT:\x81\x40m" + std::to_string(i) + "\n\n";
    ASSERT_TRUE(a->SendRaw(burst + "CMD:\x81\x40LOGOFF\n\n"));
    ASSERT_EQ(shutdown(a->fd(), SHUT_WR), 0);
    EXPECT_TRUE(a->Closed());
    const std::string echoes = chattest::MaskTimes(a->Pending());
    for (int i = 0; i < 200; ++i) {
        const std::string want = "CMD:MSG\nUSER:a\nDATE:*\nDAT:m" + std::to_string(i) + "\n\n";
        EXPECT_NE(echoes.find(want), std::string::npos) << i;
        ASSERT_EQ(b->Block(), want) << i;
    }
    EXPECT_EQ(b->Block(), "CMD:USR\nMODE:DEL\nUSER:a\n\n");
}

}  // namespace

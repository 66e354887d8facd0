// Members that break the bounds are dropped; the others chat on.
#include <gtest/gtest.h>

#include <memory>

#include "e2e/ChatClient.h"
#include "support/Daemon.h"

using chattest::ChatClient;

namespace {

class ChatBounds : public ::testing::Test {
protected:
    void SetUp() override {
        // A member that stays above its queue bound for a second is dropped.
        d.WriteSettings("", "SlowReader=1\n", "", "[lobby]\n");
        ASSERT_TRUE(d.Start()) << d.Stderr();
        b = std::make_unique<ChatClient>(d.chatPort);
        c = std::make_unique<ChatClient>(d.chatPort);
        b->Join("lobby", "b");
        c->Join("lobby", "c");
        b->Block();  // ADD c
    }

    support::Daemon d;
    std::unique_ptr<ChatClient> b, c;
};

TEST_F(ChatBounds, AnEndlessLineClosesOnlyItsConnection) {
    ChatClient a(d.chatPort);
    a.Join("lobby", "a");
    b->Block();
    c->Block();
    a.SendRaw("CMD:" + std::string(70000, 'x'));
    EXPECT_TRUE(a.Closed());
    EXPECT_EQ(b->Block(), "CMD:USR\nMODE:DEL\nUSER:a\n\n");
    EXPECT_EQ(c->Block(), "CMD:USR\nMODE:DEL\nUSER:a\n\n");
    b->Msg("on");
    EXPECT_EQ(c->Block(), "CMD:MSG\nUSER:b\nDATE:*\nDAT:on\n\n");
}

TEST_F(ChatBounds, AMemberThatNeverReadsIsDropped) {
    ChatClient sleeper(d.chatPort, 4096);
    sleeper.Join("lobby", "z");
    b->Block();
    c->Block();
    const std::string text(60000, 'm');
    const std::string copy = "CMD:MSG\nUSER:b\nDATE:*\nDAT:" + text + "\n\n";
    // The others hear of the drop between two copies.
    int told = 0;
    auto next = [&](ChatClient& who) {
        std::string got = who.Block();
        if (got == "CMD:USR\nMODE:DEL\nUSER:z\n\n") {
            ++told;
            got = who.Block();
        }
        return got;
    };
    // 4 MiB queued plus what the kernel holds, for a second; give up after
    // far longer.
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; std::chrono::steady_clock::now() < giveUp && told < 2; ++i) {
        b->Msg(text);
        ASSERT_EQ(next(*b), copy) << i;
        ASSERT_EQ(next(*c), copy) << i;
    }
    bool dropped = told == 2;
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(sleeper.Closed());
    b->Msg("still");
    EXPECT_EQ(c->Block(), "CMD:MSG\nUSER:b\nDATE:*\nDAT:still\n\n");
}

// The bound on asking for a long answer counts every unsent byte, not only
// the answers asked for: private messages to a member that stopped reading
// (no history, no answer of its own) make its next LOGIN close it.
TEST(ChatAskAhead, ALongAnswerCountsEveryUnsentByte) {
    support::Daemon d;
    // No slow-reader drop: only the ask-ahead bound may end the sleeper.
    d.WriteSettings("", "SlowReader=0\n", "", "[lobby]\n");
    ASSERT_TRUE(d.Start()) << d.Stderr();
    ChatClient b(d.chatPort);
    b.Join("lobby", "b");
    ChatClient sleeper(d.chatPort, 4096);
    sleeper.Join("lobby", "z");
    b.Block();  // ADD z
    // More than the kernel's buffers can hold, so most of it waits in the
    // server's queue for z.
    const std::string text(60000, 't');
    for (int i = 0; i < 150; ++i) {
        b.Send({{"CMD", "TEL"}, {"DAT", text}, {"TARGET", "z"}});
        ASSERT_EQ(b.Block(), "CMD:TEL\nDATE:*\nDAT:" + text + "\nUSER:b\nTARGET:z\n\n") << i;
    }
    sleeper.Send({{"CMD", "LOGIN"}, {"USER", "z"}});
    EXPECT_EQ(b.Block(), "CMD:USR\nMODE:DEL\nUSER:z\n\n");
    EXPECT_TRUE(sleeper.Closed(10000));
}

}  // namespace

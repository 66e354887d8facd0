// The guess throttle on a clock of its own (GuessLimit 10, GuessWindow 60,
// the defaults): a channel's budget from all peers together, the pace past
// it, the members it spares, and windows that leave once they are over.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "chat/GuessThrottle.h"
#include "net/Forwarded.h"

namespace {

using chat::CGuessThrottle;
using std::chrono::seconds;

const CGuessThrottle::Clock::time_point t0 =
    CGuessThrottle::Clock::time_point{} + std::chrono::hours(1);

std::string Peer(int i) {
    return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
}

// 50 wrong passwords into vault, one from each of 50 peers, at t0.
void SpendBudget(CGuessThrottle& t) {
    for (int i = 0; i < 5 * 10; ++i) t.NoteWrong("vault", Peer(i), t0);
}

TEST(GuessThrottle, PastTheChannelsBudgetOnePasswordIsCheckedPerPace) {
    CGuessThrottle t;
    bool bFirst = false;
    for (int i = 0; i < 49; ++i) t.NoteWrong("vault", Peer(i), t0);
    EXPECT_FALSE(t.IsThrottled("vault", "10.9.0.1", bFirst, t0));
    t.NoteWrong("vault", Peer(49), t0);
    // The first try past the budget is checked, the next within 6 s are not
    // (the first of them is the one logged); then one again.
    EXPECT_FALSE(t.IsThrottled("vault", "10.9.0.1", bFirst, t0 + seconds(1)));
    EXPECT_TRUE(t.IsThrottled("vault", "10.9.0.2", bFirst, t0 + seconds(2)));
    EXPECT_TRUE(bFirst);
    EXPECT_TRUE(t.IsThrottled("vault", "10.9.0.3", bFirst, t0 + seconds(6)));
    EXPECT_FALSE(bFirst);
    EXPECT_FALSE(t.IsThrottled("vault", "10.9.0.4", bFirst, t0 + seconds(7)));
    EXPECT_TRUE(t.IsThrottled("vault", "10.9.0.5", bFirst, t0 + seconds(8)));
    // Another channel has its own budget; the window's end frees this one.
    EXPECT_FALSE(t.IsThrottled("annex", "10.9.0.6", bFirst, t0 + seconds(8)));
    EXPECT_FALSE(t.IsThrottled("vault", "10.9.0.7", bFirst, t0 + seconds(60)));
    EXPECT_FALSE(t.IsThrottled("vault", "10.9.0.8", bFirst, t0 + seconds(60)));
}

TEST(GuessThrottle, PeersThatGaveTheRightPasswordAreSparedTheLastOnesKept) {
    CGuessThrottle t;
    t.NoteRight("vault", "10.8.0.1", t0);
    t.NoteRight("vault", "2001:db8:5:5::1", t0);
    SpendBudget(t);
    bool bFirst = false;
    EXPECT_FALSE(t.IsThrottled("vault", "10.9.0.1", bFirst, t0));  // the paced check
    EXPECT_TRUE(t.IsThrottled("vault", "10.9.0.2", bFirst, t0));
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(t.IsThrottled("vault", "10.8.0.1", bFirst, t0));
        EXPECT_FALSE(t.IsThrottled("vault", "2001:db8:5:5::99", bFirst, t0));  // its /64
    }
    // Its own budget still holds a member.
    for (int i = 0; i < 10; ++i) t.NoteWrong("vault", "10.8.0.1", t0);
    EXPECT_TRUE(t.IsThrottled("vault", "10.8.0.1", bFirst, t0));
    // Once as many newer peers got in, the oldest is one of the crowd.
    t.NoteRight("vault", "2001:db8:5:5::1", t0);  // seen again: the most recent
    for (size_t i = 1; i < CGuessThrottle::kGoodPeers; ++i)
        t.NoteRight("vault", "10.7." + std::to_string(i / 250) + "." + std::to_string(i % 250), t0);
    EXPECT_FALSE(t.IsThrottled("vault", "2001:db8:5:5::1", bFirst, t0));
    t.NoteRight("vault", "10.6.0.1", t0);
    EXPECT_TRUE(t.IsThrottled("vault", "2001:db8:5:5::1", bFirst, t0));
}

TEST(GuessThrottle, WindowsThatAreOverLeaveInTheOrderTheyStarted) {
    CGuessThrottle t;
    for (int i = 0; i < 20000; ++i) t.NoteWrong("vault", Peer(i), t0 + seconds(i / 1000));
    EXPECT_EQ(t.TrackedPeers(), 20000u);
    bool bFirst = false;
    // At t0 + 65 s the windows of the first five seconds are over.
    EXPECT_FALSE(t.IsThrottled("vault", Peer(0), bFirst, t0 + seconds(65)));
    EXPECT_EQ(t.TrackedPeers(), 14000u);
    t.NoteWrong("annex", Peer(0), t0 + seconds(90));
    EXPECT_EQ(t.TrackedPeers(), 1u);
}

TEST(PeerKey, IPv4IsItselfAndIPv6ItsSlash64) {
    const std::pair<const char*, const char*> rows[] = {
        {"203.0.113.7", "203.0.113.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:DB8:1:2::ff", "2001:db8:1:2::/64"},
        {"::ffff:192.0.2.5", "192.0.2.5"},
        {"fe80::1", "fe80::/64"},
        {"unknown", ""},
        {"", ""},
    };
    for (auto& [addr, key] : rows) EXPECT_EQ(net::PeerKey(addr), key) << addr;
}

}  // namespace

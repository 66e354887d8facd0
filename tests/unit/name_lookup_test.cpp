// The reverse-lookup pool: answers come back on the loop and are cached, a
// hung lookup holds up only its own waiters and no newcomer queues behind
// hung ones, the pool stays bounded, a waiter that goes first is never
// told, and exit does not wait for a lookup.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/NameLookup.h"

using platform::CEventLoop;
using platform::CPeerNameLookup;

namespace {

in_addr Addr(const char* text) {
    in_addr a{};
    inet_pton(AF_INET, text, &a);
    return a;
}

// Lookups of addresses ending in .9 wait until the gate opens; .2 has no
// name; every other address is "host" + its last number. Never destroyed:
// a pool thread may still wait on it while the process ends.
struct CGate {
    std::mutex lock;
    std::condition_variable opened;
    bool bOpen = false;
    std::atomic<int> nCalls{0};
    std::atomic<int> nWaiting{0};
    void Open() {
        std::lock_guard<std::mutex> l(lock);
        bOpen = true;
        opened.notify_all();
    }
};
CGate& Gate() {
    static CGate* s_p = new CGate;
    return *s_p;
}

bool FakeLookup(const in_addr& addr, std::string& name) {
    CGate& g = Gate();
    ++g.nCalls;
    const unsigned last = ntohl(addr.s_addr) & 0xff;
    if (last == 9 || last >= 100) {
        ++g.nWaiting;
        std::unique_lock<std::mutex> l(g.lock);
        g.opened.wait(l, [&g] { return g.bOpen; });
        --g.nWaiting;
    }
    if (last == 2) return false;
    name = "host" + std::to_string(last);
    return true;
}

bool Pump(const std::function<bool()>& pred, int ms = 5000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        CEventLoop::Instance().RunOnce(5);
    }
    return true;
}

// One waiter and what it was told.
struct CWaiter {
    CPeerNameLookup lookup;
    std::string strName;
    int nTold = 0;
    // True when answered at once.
    bool Start(const char* addr) {
        return lookup.Start(Addr(addr), strName, [this](const std::string& n) {
            strName = n;
            ++nTold;
        });
    }
};

class NameLookup : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetReverseLookup(FakeLookup);
        platform::ClearNameCache();
        std::lock_guard<std::mutex> l(Gate().lock);
        Gate().bOpen = false;
        Gate().nCalls = 0;
    }
    // The lookups still running end, and their answers arrive (tests run
    // one after another in one process too).
    void TearDown() override {
        Gate().Open();
        Pump([] { return Gate().nWaiting == 0; });
        for (int i = 0; i < 20; ++i) CEventLoop::Instance().RunOnce(1);
    }
};

TEST_F(NameLookup, AnswersComeBackOnTheLoopAndAreCachedNamesAndFailuresAlike) {
    CWaiter named, unnamed;
    EXPECT_FALSE(named.Start("10.0.0.1"));
    EXPECT_FALSE(unnamed.Start("10.0.0.2"));
    EXPECT_TRUE(named.lookup.Pending());
    ASSERT_TRUE(Pump([&] { return named.nTold && unnamed.nTold; }));
    EXPECT_EQ(named.strName, "host1");
    EXPECT_EQ(unnamed.strName, "");
    EXPECT_FALSE(named.lookup.Pending());
    EXPECT_EQ(Gate().nCalls, 2);

    // Asked again: answered at once from the cache, the failure too.
    for (const char* a : {"10.0.0.1", "10.0.0.2"}) {
        CWaiter again;
        again.strName = "stale";
        EXPECT_TRUE(again.Start(a)) << a;
        EXPECT_EQ(again.strName, std::string(a) == "10.0.0.1" ? "host1" : "") << a;
    }
    EXPECT_EQ(Gate().nCalls, 2);
    platform::ClearNameCache();
    CWaiter fresh;
    EXPECT_FALSE(fresh.Start("10.0.0.1"));
    ASSERT_TRUE(Pump([&] { return fresh.nTold == 1; }));
    EXPECT_EQ(Gate().nCalls, 3);
}

TEST_F(NameLookup, AHungLookupHoldsOnlyItsOwnWaitersWhoShareIt) {
    CWaiter hung1, hung2, other;
    EXPECT_FALSE(hung1.Start("10.0.0.9"));
    EXPECT_FALSE(hung2.Start("10.0.0.9"));
    EXPECT_FALSE(other.Start("10.0.0.5"));
    ASSERT_TRUE(Pump([&] { return other.nTold == 1; }));
    EXPECT_EQ(other.strName, "host5");
    EXPECT_EQ(hung1.nTold + hung2.nTold, 0);
    EXPECT_TRUE(hung2.lookup.Pending());
    Gate().Open();
    ASSERT_TRUE(Pump([&] { return hung1.nTold && hung2.nTold; }));
    EXPECT_EQ(hung1.strName, "host9");
    EXPECT_EQ(hung2.strName, "host9");
    EXPECT_EQ(Gate().nCalls, 2);  // one lookup for the two waiters
}

TEST_F(NameLookup, ThreadsAndWaitingAddressesAreBoundedAndTheRestGoOnAtOnce) {
    std::vector<std::unique_ptr<CWaiter>> waiters;
    for (size_t i = 0; i < platform::kMaxLookupAddresses; ++i) {
        waiters.push_back(std::make_unique<CWaiter>());
        const std::string a = "10.0.1." + std::to_string(100 + i);
        EXPECT_FALSE(waiters.back()->Start(a.c_str())) << a;
    }
    ASSERT_TRUE(Pump([] { return Gate().nWaiting == platform::kMaxLookupThreads; }));
    EXPECT_EQ(platform::NameLookupThreads(), platform::kMaxLookupThreads);

    // No room for one more address: no lookup, the caller goes on at once.
    CWaiter late;
    late.strName = "stale";
    EXPECT_TRUE(late.Start("10.0.2.100"));
    EXPECT_EQ(late.strName, "");
    // An address already being looked up still takes waiters.
    CWaiter sharing;
    EXPECT_FALSE(sharing.Start("10.0.1.100"));

    Gate().Open();
    ASSERT_TRUE(Pump([&] {
        for (auto& w : waiters)
            if (!w->nTold) return false;
        return sharing.nTold == 1;
    }));
    EXPECT_EQ(waiters.back()->strName,
              "host" + std::to_string(100 + platform::kMaxLookupAddresses - 1));
    EXPECT_LE(platform::NameLookupThreads(), platform::kMaxLookupThreads);
    // With the lookups done there is room again.
    CWaiter after;
    EXPECT_FALSE(after.Start("10.0.2.100"));
    ASSERT_TRUE(Pump([&] { return after.nTold == 1; }));
}

TEST_F(NameLookup, ANewcomerNeverQueuesBehindHungLookups) {
    // A few hung addresses leave threads to the others: the newcomer's own
    // lookup runs at once and answers.
    std::vector<std::unique_ptr<CWaiter>> hung;
    auto hang = [&hung](int from, int to) {
        for (int i = from; i < to; ++i) {
            hung.push_back(std::make_unique<CWaiter>());
            const std::string a = "10.0.3." + std::to_string(100 + i);
            EXPECT_FALSE(hung.back()->Start(a.c_str())) << a;
        }
        return Pump([to] { return Gate().nWaiting == to; });
    };
    ASSERT_TRUE(hang(0, 8));
    CWaiter newcomer;
    EXPECT_FALSE(newcomer.Start("10.0.0.5"));
    ASSERT_TRUE(Pump([&] { return newcomer.nTold == 1; }, 2000));
    EXPECT_EQ(newcomer.strName, "host5");

    // Every thread hung: the next one is told at once, under its address.
    ASSERT_TRUE(hang(8, platform::kMaxLookupThreads));
    CWaiter late;
    late.strName = "stale";
    EXPECT_TRUE(late.Start("10.0.0.6"));
    EXPECT_EQ(late.strName, "");
    EXPECT_EQ(platform::NameLookupThreads(), platform::kMaxLookupThreads);
}

TEST_F(NameLookup, AWaiterThatGoesWhileItsLookupRunsIsNeverTold) {
    auto gone = std::make_unique<CWaiter>();
    CWaiter cancelled, stays;
    EXPECT_FALSE(gone->Start("10.0.0.9"));
    EXPECT_FALSE(cancelled.Start("10.0.0.9"));
    EXPECT_FALSE(stays.Start("10.0.0.9"));
    ASSERT_TRUE(Pump([] { return Gate().nWaiting == 1; }));
    gone.reset();  // a dangling waiter would be a use after free under ASan
    cancelled.lookup.Cancel();
    EXPECT_FALSE(cancelled.lookup.Pending());
    Gate().Open();
    ASSERT_TRUE(Pump([&] { return stays.nTold == 1; }));
    for (int i = 0; i < 5; ++i) CEventLoop::Instance().RunOnce(1);
    EXPECT_EQ(cancelled.nTold, 0);
    // The answer was kept all the same.
    CWaiter next;
    EXPECT_TRUE(next.Start("10.0.0.9"));
    EXPECT_EQ(next.strName, "host9");
}

TEST_F(NameLookup, AWaiterIsToldNoNameAtTheWaitLimitAndTheLookupRunsOn) {
    platform::SetNameWaitLimit(std::chrono::milliseconds(50));
    CWaiter waiter;
    waiter.strName = "stale";
    EXPECT_FALSE(waiter.Start("10.0.0.9"));
    ASSERT_TRUE(Pump([&] { return waiter.nTold == 1; }));
    EXPECT_EQ(waiter.strName, "");
    EXPECT_FALSE(waiter.lookup.Pending());
    EXPECT_EQ(Gate().nWaiting, 1);  // still asking
    platform::SetNameWaitLimit(platform::kNameWaitLimit);
    CWaiter late;
    EXPECT_FALSE(late.Start("10.0.0.9"));  // joins the running lookup
    Gate().Open();
    ASSERT_TRUE(Pump([&] { return late.nTold == 1; }));
    EXPECT_EQ(late.strName, "host9");
    EXPECT_EQ(waiter.nTold, 1);
    EXPECT_EQ(Gate().nCalls, 1);
}

TEST_F(NameLookup, ExitDoesNotWaitForAHungLookup) {
    // A fresh process: a forked copy of this one would count pool threads
    // that the copy does not have.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(5);  // an exit that waits for the lookup dies of this instead
            platform::SetReverseLookup(FakeLookup);
            CWaiter hung;
            hung.Start("10.0.0.9");
            Pump([] { return Gate().nWaiting == 1; });
            exit(hung.lookup.Pending() ? 0 : 3);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace

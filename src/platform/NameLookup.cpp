#include "platform/NameLookup.h"

#include <netdb.h>
#include <pthread.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/EventLoop.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

std::chrono::milliseconds g_waitLimit = kNameWaitLimit;

bool SystemLookup(const in_addr& addr, std::string& name) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr = addr;
    char host[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
        return false;
    name = host;
    return true;
}

// The threads' side, under its lock. Never destroyed: a thread caught in a
// hung lookup at exit may still come back to it.
struct CPool {
    std::mutex lock;
    std::condition_variable work;
    std::deque<uint32_t> queue;
    int nThreads = 0;
    int nIdle = 0;
    bool bStopping = false;
    ReverseLookup lookup;
};

CPool& Pool() {
    static CPool* s_pPool = new CPool;
    return *s_pPool;
}

// The loop thread's side: who waits for which address, and the cache.
struct CLoopSide {
    std::unordered_map<uint32_t, std::deque<CPeerNameLookup*>> waiting;
    struct CEntry {
        std::string strName;
        Clock::time_point expires;
        uint64_t nSeq;
    };
    std::unordered_map<uint32_t, CEntry> cache;
    std::map<uint64_t, uint32_t> cacheOrder;  // oldest answer first
    uint64_t nNextSeq = 0;
};

// Never destroyed either: a connection destroyed late in the exit may
// still withdraw its wait.
CLoopSide& Side() {
    static CLoopSide* s_pSide = new CLoopSide;
    return *s_pSide;
}

// Destroyed at process exit before the event loop (it is made after it):
// from then on no thread posts to the loop, and none is waited for.
struct CExitStop {
    ~CExitStop() {
        CPool& p = Pool();
        std::lock_guard<std::mutex> lock(p.lock);
        p.bStopping = true;
        p.queue.clear();
        p.work.notify_all();
    }
};

void ArmExitStop() {
    CEventLoop::Instance();
    static CExitStop s_stop;
}

void ForgetCached(CLoopSide& s, std::unordered_map<uint32_t, CLoopSide::CEntry>::iterator it) {
    s.cacheOrder.erase(it->second.nSeq);
    s.cache.erase(it);
}

void Remember(uint32_t addr, const std::string& name) {
    CLoopSide& s = Side();
    if (auto it = s.cache.find(addr); it != s.cache.end()) ForgetCached(s, it);
    while (s.cache.size() >= kMaxCachedNames)
        ForgetCached(s, s.cache.find(s.cacheOrder.begin()->second));
    const uint64_t seq = s.nNextSeq++;
    s.cache.emplace(
        addr, CLoopSide::CEntry{name, Clock::now() + (name.empty() ? kNoNameTtl : kNameTtl), seq});
    s.cacheOrder.emplace(seq, addr);
}

void WorkerLoop();

// Under the pool's lock. False when no thread is free for it now: a lookup
// that queued behind busy threads would hold its peer for as long as they
// hang.
bool QueueLookup(CPool& p, uint32_t addr) {
    if (p.queue.size() >= static_cast<size_t>(p.nIdle)) {
        if (p.nThreads >= kMaxLookupThreads) return false;
        try {
            std::thread(WorkerLoop).detach();
        } catch (const std::system_error&) {
            return false;
        }
        ++p.nThreads;
    }
    p.queue.push_back(addr);
    p.work.notify_one();
    return true;
}

}  // namespace

// On the loop thread: the answer for addr reaches the cache and every
// connection waiting for it. One waiter at a time, so that a waiter that
// goes away while an earlier one is told is not told.
struct CLookupDelivery {
    static void Deliver(uint32_t addr, const std::string& name) {
        Remember(addr, name);
        CLoopSide& s = Side();
        for (;;) {
            auto it = s.waiting.find(addr);
            if (it == s.waiting.end()) return;
            if (it->second.empty()) {
                s.waiting.erase(it);
                return;
            }
            CPeerNameLookup* p = it->second.front();
            it->second.pop_front();
            Tell(p, name);
        }
    }
    using Done = CPeerNameLookup::Done;

    static void Tell(CPeerNameLookup* p, const std::string& name) {
        p->m_bPending = false;
        p->m_giveUp.Cancel();
        Done done = std::move(p->m_done);
        p->m_done = nullptr;
        done(name);  // may end the waiter's connection: p is not touched again
    }
};

namespace {

void WorkerLoop() {
    pthread_setname_np(pthread_self(), "lookup");  // what top -H shows
    CPool& p = Pool();
    std::unique_lock<std::mutex> lock(p.lock);
    for (;;) {
        ++p.nIdle;
        bool bWork = p.work.wait_for(lock, kLookupIdleExit,
                                     [&p] { return p.bStopping || !p.queue.empty(); });
        --p.nIdle;
        if (p.bStopping || !bWork) break;
        const uint32_t addr = p.queue.front();
        p.queue.pop_front();
        ReverseLookup lookup = p.lookup;
        lock.unlock();
        in_addr a{};
        a.s_addr = addr;
        std::string name;
        if (!(lookup ? lookup(a, name) : SystemLookup(a, name))) name.clear();
        lock.lock();
        // At exit the loop may be gone: the answer goes nowhere.
        if (p.bStopping) break;
        CEventLoop::Instance().Post(
            [addr, name = std::move(name)] { CLookupDelivery::Deliver(addr, name); });
    }
    --p.nThreads;
}

}  // namespace

bool CPeerNameLookup::Start(const in_addr& addr, std::string& name, Done done) {
    CEventLoop::Instance().AssertInLoopThread();
    Cancel();
    CLoopSide& s = Side();
    const uint32_t key = addr.s_addr;
    if (auto it = s.cache.find(key); it != s.cache.end()) {
        if (it->second.expires > Clock::now()) {
            name = it->second.strName;
            return true;
        }
        ForgetCached(s, it);
    }
    auto it = s.waiting.find(key);
    if (it == s.waiting.end()) {
        bool bQueued = false;
        if (s.waiting.size() < kMaxLookupAddresses) {
            ArmExitStop();
            CPool& p = Pool();
            std::lock_guard<std::mutex> lock(p.lock);
            bQueued = !p.bStopping && QueueLookup(p, key);
        }
        if (!bQueued) {
            // No thread free: the caller goes on with the address, as after a failure.
            name.clear();
            return true;
        }
        it = s.waiting.emplace(key, std::deque<CPeerNameLookup*>()).first;
    }
    it->second.push_back(this);
    m_nAddr = key;
    m_bPending = true;
    m_done = std::move(done);
    m_giveUp.ArmAfter(g_waitLimit);
    return false;
}

void CPeerNameLookup::Cancel() {
    if (!m_bPending) return;
    m_bPending = false;
    m_done = nullptr;
    m_giveUp.Cancel();
    CLoopSide& s = Side();
    auto it = s.waiting.find(m_nAddr);
    if (it == s.waiting.end()) return;
    std::erase(it->second, this);
    // The lookup itself runs on; its answer is cached for the next one.
}

void CPeerNameLookup::GiveUp() {
    if (!m_bPending) return;
    auto it = Side().waiting.find(m_nAddr);
    if (it != Side().waiting.end()) std::erase(it->second, this);
    CLookupDelivery::Tell(this, "");
}

void SetNameWaitLimit(std::chrono::milliseconds limit) { g_waitLimit = limit; }

void SetReverseLookup(ReverseLookup lookup) {
    CPool& p = Pool();
    std::lock_guard<std::mutex> lock(p.lock);
    p.lookup = std::move(lookup);
}

void ClearNameCache() {
    CLoopSide& s = Side();
    s.cache.clear();
    s.cacheOrder.clear();
}

size_t NameLookupsInFlight() { return Side().waiting.size(); }

int NameLookupThreads() {
    CPool& p = Pool();
    std::lock_guard<std::mutex> lock(p.lock);
    return p.nThreads;
}

}  // namespace platform

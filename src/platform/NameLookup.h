// Reverse lookups of peer addresses without blocking the loop: a small pool
// of threads runs getnameinfo (so /etc/hosts and nsswitch.conf count as for
// every other program) and hands each answer back to the loop with Post. A
// dead or slow DNS server then holds up only the connections whose own name
// is being looked up, never the others.
//
// Bounds: one thread for each address being looked up, at most
// kMaxLookupThreads of them, made as lookups come and gone after
// kLookupIdleExit without work (connections from an address already being
// looked up share its lookup). A lookup never waits for a thread: with none
// free it is not made, and the caller uses the address at once, as for a
// failed lookup. So hung lookups hold only their own threads and waiters: a
// few addresses whose lookups never answer leave the other threads to
// everyone else, many of them cost the newcomers their names but not their
// time, and a flood of connections from unnamed hosts costs neither
// threads nor memory past the bound.
//
// A waiter is told "" after kNameWaitLimit at the latest (a resolver with
// several dead servers): the lookup runs on, and its answer is kept for the
// next connection.
//
// Answers are kept for a short time, names kNameTtl, failures kNoNameTtl
// (a resolver that timed out is not asked again for every connection), at
// most kMaxCachedNames of them.
//
// Lifetime: a lookup runs on an address, not on an object, so nothing is
// shared with the threads but the address and the answer. A waiting
// CPeerNameLookup that is destroyed or cancelled simply hears nothing. At
// process exit the pool stops taking work; a thread still inside a hung
// lookup is detached and never waited for, and never touches the loop
// again.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/Deadline.h"

namespace platform {

inline constexpr int kMaxLookupThreads = 32;
inline constexpr size_t kMaxLookupAddresses = kMaxLookupThreads;
inline constexpr size_t kMaxCachedNames = 1024;
inline constexpr std::chrono::seconds kNameTtl{300};
inline constexpr std::chrono::seconds kNoNameTtl{60};
inline constexpr std::chrono::seconds kLookupIdleExit{10};
inline constexpr std::chrono::seconds kNameWaitLimit{15};

// One waiter for the name of one address. Loop thread only; it must stay
// where it is while it waits (a connection holds it as a member).
class CPeerNameLookup {
public:
    // The name, or "" when the address has none (or no lookup was made).
    using Done = std::function<void(const std::string& name)>;

    CPeerNameLookup() = default;
    ~CPeerNameLookup() { Cancel(); }
    CPeerNameLookup(const CPeerNameLookup&) = delete;
    CPeerNameLookup& operator=(const CPeerNameLookup&) = delete;

    // True when the answer is known now: name holds it ("" for none: a
    // failure kept in the cache, or no thread free), and done is not
    // kept. False: the lookup runs, and done runs later on the loop thread
    // (within the wait limit), once, unless Cancel (or the destructor)
    // comes first.
    bool Start(const in_addr& addr, std::string& name, Done done);
    void Cancel();
    bool Pending() const { return m_bPending; }

private:
    friend struct CLookupDelivery;
    void GiveUp();

    uint32_t m_nAddr = 0;  // network order
    bool m_bPending = false;
    Done m_done;
    CDeadline m_giveUp{[this] { GiveUp(); }};
};

// What a pool thread calls: true with the host name of addr, false when it
// has none or the lookup failed. getnameinfo(NI_NAMEREQD) unless replaced.
using ReverseLookup = std::function<bool(const in_addr& addr, std::string& name)>;
// Tests put a slow or counting lookup in; an empty function restores the
// system's. Takes effect for lookups that start afterwards.
void SetReverseLookup(ReverseLookup lookup);
// Forgets every cached answer (tests). Loop thread only.
void ClearNameCache();
// Replaces kNameWaitLimit for waits that start afterwards (tests).
void SetNameWaitLimit(std::chrono::milliseconds limit);
// Pool threads alive now (tests, diagnostics).
int NameLookupThreads();
// Addresses whose name is being looked up now (metrics). Loop thread only.
size_t NameLookupsInFlight();

}  // namespace platform

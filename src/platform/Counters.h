// The server's running totals for the metrics listener and `morvalenctl
// metrics`: refusals by cause, chat messages and bytes delivered, room-log
// builds. Any layer counts; only core/Metrics.h reads them. Relaxed atomics:
// the archive workers count too, and a reader wants totals, not an order.
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

enum class ERefusal {
    kPerAddress,     // [General] PerAddress: the peer holds its share
    kInputLimit,     // the server-wide input bound dropped a connection's input
    kOutputLimit,    // the server-wide output bound dropped a connection's output
    kOrigin,         // a door asked from another site's page
    kGuessThrottle,  // a password guess refused unchecked
    kCrossProtocol,  // an HTTP request on the chat port
    kCount
};

struct CServerCounters {
    std::atomic<uint64_t> nRefusals[static_cast<int>(ERefusal::kCount)] = {};
    std::atomic<uint64_t> nMessages{0};       // chat messages handed to members
    std::atomic<uint64_t> nBytesSent{0};      // by every connection, both services
    std::atomic<uint64_t> nRoomLogBuilds{0};  // archives started
};

inline CServerCounters& Counters() {
    static CServerCounters s_counters;
    return s_counters;
}

inline void CountRefusal(ERefusal cause) {
    Counters().nRefusals[static_cast<int>(cause)].fetch_add(1, std::memory_order_relaxed);
}

inline void CountUp(std::atomic<uint64_t>& counter, uint64_t n = 1) {
    counter.fetch_add(n, std::memory_order_relaxed);
}

// For a total only the loop thread adds to (messages handed to members,
// bytes sent): a plain add, which readers still see whole. A locked add per
// delivery held up the fan-out's walk over the members.
inline void CountUpOnLoop(std::atomic<uint64_t>& counter, uint64_t n = 1) {
    counter.store(counter.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

}  // namespace platform

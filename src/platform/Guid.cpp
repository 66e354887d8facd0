/*
 * Cuts GUIDs from a per-thread block of kernel random bytes: CreateGuid takes the next 16 and
 * calls Refill when fewer remain. Each thread has its own pool, so no lock is needed.
 */
#include "platform/Guid.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Random bytes are fetched in blocks: one getrandom per 256 GUIDs instead of
// one per served page.
constexpr size_t kPoolSize = 4096;

struct CPool {
    uint8_t bytes[kPoolSize];
    // Starts as fully used, so the first CreateGuid on a thread fills the pool before reading it.
    size_t used = kPoolSize;
};

bool Refill(CPool& pool) {
    size_t have = 0;
    // getrandom may return fewer bytes than asked, so the loop goes on from have.
    while (have < kPoolSize) {
        ssize_t n = getrandom(pool.bytes + have, kPoolSize - have, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        have += static_cast<size_t>(n);
    }
    pool.used = 0;
    return true;
}

}  // namespace

GUID GuidFromBytes(const uint8_t* b) {
    GUID g{};
    g.Data1 = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    g.Data2 = static_cast<uint16_t>(b[4] | b[5] << 8);
    g.Data3 = static_cast<uint16_t>(b[6] | b[7] << 8);
    memcpy(g.Data4, b + 8, 8);
    return g;
}

bool CreateGuid(GUID& guid) {
    thread_local CPool pool;
    if (pool.used + 16 > kPoolSize && !Refill(pool)) return false;
    guid = GuidFromBytes(pool.bytes + pool.used);
    pool.used += 16;
    return true;
}

}  // namespace platform

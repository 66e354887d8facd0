// Regression found by the soak test: after a burst of 2,000 members the idle
// server kept three times its starting RSS, because glibc keeps freed memory
// that lies below a live allocation. Once the last connection has closed it
// is now given back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/MorvalenDoc.h"
#include "core/Service.h"
#include "net/Connection.h"
#include "platform/EventLoop.h"
#include "support/Sanitizers.h"

namespace {

long ResidentKb() {
    long pages = 0, resident = 0;
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return -1;
    if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = -1;
    fclose(f);
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

TEST(RegressMemory, FreeMemoryGoesBackOnceTheLastConnectionHasClosed) {
#ifdef MORVALEN_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator keeps memory in its own way";
#endif
    CMorvalenDoc doc;
    CConnection* pConn = doc.ChatService()->CreateConnection();
    doc.ChatService()->AddConnection(pConn);

    // The burst: 16 MB in small blocks, of which the last one stays, as a
    // history line written late does: the freed memory lies below it, not
    // at the top of the heap, and free() alone cannot return it.
    std::vector<char*> burst;
    burst.reserve(4096);
    for (int i = 0; i < 4096; ++i) {
        char* p = static_cast<char*>(malloc(4000));
        memset(p, 1, 4000);
        burst.push_back(p);
    }
    char* pin = burst.back();
    burst.pop_back();
    for (char* p : burst) free(p);
    const long busy = ResidentKb();

    doc.ConnectionClosed(pConn);
    pConn->Release();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (ResidentKb() > busy - 12 * 1024 && std::chrono::steady_clock::now() < until)
        platform::CEventLoop::Instance().RunOnce(50);
    EXPECT_LT(ResidentKb(), busy - 12 * 1024) << "resident while busy: " << busy << " kB";
    free(pin);
}

}  // namespace

// The heap's free top stays with a busy process (a fan-out's buffers are
// freed and made again every pass; giving them back each time cost a brk
// and page faults per pass) and goes back when the trim runs.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/Memory.h"
#include "support/Sanitizers.h"

namespace {

TEST(MemoryTrim, FreedBuffersStayUntilTheTrim) {
#ifdef MORVALEN_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator keeps memory in its own way";
#endif
    platform::InstallMemoryHandler("out of memory");
    // A pass of members' buffers: 1,000 small ones, and 400 of the size
    // a queue reaches at thousands of members (each was a mapping of its
    // own, mapped and unmapped on every fill and drain).
    struct {
        size_t count, bytes;
    } passes[] = {{1000, 2048}, {400, 48 * 1024}};
    for (const auto& pass : passes) {
        SCOPED_TRACE(pass.bytes);
        platform::ReleaseFreeMemoryNow();
        char* start = static_cast<char*>(sbrk(0));
        std::vector<void*> buffers;
        for (size_t i = 0; i < pass.count; ++i) buffers.push_back(std::malloc(pass.bytes));
        char* top = static_cast<char*>(sbrk(0));
        EXPECT_GE(static_cast<size_t>(top - start), pass.count * pass.bytes / 2)
            << "the buffers are not in the heap";
        for (void* p : buffers) std::free(p);
        EXPECT_EQ(static_cast<char*>(sbrk(0)), top) << "the heap shrank as the buffers were freed";
        platform::ReleaseFreeMemoryNow();
        EXPECT_LT(static_cast<char*>(sbrk(0)), top - 1024 * 1024) << "the trim gave nothing back";
    }
}

}  // namespace

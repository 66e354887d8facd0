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
    platform::ReleaseFreeMemoryNow();
    // A pass of 1,000 members' buffers, each below the mapping threshold.
    std::vector<void*> buffers;
    for (int i = 0; i < 1000; ++i) buffers.push_back(std::malloc(2048));
    char* top = static_cast<char*>(sbrk(0));
    for (void* p : buffers) std::free(p);
    EXPECT_EQ(static_cast<char*>(sbrk(0)), top) << "the heap shrank as the buffers were freed";
    platform::ReleaseFreeMemoryNow();
    EXPECT_LT(static_cast<char*>(sbrk(0)), top - 1024 * 1024) << "the trim gave nothing back";
}

}  // namespace

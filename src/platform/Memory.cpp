#include "platform/Memory.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>

#include "platform/EventLoop.h"

namespace platform {

namespace {
const char* g_message = "";

[[noreturn]] void OnOutOfMemory() {
    // Nothing here may allocate.
    static const char prefix[] = "Morvalen: ";
    ssize_t ignored = write(2, prefix, sizeof prefix - 1);
    ignored = write(2, g_message, strlen(g_message));
    ignored = write(2, "\n", 1);
    (void)ignored;
    std::abort();
}
}  // namespace

void InstallMemoryHandler(const char* message) {
    g_message = message;
    std::set_new_handler(OnOutOfMemory);
    // Archive workers allocate little and seldom: sharing is cheap, while
    // an arena of their own would stay resident after the thread ends.
    mallopt(M_ARENA_MAX, 2);
    // A fixed threshold: glibc's sliding one moves up after a large buffer
    // (a slow reader's queue) is freed, and later buffers of that size then
    // stay in the heap, where they fragment it for good.
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void ReleaseFreeMemorySoon() {
    static bool s_bPending = false;
    if (s_bPending) return;
    s_bPending = true;
    CEventLoop::Instance().RunAfter(std::chrono::seconds(1), [] {
        s_bPending = false;
        malloc_trim(0);
    });
}

}  // namespace platform

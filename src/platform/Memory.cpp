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
    // Archive workers allocate little and seldom: they share the loop's
    // arena, which the idle trim gives back; an arena of their own keeps
    // its top pages resident after the last archive.
    mallopt(M_ARENA_MAX, 1);
    // A fixed threshold: glibc's sliding one moves up after a large buffer
    // (a slow reader's queue) is freed, and later buffers of that size then
    // stay in the heap, where they fragment it for good. Low enough that a
    // history line of a long message is a mapping of its own.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024);
}

namespace {
constexpr auto kQuietBeforeTrim = std::chrono::seconds(1);
bool s_bTrimPending = false;
std::chrono::steady_clock::time_point s_lastAsk;

void TrimWhenQuiet() {
    // Asked again meanwhile: still busy, wait for a quiet second.
    auto quietFor = std::chrono::steady_clock::now() - s_lastAsk;
    if (quietFor < kQuietBeforeTrim) {
        CEventLoop::Instance().RunAfter(
            std::chrono::duration_cast<std::chrono::milliseconds>(kQuietBeforeTrim - quietFor) +
                std::chrono::milliseconds(1),
            TrimWhenQuiet);
        return;
    }
    s_bTrimPending = false;
    malloc_trim(0);  // every arena, and the free pages inside them too
}
}  // namespace

void ReleaseFreeMemoryNow() { malloc_trim(0); }

void ReleaseFreeMemorySoon() {
    s_lastAsk = std::chrono::steady_clock::now();
    if (s_bTrimPending) return;
    s_bTrimPending = true;
    CEventLoop::Instance().RunAfter(kQuietBeforeTrim, TrimWhenQuiet);
}

}  // namespace platform

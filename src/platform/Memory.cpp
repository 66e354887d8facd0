#include "platform/Memory.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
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
    // stay in the heap, where they fragment it for good. High enough that
    // the queues a fan-out fills and drains every pass (tens of KiB at
    // thousands of members) stay in the heap: as mappings each cost an mmap,
    // a munmap and a fault per page every time. Up to the size at which a
    // draining queue is copied to a smaller block anyway.
    mallopt(M_MMAP_THRESHOLD, kMapAbove);
    // A fan-out frees every drained member's buffer and makes them anew in
    // the next pass: with glibc's 128 KiB (and at 5,000 members with 8 MiB)
    // the heap's top went back to the system and came again (brk and page
    // faults) many times a second.
    // What stays free once the server is quiet is given back by the trim
    // after a quiet second (ReleaseFreeMemorySoon).
    mallopt(M_TRIM_THRESHOLD, kKeptFreeHeap);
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

struct CObjectPool::Block {
    Block* prev;
    Block* next;
    void* free;  // the first free slot; each free slot holds the next
    int used;
    bool open;  // in the list of blocks with a free slot
};

namespace {
constexpr size_t kPoolBlockBytes = 64 * 1024;
constexpr size_t kSlotAlign = alignof(std::max_align_t);
size_t RoundUp(size_t n) { return (n + kSlotAlign - 1) / kSlotAlign * kSlotAlign; }
}  // namespace

CObjectPool::CObjectPool(size_t objectSize)
    : m_nSlot(RoundUp(sizeof(Block*)) + RoundUp(objectSize)) {}

void* CObjectPool::Allocate() {
    std::lock_guard<std::mutex> lock(m_lock);
    if (!m_pOpen) {
        // A mapping of its own whatever malloc's thresholds: a pool block
        // lives long and must not pin the heap among a burst's buffers.
        void* raw = mmap(nullptr, kPoolBlockBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (raw == MAP_FAILED) {
            if (std::new_handler h = std::get_new_handler()) h();
            throw std::bad_alloc();
        }
        auto* b = new (raw) Block{nullptr, nullptr, nullptr, 0, true};
        char* first = static_cast<char*>(raw) + RoundUp(sizeof(Block));
        char* end = static_cast<char*>(raw) + kPoolBlockBytes;
        void** link = &b->free;
        for (char* slot = first; slot + m_nSlot <= end; slot += m_nSlot) {
            *link = slot;
            link = reinterpret_cast<void**>(slot);
        }
        *link = nullptr;
        m_pOpen = b;
    }
    Block* b = m_pOpen;
    char* slot = static_cast<char*>(b->free);
    b->free = *reinterpret_cast<void**>(slot);
    ++b->used;
    if (!b->free) {
        // Full: off the open list.
        m_pOpen = b->next;
        if (m_pOpen) m_pOpen->prev = nullptr;
        b->next = b->prev = nullptr;
        b->open = false;
    }
    *reinterpret_cast<Block**>(slot) = b;
    return slot + RoundUp(sizeof(Block*));
}

void CObjectPool::Free(void* p) {
    if (!p) return;
    std::lock_guard<std::mutex> lock(m_lock);
    char* slot = static_cast<char*>(p) - RoundUp(sizeof(Block*));
    Block* b = *reinterpret_cast<Block**>(slot);
    *reinterpret_cast<void**>(slot) = b->free;
    b->free = slot;
    if (!b->open) {
        b->open = true;
        b->prev = nullptr;
        b->next = m_pOpen;
        if (m_pOpen) m_pOpen->prev = b;
        m_pOpen = b;
    }
    if (--b->used > 0) return;
    // Empty: the block goes back, unless it is the only one with room.
    if (b == m_pOpen && !b->next) return;
    if (b->prev)
        b->prev->next = b->next;
    else
        m_pOpen = b->next;
    if (b->next) b->next->prev = b->prev;
    b->~Block();
    munmap(b, kPoolBlockBytes);
}

}  // namespace platform

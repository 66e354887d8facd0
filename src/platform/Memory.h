// Allocation failure ends the process with the operator's message on stderr.
// Memory that a burst of connections or of archive workers leaves free is
// given back to the system once the server is idle: glibc keeps it
// otherwise (the top of a fragmented heap, one arena per finished thread).
#pragma once

#include <cstddef>
#include <mutex>

namespace platform {
// message must live for the whole process (a string literal). Also limits
// malloc to one arena, so finished worker threads leave no arenas behind.
void InstallMemoryHandler(const char* message);
// Free memory at the heap's top that stays with the process while it is
// busy (M_TRIM_THRESHOLD); the quiet trim below gives it back.
constexpr size_t kKeptFreeHeap = 32u << 20;
// Allocations from this size on are mappings of their own (M_MMAP_THRESHOLD).
constexpr size_t kMapAbove = 256u << 10;

// Loop thread only: gives free memory back to the system once a second has
// passed without another ask (a busy server is not trimmed on every close).
void ReleaseFreeMemorySoon();
// Gives free memory back at once: for queues dropped at the output bound,
// whose room is asked for again right away by a busy server that would
// never have its quiet second.
void ReleaseFreeMemoryNow();

// Objects of one size, many of them long-lived (the members of a login
// storm), kept in blocks of their own instead of among the short-lived
// buffers of the same burst: the heap those buffers leave behind holds no
// long-lived object, so the trim gives all of it back. A block is large
// enough to be a mapping of its own and goes back when its last object does.
class CObjectPool {
public:
    explicit CObjectPool(size_t objectSize);
    CObjectPool(const CObjectPool&) = delete;
    CObjectPool& operator=(const CObjectPool&) = delete;
    void* Allocate();
    void Free(void* p);

private:
    struct Block;
    size_t m_nSlot;            // one object and the block pointer before it
    Block* m_pOpen = nullptr;  // blocks with a free slot, a doubly linked list
    std::mutex m_lock;         // a last reference may be dropped off the loop thread
};

// Address-sanitizer builds take each pooled object from the heap instead,
// so that a use after its end is still caught.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUsePools = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUsePools = false;
#else
inline constexpr bool kUsePools = true;
#endif
#else
inline constexpr bool kUsePools = true;
#endif

// What the class-specific new and delete of a pooled class T call: its
// objects come from one pool of their own, never destroyed (objects may
// outlive static destruction at exit). A derived class's size goes to the
// heap.
template <class T>
class CPooledStorage {
public:
    static void* Allocate(size_t size) {
        return kUsePools && size == sizeof(T) ? Pool().Allocate() : ::operator new(size);
    }
    static void Free(void* p, size_t size) {
        if (kUsePools && size == sizeof(T))
            Pool().Free(p);
        else
            ::operator delete(p);
    }

private:
    static CObjectPool& Pool() {
        static auto* s_pool = new CObjectPool(sizeof(T));
        return *s_pool;
    }
};
}  // namespace platform

// A connection's unsent output and its accounts. Bytes are appended behind
// the unsent ones (or written into a reserved tail and committed), and leave
// from the front through a read index: a partial send moves nothing. The
// buffer reports what it holds to the output bound (net/OutputBudget.h),
// keeps the slow-reader deadline of a bounded connection, and gives memory
// back when much of a big queue has gone or the owner is idle.
//
// Room before the unsent bytes is used again only when an append would
// otherwise grow the block: the unsent part then moves to the front once
// (as muduo's Buffer does), never after each send.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <string_view>
#include <utility>

#include "platform/Deadline.h"

class CConnection;

// The block's bytes. Growing it leaves the new bytes as they are: every
// byte is written before it is sent, so zero-filling kilobytes per answer
// (as a vector does) is waste. Growth is geometric but by a quarter, not
// double: hundreds of members' queues grow at once when many leave
// together, and the slack is what the peak of memory is made of.
class CByteBuffer {
public:
    CByteBuffer() = default;
    explicit CByteBuffer(size_t n) { resize(n); }
    ~CByteBuffer() { std::free(m_p); }
    CByteBuffer(const CByteBuffer&) = delete;
    CByteBuffer& operator=(const CByteBuffer&) = delete;

    char* data() { return m_p; }
    const char* data() const { return m_p; }
    size_t size() const { return m_nSize; }
    size_t capacity() const { return m_nCapacity; }
    void clear() { m_nSize = 0; }
    void reserve(size_t n) {
        if (n <= m_nCapacity) return;
        // Nothing to keep: a fresh block, without realloc's copy of stale bytes.
        if (m_nSize == 0 && m_p) {
            std::free(m_p);
            m_p = nullptr;
            m_nCapacity = 0;
        }
        void* p = std::realloc(m_p, n);
        if (!p) {
            // As operator new does: the process's handler reports and ends.
            if (std::new_handler h = std::get_new_handler()) h();
            throw std::bad_alloc();
        }
        m_p = static_cast<char*>(p);
        m_nCapacity = n;
    }
    void resize(size_t n) {
        if (n > m_nCapacity) reserve(std::max(n, m_nCapacity + m_nCapacity / 4));
        m_nSize = n;
    }
    void swap(CByteBuffer& other) noexcept {
        std::swap(m_p, other.m_p);
        std::swap(m_nSize, other.m_nSize);
        std::swap(m_nCapacity, other.m_nCapacity);
    }

private:
    char* m_p = nullptr;
    size_t m_nSize = 0;
    size_t m_nCapacity = 0;
};

class COutputBuffer {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kInitialCapacity = 2048;
    // A queue is copied to one of its own size once it holds more than this
    // beyond what is still to send.
    static constexpr size_t kShrinkAbove = 256 * 1024;

    // pOwner is who the output bound drops; onSlowReader runs when the
    // unsent bytes stayed above the bound (SetBound) for the SlowReader time.
    COutputBuffer(CConnection* pOwner, std::function<void()> onSlowReader);
    ~COutputBuffer();
    COutputBuffer(const COutputBuffer&) = delete;
    COutputBuffer& operator=(const COutputBuffer&) = delete;

    size_t Pending() const { return m_nWrite - m_nRead; }
    bool Empty() const { return m_nWrite == m_nRead; }
    const char* Data() const { return m_block.data() + m_nRead; }
    // Bytes the block takes from memory.
    size_t Capacity() const { return m_block.capacity(); }
    // What the queue offers to the next append before it grows (in steps).
    size_t Room() const { return m_block.size() - m_nRead; }

    // Queues bytes under the output bound. False when they were not queued
    // because the owner was dropped to make room for them.
    bool Append(std::string_view bytes);
    // Room for n bytes behind the unsent ones, not queued yet; the pointer
    // holds until the next change of the buffer. The block grows at most
    // once, and not at all when it is empty and big enough.
    char* ReserveTail(size_t n);
    // The first n bytes written into the tail are queued; room held for
    // them (Hold) is used first.
    void Commit(size_t n);
    // The peer took n bytes from the front.
    void Consume(size_t n);
    // The peer took bytes that never were in the queue (a file sent
    // straight from its descriptor).
    void NoteTaken() { m_tTaken = Clock::now(); }
    // When the peer last took a byte (deadlines judge progress by it).
    Clock::time_point LastTaken() const { return m_tTaken; }
    void ResetTaken() { m_tTaken = Clock::now(); }

    // A text made in memory before it is queued counts against the output
    // bound while it is made: n bytes of the bound are held for it, which
    // the next appends take over (0 gives back what is left). False when
    // the owner was dropped to make the room.
    bool Hold(size_t n);
    size_t Held() const { return m_nHeld; }

    // Unsent bytes past which the owner is a slow reader; 0 for no bound.
    void SetBound(size_t n) { m_nBound = n; }
    size_t Bound() const { return m_nBound; }

    // Frees everything, unsent bytes included (the connection closes or
    // was dropped); nothing is counted any more.
    void Release();
    // An empty queue gives its block back (an idle member); the next
    // append sizes a new one.
    void Trim();

private:
    void Report();
    // Makes the block hold n bytes from the read index on.
    void Extend(size_t n);
    void OnSlowReader();
    // Inline: a drained queue whose deadline was never armed makes no call.
    void CancelSlowReader() {
        if (m_slowReader.Armed()) m_slowReader.Cancel();
    }

    CConnection* m_pOwner;
    std::function<void()> m_onSlowReader;
    CByteBuffer m_block;  // its size: the extent appends may fill
    size_t m_nRead = 0;
    size_t m_nWrite = 0;
    size_t m_nHeld = 0;
    size_t m_nBound = 0;
    Clock::time_point m_tTaken = Clock::now();
    platform::CDeadline m_slowReader{[this] { OnSlowReader(); }};
};

// One-shot deadlines for connections: any number of them share a single
// loop timer (the earliest due), kept in one heap of the deadlines
// themselves, so a thousand idle connections cost a thousand slots of one
// array, not a thousand timers or timer descriptors, and arming allocates
// nothing. Arming, re-arming and cancelling are O(log n); deadlines due at
// the same time expire in the order they were armed.
//
// Loop thread only. The callback runs from the loop's timer step, never
// inside a handler of the object that owns the deadline; it may arm or
// cancel any deadline, its own included, and may destroy its owner's
// connection (the deadline is disarmed before the callback runs).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace platform {

class CDeadline {
public:
    using Clock = std::chrono::steady_clock;

    explicit CDeadline(std::function<void()> onExpired) : m_onExpired(std::move(onExpired)) {}
    ~CDeadline() { Cancel(); }
    CDeadline(const CDeadline&) = delete;
    CDeadline& operator=(const CDeadline&) = delete;

    // Replaces any earlier arming.
    void ArmAt(Clock::time_point due);
    void ArmAfter(std::chrono::milliseconds delay) { ArmAt(Clock::now() + delay); }
    void Cancel();
    bool Armed() const { return m_nSlot != kNotArmed; }
    Clock::time_point Due() const { return m_due; }

    // Number of armed deadlines (tests, diagnostics).
    static size_t ArmedCount();

private:
    friend class CDeadlines;
    std::function<void()> m_onExpired;
    Clock::time_point m_due{};
    // Both 32 bits: a deadline is no larger than when it held only a flag,
    // and a member holds several.
    static constexpr uint32_t kNotArmed = UINT32_MAX;
    uint32_t m_nSeq = 0;           // the order of arming (wrapping), for equal due times
    uint32_t m_nSlot = kNotArmed;  // in the heap, while armed
};

}  // namespace platform

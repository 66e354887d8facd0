/*
 * Orders the armed deadlines in a binary heap of plain pointers, by due time and then by arming
 * number, and drives them from one loop timer. Each move within the heap writes the new slot back
 * into the deadline, so a removal needs no search. The heap owns nothing: a deadline takes itself
 * out when it is destroyed. Fire expires what is due and then sets the timer for the rest.
 */
#include "platform/Deadline.h"

#include <vector>

#include "platform/EventLoop.h"

namespace platform {

class CDeadlines {
public:
    // Never destroyed: connections released by exit-time sweeps still
    // cancel their deadlines here.
    static CDeadlines& Instance() {
        static CDeadlines* s_pAll = new CDeadlines;
        return *s_pAll;
    }

    void Add(CDeadline* p) {
        p->m_nSeq = ++m_nSeq;
        p->m_nSlot = static_cast<uint32_t>(m_heap.size());
        m_heap.push_back(p);
        Up(p->m_nSlot);
        Schedule();
    }
    // p must be armed. The last element fills the hole and may belong on either side of it, so
    // both directions are tried. With dues 1, 10, 2, 11, 12, 3, removing the 11 in slot 3 puts the
    // 3 there, and it must rise above the 10.
    void Remove(CDeadline* p) {
        size_t i = p->m_nSlot;
        p->m_nSlot = CDeadline::kNotArmed;
        CDeadline* last = m_heap.back();
        m_heap.pop_back();
        if (last == p) return;
        Place(last, i);
        Down(i);
        Up(last->m_nSlot);
    }
    size_t Size() const { return m_heap.size(); }

private:
    // The signed difference keeps the order across the wrap of m_nSeq: 4294967295 against 0 gives
    // -1, so the older one still comes first. This holds while two numbers are less than 2^31
    // apart.
    static bool Before(const CDeadline* a, const CDeadline* b) {
        return a->m_due != b->m_due ? a->m_due < b->m_due
                                    : static_cast<int32_t>(a->m_nSeq - b->m_nSeq) < 0;
    }
    void Place(CDeadline* p, size_t i) {
        m_heap[i] = p;
        p->m_nSlot = static_cast<uint32_t>(i);
    }
    void Up(size_t i) {
        CDeadline* p = m_heap[i];
        while (i > 0) {
            size_t parent = (i - 1) / 2;
            if (!Before(p, m_heap[parent])) break;
            Place(m_heap[parent], i);
            i = parent;
        }
        Place(p, i);
    }
    void Down(size_t i) {
        CDeadline* p = m_heap[i];
        for (;;) {
            size_t child = 2 * i + 1;
            if (child >= m_heap.size()) break;
            if (child + 1 < m_heap.size() && Before(m_heap[child + 1], m_heap[child])) ++child;
            if (!Before(m_heap[child], p)) break;
            Place(m_heap[child], i);
            i = child;
        }
        Place(p, i);
    }

    // One loop timer for the earliest deadline. A timer made for an earlier
    // due time that was cancelled meanwhile only wakes the loop once.
    void Schedule() {
        if (m_heap.empty()) return;
        auto due = m_heap.front()->m_due;
        if (m_bTimer && m_timerDue <= due) return;
        m_bTimer = true;
        m_timerDue = due;
        // Rounded up, as a timer that fires early would find nothing due: 1.2 ms left becomes 2
        // ms.
        auto delay = std::chrono::ceil<std::chrono::milliseconds>(due - CDeadline::Clock::now());
        if (delay.count() < 0) delay = std::chrono::milliseconds(0);
        CEventLoop::Instance().RunAfter(delay, [this, due] { Fire(due); });
    }

    void Fire(CDeadline::Clock::time_point timerDue) {
        if (timerDue != m_timerDue) return;  // a later Schedule took over
        m_bTimer = false;
        auto now = CDeadline::Clock::now();
        while (!m_heap.empty() && m_heap.front()->m_due <= now) {
            CDeadline* p = m_heap.front();
            Remove(p);
            // Copied: the callback may destroy the owner and with it p.
            std::function<void()> callback = p->m_onExpired;
            callback();
        }
        Schedule();
    }

    std::vector<CDeadline*> m_heap;  // the earliest first
    uint32_t m_nSeq = 0;
    bool m_bTimer = false;
    CDeadline::Clock::time_point m_timerDue{};
};

void CDeadline::ArmAt(Clock::time_point due) {
    CDeadlines& all = CDeadlines::Instance();
    // Taken out before m_due changes, because the heap order relies on the due times of its
    // members.
    if (Armed()) all.Remove(this);
    m_due = due;
    all.Add(this);
}

void CDeadline::Cancel() {
    if (!Armed()) return;
    CDeadlines::Instance().Remove(this);
}

size_t CDeadline::ArmedCount() { return CDeadlines::Instance().Size(); }

}  // namespace platform

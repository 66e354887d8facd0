#include "platform/Deadline.h"

#include "platform/EventLoop.h"

namespace platform {

class CDeadlines {
public:
    using Key = std::pair<CDeadline::Clock::time_point, CDeadline*>;

    // Never destroyed: connections released by exit-time sweeps still
    // cancel their deadlines here.
    static CDeadlines& Instance() {
        static CDeadlines* s_pAll = new CDeadlines;
        return *s_pAll;
    }

    void Add(CDeadline* p) {
        m_set.emplace(p->m_due, p);
        Schedule();
    }
    void Remove(CDeadline* p) { m_set.erase(Key(p->m_due, p)); }
    size_t Size() const { return m_set.size(); }

private:
    // One loop timer for the earliest deadline. A timer made for an earlier
    // due time that was cancelled meanwhile only wakes the loop once.
    void Schedule() {
        if (m_set.empty()) return;
        auto due = m_set.begin()->first;
        if (m_bTimer && m_timerDue <= due) return;
        m_bTimer = true;
        m_timerDue = due;
        auto delay = std::chrono::ceil<std::chrono::milliseconds>(due - CDeadline::Clock::now());
        if (delay.count() < 0) delay = std::chrono::milliseconds(0);
        CEventLoop::Instance().RunAfter(delay, [this, due] { Fire(due); });
    }

    void Fire(CDeadline::Clock::time_point timerDue) {
        if (timerDue != m_timerDue) return;  // a later Schedule took over
        m_bTimer = false;
        auto now = CDeadline::Clock::now();
        while (!m_set.empty() && m_set.begin()->first <= now) {
            CDeadline* p = m_set.begin()->second;
            m_set.erase(m_set.begin());
            p->m_bArmed = false;
            // Copied: the callback may destroy the owner and with it p.
            std::function<void()> callback = p->m_onExpired;
            callback();
        }
        Schedule();
    }

    std::set<Key> m_set;
    bool m_bTimer = false;
    CDeadline::Clock::time_point m_timerDue{};
};

void CDeadline::ArmAt(Clock::time_point due) {
    CDeadlines& all = CDeadlines::Instance();
    if (m_bArmed) all.Remove(this);
    m_due = due;
    m_bArmed = true;
    all.Add(this);
}

void CDeadline::Cancel() {
    if (!m_bArmed) return;
    CDeadlines::Instance().Remove(this);
    m_bArmed = false;
}

size_t CDeadline::ArmedCount() { return CDeadlines::Instance().Size(); }

}  // namespace platform

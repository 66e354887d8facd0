/*
 * Judges an address by the time of its last grant; only a new one meeting a full map triggers a
 * sweep.
 */
#include "net/NoteThrottle.h"

#include <iterator>

namespace net {

bool CNoteThrottle::Allow(const std::string& addr, Clock::time_point now) {
    auto it = m_last.find(addr);
    if (it != m_last.end()) {
        // A refusal keeps the old time, so constant repeats still pass once per interval.
        if (now - it->second < m_interval) return false;
        it->second = now;
        return true;
    }
    if (m_last.size() >= kMaxAddresses) {
        for (auto i = m_last.begin(); i != m_last.end();)
            i = now - i->second >= m_interval ? m_last.erase(i) : std::next(i);
        if (m_last.size() >= kMaxAddresses) return false;
    }
    m_last.emplace(addr, now);
    return true;
}

}  // namespace net

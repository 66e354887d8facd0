/*
 * Counts wrong passwords in fixed windows, per peer key and per channel, and tells whether a login
 * is to be refused unchecked. IsThrottled is asked before a password is checked, and NoteWrong or
 * NoteRight takes the outcome. Peer windows are swept out through the queue m_starts, while a
 * channel's window is renewed in place. A limit of zero or less turns all three off.
 */
#include "chat/GuessThrottle.h"

#include "chat/ChatSettings.h"
#include "net/Forwarded.h"

namespace chat {

CGuessThrottle::Clock::duration CGuessThrottle::Window() {
    return std::chrono::seconds(chat::g_guessWindow.Get());
}

std::string CGuessThrottle::Key(const std::string& addr) {
    std::string key = net::PeerKey(addr);
    return key.empty() ? addr : key;  // a name that is no address stays itself
}

void CGuessThrottle::ExpireWindows(Clock::time_point now) {
    const Clock::duration window = Window();
    // NoteWrong appends with the current time, so m_starts is in order of start and the first
    // window still running ends the sweep.
    while (!m_starts.empty() && now - m_starts.front().second >= window) {
        auto it = m_windows.find(m_starts.front().first);
        // A window restarted since is queued again further back.
        if (it != m_windows.end() && it->second.start == m_starts.front().second)
            m_windows.erase(it);
        m_starts.pop_front();
    }
}

bool CGuessThrottle::IsThrottled(const std::string& channel, const std::string& addr, bool& bFirst,
                                 Clock::time_point now) {
    bFirst = false;
    const int limit = chat::g_guessLimit.Get();
    if (limit <= 0) return false;
    ExpireWindows(now);
    const std::string key = Key(addr);
    if (auto it = m_windows.find(key); it != m_windows.end() && it->second.nWrong >= limit) {
        bFirst = !it->second.bLogged;
        it->second.bLogged = true;
        return true;
    }

    auto at = m_channels.find(channel);
    if (at == m_channels.end()) return false;
    CChannelState& c = at->second;
    if (c.window.nWrong == 0 || now - c.window.start >= Window()) {
        c.window = CWindow{};
        return false;
    }
    if (c.window.nWrong < kChannelBudgetFactor * limit) return false;
    if (c.good.count(key)) return false;
    // With a window of 600 seconds and a limit of 10, 50 wrong passwords bring a channel here, and
    // then one check passes every 60 seconds. Asking uses up the slot, whatever the password turns
    // out to be.
    const Clock::duration pace = Window() / limit;
    if (!c.bChecked || now - c.lastCheck >= pace) {
        c.bChecked = true;
        c.lastCheck = now;
        return false;
    }
    bFirst = !c.window.bLogged;
    c.window.bLogged = true;
    return true;
}

void CGuessThrottle::NoteWrong(const std::string& channel, const std::string& addr,
                               Clock::time_point now) {
    if (chat::g_guessLimit.Get() <= 0) return;
    ExpireWindows(now);
    const std::string key = Key(addr);
    CWindow& w = m_windows[key];
    // Zero means operator[] has just made the entry, so a window is queued once, when it starts.
    if (w.nWrong == 0) {
        w = CWindow{now, 0, false};
        m_starts.emplace_back(key, now);
    }
    ++w.nWrong;

    CChannelState& c = m_channels[channel];
    if (c.window.nWrong == 0 || now - c.window.start >= Window()) c.window = CWindow{now, 0, false};
    ++c.window.nWrong;
}

void CGuessThrottle::NoteRight(const std::string& channel, const std::string& addr,
                               Clock::time_point /*now*/) {
    if (chat::g_guessLimit.Get() <= 0) return;
    const std::string key = Key(addr);
    CChannelState& c = m_channels[channel];
    if (auto it = c.good.find(key); it != c.good.end()) {
        // splice moves the node and leaves the iterator held in c.good valid.
        c.goodOrder.splice(c.goodOrder.begin(), c.goodOrder, it->second);
        return;
    }
    c.goodOrder.push_front(key);
    c.good.emplace(key, c.goodOrder.begin());
    if (c.good.size() > kGoodPeers) {
        // The map entry goes first, since its key is read from the list node that pop_back
        // destroys.
        c.good.erase(c.goodOrder.back());
        c.goodOrder.pop_back();
    }
}

CGuessThrottle& GuessThrottle() {
    static CGuessThrottle s_throttle;
    return s_throttle;
}

}  // namespace chat

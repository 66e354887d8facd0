/*
 * Counts wrong passwords per peer address in a fixed window that begins with the first one.
 * NoteWrong opens, restarts and counts windows; IsThrottled is asked before a password check,
 * drops a window that is over and marks the refusal that is to be logged.
 */
#include "chat/GuessThrottle.h"

#include "chat/ChatSettings.h"

namespace chat {

namespace {
// Past this many addresses, windows that are over are swept out.
constexpr size_t kPruneAbove = 1024;
}  // namespace

CGuessThrottle::Clock::duration CGuessThrottle::Window() {
    return std::chrono::seconds(chat::g_guessWindow.Get());
}

bool CGuessThrottle::IsThrottled(const std::string& addr, bool& bFirst, Clock::time_point now) {
    bFirst = false;
    const int limit = chat::g_guessLimit.Get();
    if (limit <= 0) return false;
    auto it = m_windows.find(addr);
    if (it == m_windows.end()) return false;
    if (now - it->second.start >= Window()) {
        m_windows.erase(it);
        return false;
    }
    // With a limit of 3 the third wrong password still gets its check; the next attempt finds
    // nWrong at 3 and is refused.
    if (it->second.nWrong < limit) return false;
    bFirst = !it->second.bLogged;
    it->second.bLogged = true;
    return true;
}

void CGuessThrottle::NoteWrong(const std::string& addr, Clock::time_point now) {
    if (chat::g_guessLimit.Get() <= 0) return;
    if (m_windows.size() > kPruneAbove) PruneExpired(now);
    CWindow& w = m_windows[addr];
    // A new map entry has nWrong 0, so it gets its start time here.
    if (w.nWrong == 0 || now - w.start >= Window()) w = CWindow{now, 0, false};
    ++w.nWrong;
}

void CGuessThrottle::PruneExpired(Clock::time_point now) {
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (now - it->second.start >= Window())
            it = m_windows.erase(it);
        else
            ++it;
    }
}

CGuessThrottle& GuessThrottle() {
    static CGuessThrottle s_throttle;
    return s_throttle;
}

}  // namespace chat

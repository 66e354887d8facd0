// Password guessing, per peer address: past GuessLimit wrong passwords
// within GuessWindow seconds of the first (chat/ChatSettings.h), every LOGIN from
// that address into a channel with a password is refused without checking
// until the window is over, with the same bytes as a wrong password; other
// addresses are not affected. A throttled burst writes one chat-log line.
// Loop thread only.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

namespace chat {

class CGuessThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // True when addr is refused without checking now. bFirst tells whether
    // this is the first such refusal of its window (the one that is logged).
    bool IsThrottled(const std::string& addr, bool& bFirst, Clock::time_point now = Clock::now());
    void NoteWrong(const std::string& addr, Clock::time_point now = Clock::now());

private:
    struct CWindow {
        Clock::time_point start;
        int nWrong = 0;
        bool bLogged = false;
    };
    static Clock::duration Window();
    void PruneExpired(Clock::time_point now);

    std::unordered_map<std::string, CWindow> m_windows;
};

// The process's throttle.
CGuessThrottle& GuessThrottle();

}  // namespace chat

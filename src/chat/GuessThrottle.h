// Password guessing. Per peer (net::PeerKey: an IPv6 address counts as its
// /64): past GuessLimit wrong passwords within GuessWindow seconds of the
// first (chat/ChatSettings.h), every LOGIN from that peer into a channel
// with a password is refused without checking until the window is over,
// with the same bytes as a wrong password; other peers are not affected.
//
// Per channel, from all peers together: past kChannelBudgetFactor times
// GuessLimit wrong passwords within a window, the channel checks at most one
// password every GuessWindow / GuessLimit seconds (the pace one peer is
// allowed) until its window is over; tries in between are refused unchecked
// as above. Peers that gave the channel its right password before (the last
// kGoodPeers of them) are not held by the channel's budget, so an attack
// from many addresses does not lock its members out.
//
// A throttled burst writes one chat-log line. Loop thread only.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <list>
#include <string>
#include <unordered_map>

namespace chat {

class CGuessThrottle {
public:
    using Clock = std::chrono::steady_clock;

    // Wrong passwords one channel takes from all peers in a window, in
    // multiples of GuessLimit: five peers' worth of typing errors at once,
    // which a channel of people who know its password does not reach.
    static constexpr int kChannelBudgetFactor = 5;
    // Peers per channel remembered as having given its right password.
    static constexpr size_t kGoodPeers = 256;

    // True when a LOGIN from addr into channel is refused without checking
    // now. bFirst tells whether this is the first such refusal of its burst
    // (the one that is logged).
    bool IsThrottled(const std::string& channel, const std::string& addr, bool& bFirst,
                     Clock::time_point now = Clock::now());
    void NoteWrong(const std::string& channel, const std::string& addr,
                   Clock::time_point now = Clock::now());
    void NoteRight(const std::string& channel, const std::string& addr,
                   Clock::time_point now = Clock::now());

    // Peers with a window that is not yet swept out.
    size_t TrackedPeers() const { return m_windows.size(); }

private:
    struct CWindow {
        Clock::time_point start;
        int nWrong = 0;
        bool bLogged = false;
    };
    struct CChannelState {
        CWindow window;
        Clock::time_point lastCheck;       // of a password past the budget
        bool bChecked = false;             // lastCheck is set
        std::list<std::string> goodOrder;  // most recent first
        std::unordered_map<std::string, std::list<std::string>::iterator> good;
    };
    static Clock::duration Window();
    static std::string Key(const std::string& addr);
    // Sweeps out the windows that are over, oldest first: each window is
    // queued once when it starts and leaves the queue once.
    void ExpireWindows(Clock::time_point now);

    std::unordered_map<std::string, CWindow> m_windows;
    std::deque<std::pair<std::string, Clock::time_point>> m_starts;
    std::unordered_map<std::string, CChannelState> m_channels;
};

// The process's throttle.
CGuessThrottle& GuessThrottle();

}  // namespace chat

// Lines for the operator about what one peer address did (a refused door,
// for instance): at most one per address and interval, so that a peer that
// repeats itself cannot fill the journal. Bounded: past kMaxAddresses the
// addresses whose interval is over are forgotten, and while every one of
// them is still recent a new address gets no line. Loop thread only.
#pragma once

#include <chrono>
#include <string>
#include <unordered_map>

namespace net {

class CNoteThrottle {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr size_t kMaxAddresses = 1024;

    explicit CNoteThrottle(Clock::duration interval = std::chrono::minutes(1))
        : m_interval(interval) {}

    // True when a line about addr may be written now (and counts it).
    bool Allow(const std::string& addr, Clock::time_point now = Clock::now());

private:
    Clock::duration m_interval;
    std::unordered_map<std::string, Clock::time_point> m_last;
};

}  // namespace net

// One running instance per settings file: an exclusive, non-blocking flock
// on "<settings file>.lock", held for the life of the process.
#pragma once

#include <string>

namespace platform {

class CInstanceLock {
public:
    CInstanceLock() = default;
    ~CInstanceLock();
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;
    // False when another process holds the lock (or it cannot be made).
    bool Acquire(const std::string& settingsPath);

private:
    int m_fd = -1;
};

}  // namespace platform

// One running instance per settings file: an exclusive, non-blocking flock
// on "<settings file>.lock", held for the life of the process. The lock
// lies beside the real file, symbolic links followed, so two paths to one
// file (a link and its target) meet at one lock.
#pragma once

#include <cerrno>
#include <string>

#include "platform/Files.h"

namespace platform {

class CInstanceLock {
public:
    CInstanceLock() = default;
    ~CInstanceLock();
    CInstanceLock(const CInstanceLock&) = delete;
    CInstanceLock& operator=(const CInstanceLock&) = delete;
    // False when another process holds the lock, or when it cannot be made
    // or taken; GetError() tells which.
    bool Acquire(const std::string& settingsPath);
    // After a failed Acquire: EWOULDBLOCK when another process holds the
    // lock, else the errno of the failure (ENOENT, EACCES, EROFS, ...).
    int GetError() const { return m_nError; }
    bool IsHeldByOther() const { return m_nError == EWOULDBLOCK; }
    static std::string LockPath(const std::string& settingsPath) {
        return RealFilePath(settingsPath) + ".lock";
    }

private:
    int m_fd = -1;
    int m_nError = 0;
};

}  // namespace platform

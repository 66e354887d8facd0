/*
 * Takes the lock by flock on an open descriptor and keeps that descriptor in m_fd; closing it in
 * the destructor lets the lock go, while the lock file stays on disk.
 */
#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/Files.h"

namespace platform {

CInstanceLock::~CInstanceLock() {
    if (m_fd >= 0) close(m_fd);
}

bool CInstanceLock::Acquire(const std::string& settingsPath) {
    if (m_fd >= 0) return true;
    int fd = OpenRetry(LockPath(settingsPath), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        m_nError = errno;
        return false;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // Saved before close, which may change errno.
        m_nError = errno == EAGAIN ? EWOULDBLOCK : errno;
        close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

}  // namespace platform

#include "platform/InstanceLock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

CInstanceLock::~CInstanceLock() {
    if (m_fd >= 0) close(m_fd);
}

bool CInstanceLock::Acquire(const std::string& settingsPath) {
    if (m_fd >= 0) return true;
    std::string path = settingsPath + ".lock";
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        close(fd);
        return false;
    }
    m_fd = fd;
    return true;
}

}  // namespace platform

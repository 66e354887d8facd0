#include "platform/FileWatch.h"

#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// A name can only come to a path that was taken by being moved there, so a
// folder's creations (a busy /tmp has many) are left out.
constexpr uint32_t kFolderMask = IN_ONLYDIR | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE |
                                 IN_DELETE_SELF | IN_MOVE_SELF;
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

bool IsLocalFileSystem(const std::string& path) {
    struct statfs fs {};
    int rc;
    do {
        rc = statfs(path.c_str(), &fs);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2 and ext3 too
        case XFS_SUPER_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case TMPFS_MAGIC:
        case F2FS_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

}  // namespace

CFileWatch::~CFileWatch() { Close(); }

bool CFileWatch::Open() {
    if (m_fd >= 0) return true;
    m_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (m_fd < 0) return false;
    // Read by the loop too, so that notices about files nobody asks for do
    // not pile up until the queue overflows.
    m_bWatched = CEventLoop::Instance().Watch(m_fd, EV_READ, this);
    if (!m_bWatched) {
        close(m_fd);
        m_fd = -1;
        return false;
    }
    return true;
}

void CFileWatch::Close() {
    if (m_fd < 0) return;
    if (m_bWatched) CEventLoop::Instance().Forget(m_fd);
    m_bWatched = false;
    close(m_fd);
    m_fd = -1;
}

int CFileWatch::Add(const std::string& path, bool bFolder) {
    if (!IsLocalFileSystem(path) || !Open()) return -1;
    return inotify_add_watch(m_fd, path.c_str(), bFolder ? kFolderMask : kFileMask);
}

void CFileWatch::Remove(int wd) {
    if (m_fd >= 0 && wd >= 0) inotify_rm_watch(m_fd, wd);
}

void CFileWatch::Poll() {
    if (m_fd < 0) return;
    alignas(inotify_event) char buf[8192];
    for (;;) {
        ssize_t n = read(m_fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) return;
        if (n <= 0) {
            // Whatever was queued is lost with the descriptor.
            Close();
            m_notice(-1, {}, true);
            return;
        }
        for (ssize_t i = 0; i < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + i);
            i += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & IN_Q_OVERFLOW) {
                m_notice(-1, {}, true);
                continue;
            }
            std::string_view name = ev->len ? std::string_view(ev->name, strnlen(ev->name, ev->len))
                                            : std::string_view();
            m_notice(ev->wd, name, false);
        }
        if (static_cast<size_t>(n) < sizeof buf - sizeof(inotify_event) - 256) return;
    }
}

void CFileWatch::OnEvents(uint32_t events) {
    if (events & EV_ERROR) {
        Close();
        m_notice(-1, {}, true);
        return;
    }
    Poll();
}

}  // namespace platform

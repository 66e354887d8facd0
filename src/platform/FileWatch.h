// Change notices for files and folders (inotify), so that a cache of file
// descriptors can trust what it saw until the kernel says otherwise. The
// notices of a change are queued by the kernel within the system call that
// made it: a Poll() made after that call returned sees them.
//
// Only folders on file systems whose changes all pass through this kernel
// are watched (local disks, tmpfs): a change made on another machine of a
// network file system would never be told. Loop thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "platform/EventLoop.h"

namespace platform {

class CFileWatch : public IEventHandler {
public:
    // wd is the watch that saw the change; name is the entry of a watched
    // folder that changed (empty: the watched file or folder itself).
    // bAll: notices were lost (queue overflow, a failed read), so anything
    // may have changed.
    using Notice = std::function<void(int wd, std::string_view name, bool bAll)>;

    explicit CFileWatch(Notice notice) : m_notice(std::move(notice)) {}
    ~CFileWatch() override;
    CFileWatch(const CFileWatch&) = delete;
    CFileWatch& operator=(const CFileWatch&) = delete;

    // A watch of path (symbolic links followed), -1 when none can be had
    // (limits, an unsuited file system, an error). A folder's watch tells of
    // its entries' names and permissions and of the folder itself; a file's,
    // of its bytes, size and permissions. Watching one object twice returns
    // the same number.
    int Add(const std::string& path, bool bFolder);
    void Remove(int wd);
    // Delivers the notices waiting now (one read when there are none).
    void Poll();
    // Stops watching and closes the descriptor; Add opens it again.
    void Close();

    void OnEvents(uint32_t events) override;

private:
    bool Open();

    Notice m_notice;
    int m_fd = -1;
    bool m_bWatched = false;  // registered with the loop
};

}  // namespace platform

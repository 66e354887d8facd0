#include "web/FileCache.h"

#include <unistd.h>

#include <chrono>
#include <unordered_map>

#include "platform/EventLoop.h"

namespace web {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdle = std::chrono::seconds(2);

struct CEntry {
    int fd;
    dev_t dev;
    ino_t ino;
    mode_t mode;
    uid_t uid;
    gid_t gid;
    timespec ctime;
    Clock::time_point lastUse;
};

std::unordered_map<std::string, CEntry> g_entries;
bool g_bSweepQueued = false;

bool SameFile(const CEntry& e, const struct stat& st) {
    return S_ISREG(st.st_mode) && e.dev == st.st_dev && e.ino == st.st_ino &&
           e.mode == st.st_mode && e.uid == st.st_uid && e.gid == st.st_gid &&
           e.ctime.tv_sec == st.st_ctim.tv_sec && e.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

}  // namespace

CFileCache& CFileCache::Instance() {
    static CFileCache cache;
    return cache;
}

int CFileCache::Find(const std::string& path, struct stat& st) {
    auto it = g_entries.find(path);
    if (it == g_entries.end()) return -1;
    if (stat(path.c_str(), &st) == 0 && SameFile(it->second, st)) {
        it->second.lastUse = Clock::now();
        return it->second.fd;
    }
    close(it->second.fd);
    g_entries.erase(it);
    return -1;
}

bool CFileCache::Add(const std::string& path, int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || g_entries.size() >= kMaxEntries) return false;
    auto [it, inserted] =
        g_entries.try_emplace(path, CEntry{fd, st.st_dev, st.st_ino, st.st_mode, st.st_uid,
                                           st.st_gid, st.st_ctim, Clock::now()});
    if (!inserted) return false;
    if (!g_bSweepQueued) {
        g_bSweepQueued = true;
        platform::CEventLoop::Instance().RunAfter(kIdle, [this] { Sweep(); });
    }
    return true;
}

void CFileCache::Sweep() {
    g_bSweepQueued = false;
    auto now = Clock::now();
    for (auto it = g_entries.begin(); it != g_entries.end();) {
        if (now - it->second.lastUse >= kIdle) {
            close(it->second.fd);
            it = g_entries.erase(it);
        } else {
            ++it;
        }
    }
    if (!g_entries.empty()) {
        g_bSweepQueued = true;
        platform::CEventLoop::Instance().RunAfter(kIdle, [this] { Sweep(); });
    }
}

void CFileCache::Clear() {
    for (auto& [path, e] : g_entries) close(e.fd);
    g_entries.clear();
}

size_t CFileCache::Size() const { return g_entries.size(); }

}  // namespace web

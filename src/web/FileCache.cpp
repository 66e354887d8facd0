#include "web/FileCache.h"

#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/AsyncSocket.h"
#include "platform/EventLoop.h"
#include "platform/FileWatch.h"

namespace web {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kIdle = std::chrono::seconds(2);
// A watched entry is still stat'ed now and then: a file system mounted over
// a folder of the path is a change no notice tells of.
constexpr auto kRecheck = std::chrono::seconds(1);

struct CEntry {
    int fd;
    struct stat st;
    Clock::time_point lastUse;
    Clock::time_point lastStat;
    // The watches of the folders from / down and of the file itself; empty
    // when the entry is not watched and is stat'ed at every request.
    std::vector<int> watches;
};

struct CWatchUse {
    std::string path;
    int uses;
};

std::unordered_map<std::string, CEntry> g_entries;
std::unordered_map<int, CWatchUse> g_watches;          // by watch number
std::unordered_map<std::string, int> g_folderWatches;  // folder path -> watch
bool g_bSweepQueued = false;
uint64_t g_nReadsPolled = ~uint64_t{0};

bool SameFile(const struct stat& a, const struct stat& st) {
    return S_ISREG(st.st_mode) && a.st_dev == st.st_dev && a.st_ino == st.st_ino &&
           a.st_mode == st.st_mode && a.st_uid == st.st_uid && a.st_gid == st.st_gid &&
           a.st_ctim.tv_sec == st.st_ctim.tv_sec && a.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
}

void OnNotice(int wd, std::string_view name, bool bAll);

platform::CFileWatch& Watch() {
    // The loop first, so that it outlives the watch registered with it.
    platform::CEventLoop::Instance();
    static platform::CFileWatch s_watch(OnNotice);
    return s_watch;
}

void ReleaseWatch(int wd) {
    auto it = g_watches.find(wd);
    if (it == g_watches.end() || --it->second.uses > 0) return;
    auto folder = g_folderWatches.find(it->second.path);
    if (folder != g_folderWatches.end() && folder->second == wd) g_folderWatches.erase(folder);
    g_watches.erase(it);
    Watch().Remove(wd);
}

void ReleaseWatches(std::vector<int>& watches) {
    for (int wd : watches) ReleaseWatch(wd);
    watches.clear();
}

int UseWatch(const std::string& path, bool bFolder) {
    if (bFolder) {
        auto known = g_folderWatches.find(path);
        if (known != g_folderWatches.end()) {
            ++g_watches[known->second].uses;
            return known->second;
        }
    }
    int wd = Watch().Add(path, bFolder);
    if (wd < 0) return -1;
    auto [it, inserted] = g_watches.try_emplace(wd, CWatchUse{path, 0});
    ++it->second.uses;
    if (bFolder && inserted) g_folderWatches.emplace(path, wd);
    return wd;
}

// Watches every folder of path from / down and the file itself. False (and
// nothing held) when one cannot be had.
bool WatchPath(const std::string& path, std::vector<int>& watches) {
    for (size_t slash = 0; slash != std::string::npos; slash = path.find('/', slash + 1)) {
        int wd = UseWatch(slash == 0 ? std::string("/") : path.substr(0, slash), true);
        if (wd < 0) {
            ReleaseWatches(watches);
            return false;
        }
        watches.push_back(wd);
    }
    int wd = UseWatch(path, false);
    if (wd < 0) {
        ReleaseWatches(watches);
        return false;
    }
    watches.push_back(wd);
    return true;
}

void Forget(std::unordered_map<std::string, CEntry>::iterator it) {
    close(it->second.fd);
    ReleaseWatches(it->second.watches);
    g_entries.erase(it);
}

bool Uses(const CEntry& e, int wd) {
    for (int w : e.watches)
        if (w == wd) return true;
    return false;
}

// A notice forgets the watched entries it may concern: the next request
// opens the file afresh.
void OnNotice(int wd, std::string_view name, bool bAll) {
    std::string changed;
    if (!bAll && !name.empty()) {
        auto w = g_watches.find(wd);
        if (w == g_watches.end()) return;  // a watch given up already
        changed = w->second.path;
        if (changed.back() != '/') changed += '/';
        changed += name;
    }
    for (auto it = g_entries.begin(); it != g_entries.end();) {
        const CEntry& e = it->second;
        const std::string& path = it->first;
        bool bHit;
        if (e.watches.empty()) {
            bHit = false;
        } else if (bAll) {
            bHit = true;
        } else if (name.empty()) {
            bHit = Uses(e, wd);
        } else {
            bHit = path.compare(0, changed.size(), changed) == 0 &&
                   (path.size() == changed.size() || path[changed.size()] == '/');
        }
        auto next = std::next(it);
        if (bHit) Forget(it);
        it = next;
    }
}

}  // namespace

CFileCache& CFileCache::Instance() {
    static CFileCache cache;
    return cache;
}

int CFileCache::Find(const std::string& path, struct stat& st) {
    if (g_entries.empty()) return -1;
    // The notices of every change made before this request was sent are
    // queued by now: read them unless no input came since the last look.
    uint64_t nReads = platform::InputReadCount();
    if (nReads != g_nReadsPolled && !g_watches.empty()) {
        g_nReadsPolled = nReads;
        Watch().Poll();
    }
    auto it = g_entries.find(path);
    if (it == g_entries.end()) return -1;
    CEntry& e = it->second;
    auto now = Clock::now();
    if (!e.watches.empty() && now - e.lastStat < kRecheck) {
        st = e.st;
        e.lastUse = now;
        return e.fd;
    }
    if (stat(path.c_str(), &st) == 0 && SameFile(e.st, st) &&
        (e.watches.empty() || st.st_size == e.st.st_size)) {
        e.lastUse = e.lastStat = now;
        return e.fd;
    }
    Forget(it);
    return -1;
}

bool CFileCache::Add(const std::string& path, int fd, const struct stat& st) {
    if (!S_ISREG(st.st_mode) || g_entries.size() >= kMaxEntries || path.empty() || path[0] != '/')
        return false;
    auto [it, inserted] =
        g_entries.try_emplace(path, CEntry{fd, st, Clock::now(), Clock::now(), {}});
    if (!inserted) return false;
    // Trusted only when no name on the path is a symbolic link (a link's
    // target lives in folders nobody watches), and when the path still
    // names what fd was opened on once the watches are in place: a change
    // made before them would never be told.
    std::vector<int> watches;
    if (WatchPath(path, watches)) {
        char real[PATH_MAX];
        struct stat now {};
        if (realpath(path.c_str(), real) && path == real && stat(path.c_str(), &now) == 0 &&
            SameFile(st, now) && now.st_size == st.st_size) {
            it->second.watches = std::move(watches);
        } else {
            ReleaseWatches(watches);
        }
    }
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
        auto next = std::next(it);
        if (now - it->second.lastUse >= kIdle) Forget(it);
        it = next;
    }
    if (!g_entries.empty()) {
        g_bSweepQueued = true;
        platform::CEventLoop::Instance().RunAfter(kIdle, [this] { Sweep(); });
    }
}

void CFileCache::Clear() {
    for (auto& [path, e] : g_entries) close(e.fd);
    g_entries.clear();
    g_watches.clear();
    g_folderWatches.clear();
    // Its descriptor goes too: Clear also makes room when descriptors run out.
    Watch().Close();
}

size_t CFileCache::Size() const { return g_entries.size(); }

size_t CFileCache::WatchedCount() const {
    size_t n = 0;
    for (const auto& [path, e] : g_entries) n += !e.watches.empty();
    return n;
}

}  // namespace web

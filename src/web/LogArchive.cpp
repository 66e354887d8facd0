#include "web/LogArchive.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/Files.h"
#include "platform/Memory.h"
#include "web/HttpSocket.h"
#include "web/WebSettings.h"
#include "web/ZipWriter.h"

namespace {

constexpr int kMaxArchiveWorkers = 8;
// ArchiveWorkers resolved: the cores when 0, within 1..8.
int ArchiveWorkerCount() {
    int n = web::g_archiveWorkers.Get() > 0 ? web::g_archiveWorkers.Get()
                                            : static_cast<int>(std::thread::hardware_concurrency());
    return std::clamp(n, 1, kMaxArchiveWorkers);
}

// Lower than the loop thread: +5 on the nice scale.
constexpr int kNiceIncrement = 5;
// A pool thread without work for this long ends; the next request starts one.
constexpr auto kIdleExit = std::chrono::seconds(5);
// How long process exit waits for stopped workers to clean up.
constexpr auto kExitWait = std::chrono::seconds(2);

// A fixed pool: at most ArchiveWorkers threads (web/WebSettings.h), made as the
// first requests come and kept; requests beyond them wait in arrival order.
struct CWorkers {
    std::mutex lock;
    std::condition_variable idle;
    std::condition_variable work;
    int nRunning = 0;  // requests taken and not yet handed back
    int nThreads = 0;
    int nIdle = 0;  // threads waiting for a request
    struct CQueued {
        CHttpSocket* pConn;  // with its worker reference
        CArchiveJob job;
    };
    std::deque<CQueued> queue;  // waiting
    std::atomic<bool> bStopping{false};
    std::set<std::string> archives;       // made, not yet taken or deleted by the loop thread
    std::vector<CHttpSocket*> abandoned;  // stopped workers' references, for the exit sweep
};

// Never destroyed: a worker that outlives the exit wait may still touch it.
CWorkers& Workers() {
    static CWorkers* s_pWorkers = new CWorkers;
    return *s_pWorkers;
}

// Destroyed at process exit, before the event loop (it is made after it):
// stops the workers and deletes what no connection will delete any more.
struct CExitSweep {
    ~CExitSweep() {
        CWorkers& w = Workers();
        std::unique_lock<std::mutex> lock(w.lock);
        w.bStopping.store(true);
        w.work.notify_all();
        // Requests still waiting will not be built: their copies go, and
        // their references with the abandoned ones.
        for (const CWorkers::CQueued& q : w.queue) {
            unlink(q.job.strCopy.c_str());
            w.abandoned.push_back(q.pConn);
        }
        w.nRunning -= static_cast<int>(w.queue.size());
        w.queue.clear();
        w.idle.wait_for(lock, kExitWait, [&w] { return w.nRunning == 0; });
        for (const std::string& path : w.archives) unlink(path.c_str());
        w.archives.clear();
        std::vector<CHttpSocket*> abandoned;
        abandoned.swap(w.abandoned);
        lock.unlock();  // a connection's destructor may come back here
        // This is the loop thread, its loop runs no more and no handler is
        // on the stack: a stopped worker's connection can go right here.
        for (CHttpSocket* pConn : abandoned) pConn->ReleaseAtExit();
    }
};

void ArmExitSweep() {
    platform::CEventLoop::Instance();
    static CExitSweep s_sweep;
}

void LowerPriority() {
    const id_t tid = static_cast<id_t>(gettid());
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, tid);
    if (nice == -1 && errno != 0) nice = 0;
    setpriority(PRIO_PROCESS, tid, nice + kNiceIncrement);
}

void WorkerDone(CWorkers& w) {
    --w.nRunning;
    w.idle.notify_all();
}

// A pool thread: below normal priority, takes the requests in arrival
// order until the process ends.
void WorkerLoop() {
    pthread_setname_np(pthread_self(), "roomlog");  // what top -H and tests see
    LowerPriority();
    CWorkers& w = Workers();
    std::unique_lock<std::mutex> lock(w.lock);
    for (;;) {
        ++w.nIdle;
        bool bWork = w.work.wait_for(lock, kIdleExit,
                                     [&w] { return w.bStopping.load() || !w.queue.empty(); });
        --w.nIdle;
        if (w.bStopping.load()) break;
        if (!bWork) {
            // Idle for a while: the thread goes, and with it its stack; the
            // last one asks for the free memory to go back as well.
            if (--w.nThreads == 0)
                platform::CEventLoop::Instance().Post([] { platform::ReleaseFreeMemorySoon(); });
            return;
        }
        CWorkers::CQueued q = std::move(w.queue.front());
        w.queue.pop_front();
        lock.unlock();
        BuildLogArchive(q.pConn, q.job);
        lock.lock();
    }
    --w.nThreads;
}

}  // namespace

bool StartLogArchive(CHttpSocket* pConn, const CArchiveJob& job) {
    ArmExitSweep();
    CWorkers& w = Workers();
    std::lock_guard<std::mutex> lock(w.lock);
    if (w.nIdle == 0 && w.nThreads < ArchiveWorkerCount()) {
        try {
            std::thread(WorkerLoop).detach();
            ++w.nThreads;
        } catch (const std::system_error&) {
            // The threads there are will get to it; without any, nobody would.
            if (w.nThreads == 0) return false;
        }
    }
    pConn->AddRef();
    ++w.nRunning;
    w.queue.push_back({pConn, job});
    w.work.notify_one();
    return true;
}

int BuildLogArchive(CHttpSocket* pConn, const CArchiveJob& job) {
    CWorkers& w = Workers();

    // A client that left while its request waited for the pool gets no
    // archive built: only this reference is left, and nobody can take
    // another. The copy goes; the loop thread finds nothing to discard.
    const bool bAbandoned = pConn->HasSingleHolder();
    // The unique name is kept, not deleted and made again: the file made
    // with O_EXCL is the one the archive is written into, so nobody can
    // slip a link or a file of their own under that name meanwhile.
    std::string archive =
        bAbandoned ? std::string() : platform::CreateUniqueTempFile(platform::TempDir(), "Mor");
    if (!archive.empty()) {
        std::lock_guard<std::mutex> lock(w.lock);
        w.archives.insert(archive);
    }
    CZipWriter zip;
    zip.SetCancelFlag(&w.bStopping);
    if (!archive.empty() && !zip.Open(archive)) {
        // No archive: the empty path makes the file answer a 503.
        DeleteArchive(archive);
        archive.clear();
    }
    // Anything short of the whole log in a finished archive is a failure:
    // no archive then, and the client gets the bare 503.
    bool bWhole = zip.AddFile(job.strCopy, job.strEntry, job.eForm);
    bWhole = zip.Close() && bWhole;
    if (!archive.empty() && !bWhole) {
        DeleteArchive(archive);
        archive.clear();
    }

    std::lock_guard<std::mutex> lock(w.lock);
    if (w.bStopping.load()) {
        // The process is ending and its loop runs no more: nothing will be
        // sent, and the exit sweep drops the connection's reference.
        if (!archive.empty()) unlink(archive.c_str());
        w.archives.erase(archive);
        w.abandoned.push_back(pConn);
    } else {
        pConn->PublishArchive(std::move(archive));
        platform::CEventLoop::Instance().Post([pConn] { pConn->OnArchiveReady(); });
    }
    WorkerDone(w);
    return 0;
}

void TakeArchive(const std::string& path) {
    CWorkers& w = Workers();
    std::lock_guard<std::mutex> lock(w.lock);
    w.archives.erase(path);
}

void DeleteArchive(const std::string& path) {
    CWorkers& w = Workers();
    if (path.empty()) return;
    std::lock_guard<std::mutex> lock(w.lock);
    unlink(path.c_str());
    w.archives.erase(path);
}

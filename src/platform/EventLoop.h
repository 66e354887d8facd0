// The one event loop of the process: a level-triggered epoll reactor that
// speaks only readable, writable and closed. Every socket notification,
// posted task and deferred destruction runs on the thread that calls Run()
// (or RunOnce() when a GUI toolkit owns the thread).
//
// Contracts:
//  - Post() is the only call that is safe from other threads.
//  - After Unwatch(fd) the handler never hears of that descriptor again, not
//    even from the epoll_wait batch already being dispatched.
//  - DeferInLoop() work runs when the current pass ends, before the loop waits
//    again; objects are destroyed there, never inside their own handler.
//  - Writers are served without EPOLLOUT while the kernel takes their data:
//    WantWrite() queues the handler for the end of the pass, and only a
//    socket whose buffer filled up is armed in epoll (see AsyncSocket); it
//    stays armed until a readiness finds nothing waiting to be sent.
//  - A registration the kernel refuses (Watch returned true, the change is
//    applied later) reaches the handler as EV_ERROR | EV_FAILED; the entry
//    stays until the handler unwatches it.
//  - Calls marked "loop thread only" are checked in debug builds.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <vector>

struct epoll_event;

namespace platform {

class CObjectPool;

enum : uint32_t {
    EV_READ = 1,     // data waiting (or a connection waiting, for listeners)
    EV_WRITE = 2,    // the socket can take more data
    EV_RDHUP = 4,    // the peer shut down its sending side
    EV_ERROR = 8,    // error or hang-up
    EV_FAILED = 16,  // with EV_ERROR: the kernel refused the registration
};

class IEventHandler {
public:
    virtual ~IEventHandler() = default;
    virtual void OnEvents(uint32_t events) = 0;
    // Called at the end of a pass for handlers queued with WantWrite().
    virtual void OnFlush() {}
};

class CEventLoop {
public:
    using Task = std::function<void()>;

    // The process-wide loop; created on first use.
    static CEventLoop& Instance();

    CEventLoop();
    ~CEventLoop();
    CEventLoop(const CEventLoop&) = delete;
    CEventLoop& operator=(const CEventLoop&) = delete;

    // Registration, loop thread only (like Modify, Unwatch, Forget and
    // Rebind). events is a mask of EV_READ, EV_WRITE, EV_RDHUP. Like every
    // interest change it reaches the kernel before the loop waits, so a
    // connection opened and closed within one pass costs no epoll_ctl.
    bool Watch(int fd, uint32_t events, IEventHandler* handler);
    // Interest changes are applied in one go before the loop waits, so a
    // change undone within the pass costs no system call.
    bool Modify(int fd, uint32_t events);
    void Unwatch(int fd);
    // Unwatch for a descriptor that is about to be closed: closing it drops
    // the kernel's registration, so no epoll_ctl is needed.
    void Forget(int fd);
    // Hands a watched descriptor to another handler with new interest.
    bool Rebind(int fd, uint32_t events, IEventHandler* handler);

    // Safe from any thread: runs task on the loop thread soon.
    void Post(Task task);
    // Loop thread only: runs task when the current pass ends.
    void DeferInLoop(Task task);
    // Loop thread only: OnFlush() of handler runs when the current pass ends.
    void WantWrite(IEventHandler* handler);
    void CancelWrite(IEventHandler* handler);

    // Loop thread only: task runs once after the delay (coarse, milliseconds).
    void RunAfter(std::chrono::milliseconds delay, Task task);

    // Runs until Stop(). When the loop cannot wait (epoll_wait fails other
    // than by a signal) it says so on stderr and returns.
    void Run();
    // One pass: waits at most timeoutMs (-1 forever, 0 not at all). False
    // when the wait failed other than by a signal; the pass still ran its
    // timers and end-of-pass work.
    bool RunOnce(int timeoutMs);
    // Counts the passes: equal values mean the same pass.
    uint64_t PassNumber() const { return m_nPass; }
    // Interest changes handed to the kernel so far (tests, diagnostics).
    uint64_t InterestChanges() const { return m_nCtlCalls; }
    // Safe from any thread and from signal-free contexts.
    void Stop();
    bool Stopped() const { return m_bStop.load(); }

    // The epoll descriptor, readable whenever a pass has work (for Qt).
    int GetFd() const { return m_epfd; }
    bool IsLoopThread() const;
    // Debug builds stop here when called off the loop thread.
    void AssertInLoopThread() const;

    // SIGTERM and SIGINT are blocked and delivered to handler on the loop;
    // with onHangUp, SIGHUP too, to onHangUp (several signals of one kind
    // that arrive together run their handler once).
    bool HandleTermSignals(Task handler, Task onHangUp = {});

    // For a toolkit that owns the thread and runs RunOnce(0) itself: 0 when
    // end-of-pass work (writers, deferred tasks) is waiting, else the
    // milliseconds until the next timer, or -1 when only a descriptor can
    // bring new work (GetFd() turns readable then).
    int NextTimeoutMs() { return NextTimeout(-1); }

private:
    struct Entry {
        int fd;
        uint32_t events;      // wanted
        uint32_t registered;  // as the kernel has it
        IEventHandler* handler;
        bool alive;
        bool dirty;
        bool added;  // epoll_ctl ADD done
        // One per connection, for as long as it lives: kept out of the heap
        // that a burst's buffers come and go in (CObjectPool).
        static void* operator new(size_t size);
        static void operator delete(void* p, size_t size);
        static CObjectPool& Pool();
    };
    struct Timer {
        std::chrono::steady_clock::time_point due;
        uint64_t seq;
        Task task;
    };

    // The heap order of m_timers: the earliest due (then the first set) on top.
    static bool DueLater(const Timer& a, const Timer& b) {
        return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }

    static constexpr int kBatch = 256;

    Entry* Find(int fd);
    // Makes the epoll descriptor readable (safe from any thread).
    void Wake();
    void ApplyChanges();
    void Dispatch(const ::epoll_event* events, int n);
    // Dispatches what is ready now, without waiting (inside a pass).
    void PollNow();
    void RunPosted();
    void RunDeferred();
    void RunTimers();
    int NextTimeout(int requested);

    int m_epfd = -1;
    int m_wakeFd = -1;
    int m_signalFd = -1;
    Task m_onSignal;
    Task m_onHangUp;
    std::atomic<bool> m_bStop{false};
    std::vector<Entry*> m_entries;  // by descriptor number
    std::vector<Entry*> m_dead;     // freed when the pass ends
    std::vector<Entry*> m_dirty;    // interest changed in this pass
    std::vector<IEventHandler*> m_writers;
    std::vector<IEventHandler*> m_flushing;
    std::deque<Task> m_deferred;
    std::vector<Timer> m_timers;  // a heap on due time
    uint64_t m_nTimerSeq = 0;
    uint64_t m_nPass = 0;
    uint64_t m_nCtlCalls = 0;
    std::mutex m_postLock;
    std::vector<Task> m_posted;
    std::atomic<bool> m_bWakePending{false};
    size_t m_loopThread = 0;
    int m_nWaitError = 0;  // errno of the last failed epoll_wait
};

}  // namespace platform

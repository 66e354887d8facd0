/*
 * Runs the loop in passes: interest changes go to the kernel, epoll_wait collects a batch,
 * Dispatch hands it to the handlers, then due timers, queued writers and deferred tasks run, and
 * finally unwatched entries are freed. The kernel holds a pointer to the Entry of each registered
 * descriptor, which is why an entry outlives its Unwatch until the end of the pass. Other threads
 * reach the loop through the posted list and an eventfd that ends the wait.
 */
#include "platform/EventLoop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "platform/Memory.h"

namespace platform {

namespace {

uint32_t ToEpoll(uint32_t events) {
    uint32_t e = 0;
    if (events & EV_READ) e |= EPOLLIN;
    if (events & EV_WRITE) e |= EPOLLOUT;
    if (events & EV_RDHUP) e |= EPOLLRDHUP;
    return e;
}

// The kernel reports EPOLLERR and EPOLLHUP without being asked, so EV_ERROR can arrive whatever
// interest was set.
uint32_t FromEpoll(uint32_t e) {
    uint32_t events = 0;
    if (e & EPOLLIN) events |= EV_READ;
    if (e & EPOLLOUT) events |= EV_WRITE;
    if (e & EPOLLRDHUP) events |= EV_RDHUP;
    if (e & (EPOLLERR | EPOLLHUP)) events |= EV_ERROR;
    return events;
}

size_t ThisThread() { return std::hash<std::thread::id>{}(std::this_thread::get_id()); }

// Marker handlers for the loop's own descriptors.
struct CWakeHandler : IEventHandler {
    void OnEvents(uint32_t) override {}
};
// Dispatch recognises these two by address and serves their descriptors itself, so their OnEvents
// has nothing to do.
CWakeHandler g_wakeMarker;
CWakeHandler g_signalMarker;

}  // namespace

CObjectPool& CEventLoop::Entry::Pool() {
    static auto* s_pool = new CObjectPool(sizeof(Entry));  // outlives every entry
    return *s_pool;
}

void* CEventLoop::Entry::operator new(size_t size) {
    return size == sizeof(Entry) ? Pool().Allocate() : ::operator new(size);
}

void CEventLoop::Entry::operator delete(void* p, size_t size) {
    if (size == sizeof(Entry))
        Pool().Free(p);
    else
        ::operator delete(p);
}

CEventLoop& CEventLoop::Instance() {
    static CEventLoop loop;
    return loop;
}

CEventLoop::CEventLoop() {
    m_epfd = epoll_create1(EPOLL_CLOEXEC);
    m_wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (m_epfd < 0 || m_wakeFd < 0) std::abort();  // nothing can run without them
    // Set before Watch, which asserts the thread. The constructing thread counts as the loop
    // thread until Run takes over.
    m_loopThread = ThisThread();
    Watch(m_wakeFd, EV_READ, &g_wakeMarker);
}

CEventLoop::~CEventLoop() {
    for (Entry* e : m_entries) delete e;
    for (Entry* e : m_dead) delete e;
    if (m_signalFd >= 0) close(m_signalFd);
    close(m_wakeFd);
    close(m_epfd);
}

bool CEventLoop::IsLoopThread() const { return ThisThread() == m_loopThread; }

void CEventLoop::AssertInLoopThread() const { assert(IsLoopThread()); }

CEventLoop::Entry* CEventLoop::Find(int fd) {
    if (fd < 0 || static_cast<size_t>(fd) >= m_entries.size()) return nullptr;
    return m_entries[fd];
}

// Only queues the registration; ApplyChanges does the ADD. False for a negative or already watched
// descriptor. The table is indexed by descriptor number, so descriptor 9 needs ten slots.
bool CEventLoop::Watch(int fd, uint32_t events, IEventHandler* handler) {
    AssertInLoopThread();
    if (fd < 0 || Find(fd)) return false;
    auto* entry = new Entry{fd, events, 0, handler, true, true, false};
    m_dirty.push_back(entry);
    if (static_cast<size_t>(fd) >= m_entries.size()) m_entries.resize(fd + 1, nullptr);
    m_entries[fd] = entry;
    return true;
}

bool CEventLoop::Modify(int fd, uint32_t events) {
    AssertInLoopThread();
    Entry* entry = Find(fd);
    if (!entry) return false;
    entry->events = events;
    // An entry is queued at most once. If interest goes from read to read and write and back
    // within a pass, it stays queued, but ApplyChanges finds nothing to do.
    if (!entry->dirty && events != entry->registered) {
        entry->dirty = true;
        m_dirty.push_back(entry);
    }
    return true;
}

// An event already collected for fd goes to the new handler, since Dispatch looks the handler up
// at delivery.
bool CEventLoop::Rebind(int fd, uint32_t events, IEventHandler* handler) {
    AssertInLoopThread();
    Entry* entry = Find(fd);
    if (!entry) return false;
    entry->handler = handler;
    return Modify(fd, events);
}

void CEventLoop::ApplyChanges() {
    std::vector<Entry*> refused;
    for (Entry* entry : m_dirty) {
        entry->dirty = false;
        // The test of added matters for a new entry with no interest: wanted and registered are
        // both 0, yet the kernel still needs the ADD to report errors.
        if (!entry->alive || (entry->added && entry->events == entry->registered)) continue;
        epoll_event ev{};
        ev.events = ToEpoll(entry->events);
        ev.data.ptr = entry;
        int op = entry->added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
        ++m_nCtlCalls;
        if (epoll_ctl(m_epfd, op, entry->fd, &ev) == 0) {
            entry->added = true;
            entry->registered = entry->events;
        } else {
            refused.push_back(entry);
        }
    }
    m_dirty.clear();
    // Told after the list is done with: the handler may change interests or
    // unwatch. Entries are freed only when the pass ends, so each is valid.
    for (Entry* entry : refused)
        if (entry->alive) entry->handler->OnEvents(EV_ERROR | EV_FAILED);
}

void CEventLoop::Unwatch(int fd) {
    AssertInLoopThread();
    Entry* entry = Find(fd);
    if (!entry) return;
    if (entry->added) epoll_ctl(m_epfd, EPOLL_CTL_DEL, fd, nullptr);
    entry->alive = false;
    m_entries[fd] = nullptr;
    m_dead.push_back(entry);  // the batch being dispatched may still point at it
}

// The table slot is free at once, so a new socket that gets the same number can be watched in this
// pass. The caller must close the descriptor before the pass ends: until then the kernel's
// registration points at the entry, which is freed there.
void CEventLoop::Forget(int fd) {
    AssertInLoopThread();
    Entry* entry = Find(fd);
    if (!entry) return;
    entry->alive = false;
    m_entries[fd] = nullptr;
    m_dead.push_back(entry);
}

void CEventLoop::Post(Task task) {
    {
        std::lock_guard<std::mutex> lock(m_postLock);
        m_posted.push_back(std::move(task));
    }
    // Only the first post since the last RunPosted writes to the eventfd; a burst of posts costs
    // one system call.
    if (!m_bWakePending.exchange(true)) Wake();
}

void CEventLoop::Wake() {
    uint64_t one = 1;
    while (write(m_wakeFd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void CEventLoop::DeferInLoop(Task task) {
    AssertInLoopThread();
    m_deferred.push_back(std::move(task));
}

void CEventLoop::WantWrite(IEventHandler* handler) {
    AssertInLoopThread();
    m_writers.push_back(handler);
}

// Slots are nulled, not erased: RunDeferred may be walking m_flushing by index, and an erase would
// shift a writer past it.
void CEventLoop::CancelWrite(IEventHandler* handler) {
    AssertInLoopThread();
    std::replace(m_writers.begin(), m_writers.end(), handler, static_cast<IEventHandler*>(nullptr));
    std::replace(m_flushing.begin(), m_flushing.end(), handler,
                 static_cast<IEventHandler*>(nullptr));
}

void CEventLoop::RunAfter(std::chrono::milliseconds delay, Task task) {
    AssertInLoopThread();
    m_timers.push_back(
        Timer{std::chrono::steady_clock::now() + delay, m_nTimerSeq++, std::move(task)});
    std::push_heap(m_timers.begin(), m_timers.end(), DueLater);
}

void CEventLoop::Stop() {
    // Wakes directly, without looking at m_bWakePending, so the wait ends whatever the state of
    // the posted list.
    m_bStop.store(true);
    Wake();
}

bool CEventLoop::HandleTermSignals(Task handler, Task onHangUp) {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (onHangUp) sigaddset(&set, SIGHUP);
    // signalfd delivers only what is blocked; otherwise the default action would end the process.
    // The mask covers this thread and those it starts afterwards, so call this before other
    // threads exist.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return false;
    m_signalFd = signalfd(-1, &set, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_signalFd < 0) return false;
    m_onSignal = std::move(handler);
    m_onHangUp = std::move(onHangUp);
    return Watch(m_signalFd, EV_READ, &g_signalMarker);
}

void CEventLoop::RunPosted() {
    std::vector<Task> tasks;
    {
        std::lock_guard<std::mutex> lock(m_postLock);
        tasks.swap(m_posted);
        // Cleared under the lock together with the swap: a task pushed after it finds the flag
        // down and wakes the loop again. The tasks then run unlocked, so they may call Post
        // themselves.
        m_bWakePending.store(false);
    }
    for (Task& t : tasks) t();
}

void CEventLoop::RunTimers() {
    auto now = std::chrono::steady_clock::now();
    while (!m_timers.empty() && m_timers.front().due <= now) {
        std::pop_heap(m_timers.begin(), m_timers.end(), DueLater);
        // Moved out and popped before it runs, because the task may call RunAfter and so reorder
        // or reallocate m_timers.
        Task task = std::move(m_timers.back().task);
        m_timers.pop_back();
        task();
    }
}

void CEventLoop::RunDeferred() {
    // One round of writers per pass: a writer that queues more (a file being
    // streamed) waits for the next pass, so it cannot starve the others.
    // A long round looks at the descriptors now and then: input that came
    // in meanwhile (a chat message) still joins the writers not yet served,
    // instead of waiting for the whole round to end and a round of its own.
    constexpr size_t kPollEvery = 32;
    m_flushing.swap(m_writers);
    for (size_t i = 0; i < m_flushing.size(); ++i) {
        // With 70 writers, this polls before the 33rd and the 65th.
        if (i > 0 && i % kPollEvery == 0) PollNow();
        if (IEventHandler* h = m_flushing[i]) {
            m_flushing[i] = nullptr;
            h->OnFlush();
        }
    }
    m_flushing.clear();
    // A task deferred by a deferred task still runs in this pass, so one that kept deferring
    // itself would never let the pass end.
    while (!m_deferred.empty()) {
        Task t = std::move(m_deferred.front());
        m_deferred.pop_front();
        t();
    }
    // Entries still waiting in m_dirty are freed only after ApplyChanges.
    ApplyChanges();
    for (Entry* e : m_dead) delete e;
    m_dead.clear();
}

// The cast drops the fraction, so 1 is added to avoid waking before the timer is due: 4.3 ms left
// waits 5. A timer 5 ms overdue gives -4, which becomes 0. A negative request means no limit, so
// the timer then decides.
int CEventLoop::NextTimeout(int requested) {
    if (!m_writers.empty() || !m_deferred.empty() || !m_dirty.empty()) return 0;
    if (m_timers.empty()) return requested;
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
                    m_timers.front().due - std::chrono::steady_clock::now())
                    .count() +
                1;
    if (wait < 0) wait = 0;
    if (requested < 0 || wait < requested) return static_cast<int>(wait);
    return requested;
}

// Runs handlers and posted tasks but no timers. What they defer waits until the writers' round is
// over, and entries they unwatch stay allocated until the pass ends.
void CEventLoop::PollNow() {
    // The kernel must see this pass's interest changes before it is asked.
    ApplyChanges();
    epoll_event events[kBatch];
    int n = epoll_wait(m_epfd, events, kBatch, 0);
    if (n > 0) Dispatch(events, n);
}

bool CEventLoop::RunOnce(int timeoutMs) {
    AssertInLoopThread();
    epoll_event events[kBatch];
    ApplyChanges();
    int n = epoll_wait(m_epfd, events, kBatch, NextTimeout(timeoutMs));
    bool bWaited = true;
    // An interrupted wait counts as an empty batch. After any failure the events array is not
    // filled, so n must be 0 before Dispatch.
    if (n < 0) {
        if (errno != EINTR) {
            m_nWaitError = errno;
            bWaited = false;
        }
        n = 0;
    }
    ++m_nPass;
    Dispatch(events, n);
    RunTimers();
    RunDeferred();
    return bWaited;
}

void CEventLoop::Dispatch(const epoll_event* events, int n) {
    for (int i = 0; i < n; ++i) {
        auto* entry = static_cast<Entry*>(events[i].data.ptr);
        // A handler earlier in this batch may have unwatched this entry; its memory is still
        // valid, as entries are freed only in RunDeferred.
        if (!entry->alive) continue;
        if (entry->handler == &g_wakeMarker) {
            uint64_t v;
            // One read resets the counter however many wakes were written. It must come before
            // RunPosted lowers the flag: the other way round, it could swallow a fresh wake and
            // leave that task waiting with the flag up.
            while (read(m_wakeFd, &v, sizeof v) < 0 && errno == EINTR) {
            }
            RunPosted();
            continue;
        }
        if (entry->handler == &g_signalMarker) {
            signalfd_siginfo info;
            bool bStop = false, bHangUp = false;
            // The descriptor is non-blocking, so the loop ends once no signal is left. If both
            // kinds arrived, the hang-up handler runs first.
            while (read(m_signalFd, &info, sizeof info) == sizeof info)
                (info.ssi_signo == SIGHUP ? bHangUp : bStop) = true;
            if (bHangUp && m_onHangUp) m_onHangUp();
            if (bStop && m_onSignal) m_onSignal();
            continue;
        }
        entry->handler->OnEvents(FromEpoll(events[i].events));
        // Writers queued by this handler are served in the same pass.
    }
}

void CEventLoop::Run() {
    m_loopThread = ThisThread();
    while (!m_bStop.load()) {
        if (!RunOnce(-1)) {
            // A wait that fails now fails on every pass: going on would only
            // spin through empty passes.
            fprintf(stderr, "Morvalen: the event loop cannot wait: %s\n", strerror(m_nWaitError));
            fflush(stderr);
            break;
        }
    }
    // One more round for writers and tasks that the last pass left queued, or that were queued
    // before a Run that was already stopped. Timers are not run here.
    RunDeferred();
}

}  // namespace platform

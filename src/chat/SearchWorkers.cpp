/*
 * Runs log searches on detached worker threads and sends the answers back on the loop thread.
 * OnSearchRequest turns the request's fields into a job, Queue takes a reference on the member's
 * socket and starts a thread when none is idle, and WorkerLoop passes the job to RunJob and posts
 * the text to Deliver, which drops the reference. One mutex guards the queue, the counters and the
 * abandoned list; the busy set needs none because it stays on the loop thread.
 */
#include "chat/SearchWorkers.h"

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "chat/Channel.h"
#include "chat/ChatBlock.h"
#include "chat/ChatSettings.h"
#include "chat/ChatSocket.h"
#include "chat/LogSearch.h"
#include "platform/EventLoop.h"

namespace chat {

namespace {

// Below the loop thread and below the archive workers: a search may read
// for a long while, and chat must not wait for it.
constexpr int kNiceIncrement = 10;
constexpr auto kIdleExit = std::chrono::seconds(5);
constexpr auto kExitWait = std::chrono::seconds(2);

// Filled on the loop thread so that the worker needs neither pointer's target: pSocket is just
// carried through, and pChannel is compared by address in Deliver.
struct CJob {
    CChatSocket* pSocket;  // with the job's reference
    const CChannel* pChannel;
    std::string strFolder, strName, strLogPath;  // read on the loop thread
    bool bDay = false;
    std::string strDayFile;
    off_t nDayPos = 0;
    int nDayDate = 0;
    CSearchRequest request;
};

struct CWorkers {
    std::mutex lock;
    std::condition_variable work, idle;
    std::deque<CJob> queue;
    // nThreads includes the idle workers; nRunning counts jobs still queued as well as those being
    // run.
    int nThreads = 0, nIdle = 0, nRunning = 0;
    std::atomic<bool> bStopping{false};
    std::vector<CChatSocket*> abandoned;
};

// Never destroyed: a worker that outlives the exit wait may still touch it.
CWorkers& Workers() {
    static CWorkers* s_p = new CWorkers;
    return *s_p;
}

// The members with a search queued or running (loop thread only).
std::set<const CChatSocket*>& Busy() {
    static std::set<const CChatSocket*> s_busy;
    return s_busy;
}

struct CExitSweep {
    ~CExitSweep() {
        CWorkers& w = Workers();
        std::unique_lock<std::mutex> lock(w.lock);
        w.bStopping.store(true);
        w.work.notify_all();
        for (const CJob& j : w.queue) w.abandoned.push_back(j.pSocket);
        // Queued jobs will not run now, so they leave the count and the wait below covers just
        // those a worker has already taken. The wait gives up the lock, which those workers need
        // to finish.
        w.nRunning -= static_cast<int>(w.queue.size());
        w.queue.clear();
        w.idle.wait_for(lock, kExitWait, [&w] { return w.nRunning == 0; });
        std::vector<CChatSocket*> abandoned;
        abandoned.swap(w.abandoned);
        lock.unlock();
        for (CChatSocket* p : abandoned) p->ReleaseAtExit();
    }
};

// Function statics are destroyed in reverse order of construction, so asking for the loop first
// means that, if it is such a static, it outlives the sweep.
void ArmExitSweep() {
    platform::CEventLoop::Instance();
    static CExitSweep s_sweep;
}

std::string Refusal(const char* why) {
    CChatBlock block("SEARCH");
    block.Add("RES", "ERR").Add("WHY", why);
    return block.End();
}

// Marks (0, 3) and (7, 2) become "0,3 7,2"; no marks give an empty string.
std::string Marks(const CSearchHit& hit) {
    std::string out;
    for (const auto& [at, len] : hit.marks)
        out += (out.empty() ? "" : " ") + std::to_string(at) + "," + std::to_string(len);
    return out;
}

void AddLine(CChatBlock& block, int n, const CSearchHit& hit, bool bMarks) {
    block.AddNumbered("FILE", n, hit.strFile)
        .AddNumbered("POS", n, std::to_string(hit.nPos))
        .AddNumbered("DATE", n, FormatDate(hit.nDate))
        .AddNumbered("TIME", n, hit.strTime)
        .AddNumbered("USER", n, hit.strName)
        .AddNumbered("DAT", n, hit.strText);
    if (bMarks) block.AddNumbered("MARK", n, Marks(hit));
}

std::string RunJob(const CJob& job) {
    const std::vector<CLogFile> files = ListChannelLogs(job.strFolder, job.strName, job.strLogPath);
    if (job.bDay) {
        CDayLines day;
        if (!ReadDayAround(files, job.strDayFile, job.nDayPos, job.nDayDate, kDayMaxEach, day))
            return Refusal("day");
        CChatBlock block("SEARCH");
        block.Add("MODE", "DAY")
            .Add("RES", "OK")
            .Add("FILE", day.strFile)
            .Add("DATE", FormatDate(day.nDate));
        int n = 0;
        size_t nBytes = 0;
        for (const CSearchHit& h : day.lines) {
            nBytes += h.strText.size() + h.strName.size();
            // The cut waits until the line asked for has been added, so HIT points at a line in
            // the reply even when the lines before it exceed the bound.
            if (nBytes > kSearchMaxReply && n > day.nHit) {
                day.bCut = true;
                break;
            }
            AddLine(block, n++, h, false);
        }
        block.Add("HIT", day.nHit).Add("LINE", n);
        if (day.bCut) block.Add("CUT", "LINES");
        return block.End();
    }
    CSearchResult r = SearchLogs(files, job.request);
    if (r.bBadCursor) return Refusal("more");
    CChatBlock block("SEARCH");
    block.Add("MODE", "FIND").Add("RES", "OK");
    int n = 0;
    size_t nBytes = 0;
    for (const CSearchHit& h : r.hits) {
        nBytes += h.strText.size() + h.strName.size();
        // The first hit goes out whatever its size, so each page moves the search on.
        if (nBytes > kSearchMaxReply && n > 0) {
            // The rest comes with the next page, from just before this one.
            r.eCut = CSearchResult::ECut::kLimit;
            const CSearchHit& last = r.hits[static_cast<size_t>(n) - 1];
            // Replaces the search's own cursor, which lies beyond the hits left out. The time is
            // put back into the form of a line's start for LineMinute; the next page needs the
            // minute to notice a change of day: after 00:05, an older line at 23:50 belongs to the
            // day before.
            r.strCursor = MakeCursor(last.strFile, last.nPos, last.nDate,
                                     LineMinute("(" + last.strTime + ") "));
            break;
        }
        AddLine(block, n++, h, true);
    }
    block.Add("LINE", n).Add("READ", std::to_string(r.nBytesRead));
    if (r.eCut == CSearchResult::ECut::kLimit) block.Add("CUT", "LIMIT");
    if (r.eCut == CSearchResult::ECut::kBytes) block.Add("CUT", "BYTES");
    if (!r.strCursor.empty()) block.Add("MORE", r.strCursor);
    return block.End();
}

void LowerPriority() {
    const id_t tid = static_cast<id_t>(gettid());
    // -1 is also a valid nice value, so only errno tells a failure apart.
    errno = 0;
    int nice = getpriority(PRIO_PROCESS, tid);
    if (nice == -1 && errno != 0) nice = 0;
    setpriority(PRIO_PROCESS, tid, nice + kNiceIncrement);
}

// The busy mark and the reference are dropped whether or not the answer is sent. Release comes
// last, as p may be gone after it.
void Deliver(CChatSocket* p, const CChannel* pChannel, std::string answer) {
    Busy().erase(p);
    if (p->IsLoggedIn() && p->Channel() == pChannel && !p->IsFinishing() &&
        !p->IsClosingOrDropped())
        p->SendBlock(answer);
    p->Release();
}

void WorkerLoop() {
    pthread_setname_np(pthread_self(), "logsearch");
    LowerPriority();
    CWorkers& w = Workers();
    std::unique_lock<std::mutex> lock(w.lock);
    for (;;) {
        ++w.nIdle;
        const bool bWork = w.work.wait_for(lock, kIdleExit,
                                           [&w] { return w.bStopping.load() || !w.queue.empty(); });
        --w.nIdle;
        // Tested before the queue is touched: the sweep empties it, so there may be no front to
        // take.
        if (w.bStopping.load()) break;
        if (!bWork) {
            --w.nThreads;
            return;
        }
        CJob job = std::move(w.queue.front());
        w.queue.pop_front();
        lock.unlock();
        std::string answer = RunJob(job);
        lock.lock();
        // The stop may have come while the lock was released for the search. Posting under the
        // lock keeps the sweep from starting between this test and the post.
        if (w.bStopping.load()) {
            w.abandoned.push_back(job.pSocket);
        } else {
            platform::CEventLoop::Instance().Post(
                [p = job.pSocket, c = job.pChannel, a = std::move(answer)]() mutable {
                    Deliver(p, c, std::move(a));
                });
        }
        // Lowered only after the socket is handed on, so when the sweep sees zero the abandoned
        // list is complete.
        --w.nRunning;
        w.idle.notify_all();
    }
    --w.nThreads;
}

// False when the pool can take no more.
bool Queue(CJob job) {
    ArmExitSweep();
    CWorkers& w = Workers();
    std::lock_guard<std::mutex> lock(w.lock);
    if (w.queue.size() >= kSearchMaxWaiting) return false;
    if (w.nIdle == 0 && w.nThreads < kSearchThreads) {
        try {
            std::thread(WorkerLoop).detach();
            ++w.nThreads;
        } catch (const std::system_error&) {
            // With another worker alive the job can wait for it; with none, nothing would run it.
            if (w.nThreads == 0) return false;
        }
    }
    // Taken after the last refusal, so a false return leaves no reference to drop, and under the
    // lock, before a worker can take the job.
    job.pSocket->AddRef();
    ++w.nRunning;
    w.queue.push_back(std::move(job));
    w.work.notify_one();
    return true;
}

}  // namespace

void OnSearchRequest(CChatSocket& s) {
    if (Busy().count(&s)) {
        s.SendBlock(Refusal("busy"));
        return;
    }
    CChannel& channel = *s.Channel();
    CJob job{&s, &channel, g_chatLogDir.Get(), channel.Name(), channel.LogPath(), false, "", 0,
             0,  {}};
    const std::string& day = s.GetValue("DAY");
    if (!day.empty()) {
        // file|pos|date, as a result gave them.
        const size_t a = day.find('|'), b = a == std::string::npos ? a : day.find('|', a + 1);
        // Also catches a missing first bar, since b is then npos too.
        if (b == std::string::npos) {
            s.SendBlock(Refusal("day"));
            return;
        }
        job.bDay = true;
        job.strDayFile = day.substr(0, a);
        job.nDayPos = static_cast<off_t>(strtoll(day.c_str() + a + 1, nullptr, 10));
        job.nDayDate = ParseDate(day.substr(b + 1));
    } else {
        job.request.words = SplitWords(s.GetValue("WORDS"));
        if (job.request.words.empty() || job.request.words.size() > kSearchMaxWords) {
            s.SendBlock(Refusal("words"));
            return;
        }
        job.request.nLimit = kSearchMaxHits;
        const long limit = atol(s.GetValue("LIMIT").c_str());
        // LIMIT can only lower the bound: 20 gives 20, while 0, a negative, text or 50 and above
        // leave 50.
        if (limit > 0 && static_cast<size_t>(limit) < kSearchMaxHits)
            job.request.nLimit = static_cast<size_t>(limit);
        job.request.nMaxBytes = kSearchMaxBytes;
        // A missing or malformed SINCE gives 0, which searches all days.
        job.request.nSince = ParseDate(s.GetValue("SINCE"));
        job.request.strCursor = s.GetValue("MORE");
    }
    // The lines of this pass are in the file before the search reads it.
    CChannel::FlushLogs();
    if (!Queue(std::move(job))) {
        s.SendBlock(Refusal("busy"));
        return;
    }
    // Marked only once queued, so a refused search doesn't block the next. Deliver erases the mark
    // on this same thread, so it can't run before this insert.
    Busy().insert(&s);
}

}  // namespace chat

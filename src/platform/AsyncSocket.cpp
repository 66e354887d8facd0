#include "platform/AsyncSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>

#include "platform/Counters.h"
#include "platform/TcpEnd.h"

namespace platform {

namespace {

int g_spareFd = -1;
std::function<int()> g_reclaim;
uint64_t g_nInputReads = 0;

void OpenSpare() {
    if (g_spareFd < 0) g_spareFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
}

// Each lingering descriptor is watched by one of these until it ends. It
// takes over the socket's own registration, so lingering costs no epoll_ctl
// unless the interest differs.
class CLinger : public IEventHandler {
public:
    explicit CLinger(int fd) : m_fd(fd) {}
    void Start(bool bWatched);
    void OnEvents(uint32_t events) override;
    void Finish();
    // Discards waiting input; true at end of stream or on an error.
    bool Drain(uint32_t events);

    std::chrono::steady_clock::time_point m_due;
    CLinger* m_pPrev = nullptr;
    CLinger* m_pNext = nullptr;

private:
    int m_fd;
    bool m_bDone = false;
};

// The lingering closes, oldest first. All wait the same time, so the list is
// in deadline order and one timer serves them all: memory and timers follow
// the closes still waiting, not the closes started in the last two seconds.
CLinger* g_pOldest = nullptr;
CLinger* g_pNewest = nullptr;
size_t g_nLingering = 0;
bool g_bLingerTimer = false;

void ArmLingerTimer();

void ExpireLingering() {
    g_bLingerTimer = false;
    auto now = std::chrono::steady_clock::now();
    while (g_pOldest && g_pOldest->m_due <= now) g_pOldest->Finish();
    ArmLingerTimer();
}

void ArmLingerTimer() {
    if (g_bLingerTimer || !g_pOldest) return;
    g_bLingerTimer = true;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(g_pOldest->m_due -
                                                             std::chrono::steady_clock::now());
    CEventLoop::Instance().RunAfter(std::max(wait, std::chrono::milliseconds(0)), ExpireLingering);
}

void LinkLingering(CLinger* p) {
    p->m_due = std::chrono::steady_clock::now() + kLingerTime;
    p->m_pPrev = g_pNewest;
    p->m_pNext = nullptr;
    (g_pNewest ? g_pNewest->m_pNext : g_pOldest) = p;
    g_pNewest = p;
    ++g_nLingering;
    ArmLingerTimer();
}

void UnlinkLingering(CLinger* p) {
    (p->m_pPrev ? p->m_pPrev->m_pNext : g_pOldest) = p->m_pNext;
    (p->m_pNext ? p->m_pNext->m_pPrev : g_pNewest) = p->m_pPrev;
    p->m_pPrev = p->m_pNext = nullptr;
    --g_nLingering;
}

void CLinger::Start(bool bWatched) {
    shutdown(m_fd, SHUT_WR);
    CEventLoop& loop = CEventLoop::Instance();
    // No read right away: the client has yet to see the end of the answer,
    // so the socket is all but always empty; readiness says when to look.
    bool ok = bWatched ? loop.Rebind(m_fd, EV_READ | EV_RDHUP, this)
                       : loop.Watch(m_fd, EV_READ | EV_RDHUP, this);
    if (!ok) {
        if (bWatched) loop.Forget(m_fd);
        close(m_fd);
        delete this;
        return;
    }
    LinkLingering(this);
}

bool CLinger::Drain(uint32_t events) {
    char buf[4096];
    for (;;) {
        ssize_t n = recv(m_fd, buf, sizeof buf, 0);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && !(events & EV_ERROR))
            return false;
        return true;  // end of stream or error
    }
}

void CLinger::OnEvents(uint32_t events) {
    if (Drain(events)) Finish();
}

void CLinger::Finish() {
    if (m_bDone) return;
    m_bDone = true;
    UnlinkLingering(this);
    CEventLoop::Instance().Forget(m_fd);
    close(m_fd);
    // A batch being dispatched may still name us: freed when the pass ends.
    CEventLoop::Instance().DeferInLoop([this] { delete this; });
}

}  // namespace

void PrepareProcessForSockets() {
    rlimit rl{};
    if (getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
        rl.rlim_cur = rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
    }
    signal(SIGPIPE, SIG_IGN);
    // A file grown past the file-size limit must fail its write, not end
    // the server (a shared file meets the limit as it meets a full disk).
    signal(SIGXFSZ, SIG_IGN);
    OpenSpare();
}

void SetDescriptorReclaimer(std::function<int()> reclaim) { g_reclaim = std::move(reclaim); }

int ReclaimDescriptors() { return g_reclaim ? g_reclaim() : 0; }

void LingeringClose(int fd) { (new CLinger(fd))->Start(false); }

size_t LingeringCount() { return g_nLingering; }

uint64_t InputReadCount() { return g_nInputReads; }

void FinishLingeringCloses(CEventLoop& loop) {
    auto deadline = std::chrono::steady_clock::now() + kLingerExitWait;
    while (g_nLingering > 0 && std::chrono::steady_clock::now() < deadline) loop.RunOnce(50);
}

CAsyncSocket::~CAsyncSocket() { Close(); }

bool CAsyncSocket::Attach(int fd) {
    if (m_fd >= 0 || fd < 0) return false;
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return false;
    m_fd = fd;
    return true;
}

bool ParseListenAddress(const std::string& text, in_addr& addr) {
    if (text.empty()) {
        addr.s_addr = htonl(INADDR_ANY);
        return true;
    }
    if (text == "localhost") {
        addr.s_addr = htonl(INADDR_LOOPBACK);
        return true;
    }
    // inet_pton takes only the full dotted quad (no "1.2.3", no blanks).
    return inet_pton(AF_INET, text.c_str(), &addr) == 1;
}

namespace {
// A bound listening-side socket, or -1 with errno set.
int BindListener(int port, const std::string& address) {
    in_addr host{};
    if (port < 0 || port > 65535 || !ParseListenAddress(address, host)) {
        errno = EINVAL;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted sockets inherit it: every block and answer piece leaves whole.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr = host;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}
}  // namespace

int ProbeListen(int port, const std::string& address) {
    int fd = BindListener(port, address);
    if (fd < 0) return errno;
    int err = listen(fd, 1) == 0 ? 0 : errno;
    close(fd);
    return err;
}

bool CAsyncSocket::Create(int port, const std::string& address) {
    if (m_fd >= 0) return false;
    int fd = BindListener(port, address);
    if (fd < 0) {
        m_nLastError = errno;
        return false;
    }
    m_fd = fd;
    return true;
}

bool CAsyncSocket::Listen(int backlog) {
    if (m_fd < 0 || listen(m_fd, backlog) != 0) {
        m_nLastError = m_fd < 0 ? EBADF : errno;
        return false;
    }
    return true;
}

void CAsyncSocket::AttachAccepted(int fd, const sockaddr_in& peer) {
    m_fd = fd;
    m_peerAddr = peer;
    m_bPeerKnown = peer.sin_family == AF_INET;
}

int CAsyncSocket::AcceptDescriptor(sockaddr_in& peer) {
    if (m_fd < 0) return -1;
    bool bReclaimed = false;
    for (;;) {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        int fd =
            accept4(m_fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            peer = addr;
            return fd;
        }
        const int err = errno;
        m_nLastError = err;
        if (err == EINTR) continue;
        const bool bNoDescriptor = err == EMFILE || err == ENFILE;
        if (bNoDescriptor && !bReclaimed && g_reclaim) {
            // Room made by closing the oldest idle connections goes to the
            // newcomer; members and answers under way are left alone.
            bReclaimed = true;
            if (g_reclaim() > 0) continue;
        }
        if (bNoDescriptor && g_spareFd >= 0) {
            // Out of descriptors: a level-triggered listener would spin, so
            // take the waiting connection with the spare slot and drop it.
            close(g_spareFd);
            g_spareFd = -1;
            int victim = accept(m_fd, nullptr, nullptr);
            if (victim >= 0) close(victim);
            OpenSpare();
        }
        return -1;
    }
}

int CAsyncSocket::Receive(void* buf, int len) {
    if (m_fd < 0) {
        m_nLastError = EBADF;
        return SOCKET_ERROR;
    }
    for (;;) {
        ssize_t n = recv(m_fd, buf, static_cast<size_t>(len), 0);
        if (n > 0) {
            ++g_nInputReads;
            m_nBytesRead += static_cast<uint32_t>(n);
            return static_cast<int>(n);
        }
        if (n == 0) {
            // End of stream is a close, delivered after this notification.
            m_bEof = true;
            m_nLastError = EWOULDBLOCK;
            return SOCKET_ERROR;
        }
        if (errno == EINTR) continue;
        m_nLastError = errno == EAGAIN ? EWOULDBLOCK : errno;
        return SOCKET_ERROR;
    }
}

int CAsyncSocket::Send(const void* buf, int len, bool bEndFollows) {
    if (m_fd < 0) {
        m_nLastError = EBADF;
        return SOCKET_ERROR;
    }
    if (len == 0) return 0;
    for (;;) {
        ssize_t n =
            send(m_fd, buf, static_cast<size_t>(len), MSG_NOSIGNAL | (bEndFollows ? MSG_MORE : 0));
        if (n >= 0) {
            CountUpOnLoop(Counters().nBytesSent, static_cast<uint64_t>(n));
            if (n < len) m_bWriteArmed = true;  // the kernel buffer is full
            return static_cast<int>(n);
        }
        if (errno == EINTR) continue;
        m_nLastError = errno == EAGAIN ? EWOULDBLOCK : errno;
        if (m_nLastError == EWOULDBLOCK) m_bWriteArmed = true;
        return SOCKET_ERROR;
    }
}

void CAsyncSocket::Close() {
    if (m_fd < 0) return;
    CEventLoop& loop = CEventLoop::Instance();
    if (m_bFlushQueued) loop.CancelWrite(this);
    int fd = m_fd;
    bool bWatched = m_bWatched;
    m_bWatched = m_bFlushQueued = false;
    m_fd = -1;
    m_nSet = 0;
    if (m_bLinger && loop.IsLoopThread() &&
        !(m_bLingerAtRiskOnly && CloseLosesNothing(fd, m_nBytesRead))) {
        (new CLinger(fd))->Start(bWatched);
        return;
    }
    if (bWatched) loop.Forget(fd);
    close(fd);
}

void CAsyncSocket::ShutDownReceive() {
    m_bRecvShut = true;
    UpdateRegistration();
}

void CAsyncSocket::HoldInput(bool on) {
    if (m_bInputHeld == on) return;
    m_bInputHeld = on;
    UpdateRegistration();
}

bool CAsyncSocket::AsyncSelect(uint32_t set) {
    if (m_fd < 0) return false;
    m_nSet = set;
    if (!(set & FD_WRITE)) m_bWriteArmed = false;
    UpdateRegistration();
    return true;
}

void CAsyncSocket::UpdateRegistration() {
    if (m_fd < 0) return;
    uint32_t ev = 0;
    if (m_nSet & FD_ACCEPT) ev |= EV_READ;
    if (!m_bRecvShut && !m_bInputHeld) {
        if (m_nSet & FD_READ) ev |= EV_READ;
        if (m_nSet & FD_CLOSE) ev |= EV_RDHUP;
    }
    if ((m_nSet & FD_WRITE) && m_bWriteArmed) ev |= EV_WRITE;
    // Write interest stays with the kernel until a readiness finds nothing
    // waiting for it: a queue that fills and drains every pass (a fan-out
    // member) costs no epoll_ctl per pass.
    if (m_bWatched && (m_nWatchedEvents & EV_WRITE) && !m_bDropWrite) ev |= EV_WRITE;
    bool bWantFlush = (m_nSet & FD_WRITE) && !m_bWriteArmed && !m_bFlushQueued;
    // A broadcast asks again for what is already set: nothing to tell the loop.
    if (m_bWatched && ev == m_nWatchedEvents && !bWantFlush) return;
    CEventLoop& loop = CEventLoop::Instance();
    if (!m_bWatched) {
        m_bWatched = loop.Watch(m_fd, ev, this);
    } else if (ev != m_nWatchedEvents) {
        // Only a flush to queue: the loop's entry (a cache miss per member
        // and message) is left alone.
        loop.Modify(m_fd, ev);
    }
    m_nWatchedEvents = ev;
    if (bWantFlush) {
        m_bFlushQueued = true;
        loop.WantWrite(this);
    }
}

long CAsyncSocket::KernelUnsent() const {
    int n = 0;
    if (m_fd < 0 || ioctl(m_fd, SIOCOUTQ, &n) != 0) return -1;
    return n;
}

bool CAsyncSocket::GetPeerAddress(sockaddr_in& addr) const {
    if (m_bPeerKnown) {
        addr = m_peerAddr;
        return true;
    }
    socklen_t len = sizeof addr;
    return m_fd >= 0 && getpeername(m_fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0 &&
           addr.sin_family == AF_INET;
}

void CAsyncSocket::DeliverClose(int err) {
    if (m_bCloseDelivered) return;
    m_bCloseDelivered = true;
    if (m_fd >= 0 && m_bWatched) {
        CEventLoop::Instance().Unwatch(m_fd);
        m_bWatched = false;
    }
    if (m_bFlushQueued) {
        CEventLoop::Instance().CancelWrite(this);
        m_bFlushQueued = false;
    }
    m_nSet = 0;
    OnClose(err);
}

void CAsyncSocket::OnEvents(uint32_t events) {
    if (m_fd < 0) return;
    if (events & EV_FAILED) {
        // Never watched by the kernel: no notification would ever come.
        DeliverClose(EIO);
        return;
    }
    if (m_nSet & FD_ACCEPT) {
        if (events & (EV_READ | EV_ERROR)) OnAccept(0);
        return;
    }
    if (events & EV_ERROR) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &err, &len);
        // Input that arrived before a plain hang-up is still read first.
        if (!err && (m_nSet & FD_READ) && !m_bRecvShut && !m_bInputHeld && !m_bEof) {
            OnReceive(0);
            if (m_fd < 0 || m_bCloseDelivered) return;
            if (!m_bEof) return;  // more input waits: the next pass reads it
        }
        DeliverClose(err ? err : ECONNRESET);
        return;
    }
    if ((events & EV_WRITE) && (m_nSet & FD_WRITE) && m_bWriteArmed) {
        m_bWriteArmed = false;  // the kernel takes data again
        OnSend(0);
        if (m_fd < 0 || m_bCloseDelivered) return;
        // Keep EPOLLOUT while more is wanted: the next readiness continues.
        if ((m_nSet & FD_WRITE) && !m_bWriteArmed) {
            m_bWriteArmed = true;
        }
        UpdateRegistration();
    } else if ((events & EV_WRITE) && !(m_nSet & FD_WRITE)) {
        // Kept from the last time the buffer filled, and nothing waits now.
        m_bDropWrite = true;
        UpdateRegistration();
        m_bDropWrite = false;
    }
    // (Writable with FD_WRITE but not armed: the end of the pass sends.)
    const bool bInputOpen = !m_bRecvShut && !m_bInputHeld;
    if ((events & EV_READ) && (m_nSet & FD_READ) && bInputOpen) {
        OnReceive(0);
        if (m_fd < 0 || m_bCloseDelivered) return;
        if (m_bEof) {
            DeliverClose(0);
            return;
        }
    } else if ((events & EV_RDHUP) && (m_nSet & FD_CLOSE) && !(m_nSet & FD_READ) && bInputOpen) {
        DeliverClose(0);
    }
}

void CAsyncSocket::ProbeReceive() {
    if (m_fd >= 0 && (m_nSet & FD_READ) && !m_bInputHeld && !m_bCloseDelivered) OnEvents(EV_READ);
}

void CAsyncSocket::FlushNow() {
    if (!m_bFlushQueued) return;  // nothing queued, or waiting for room
    CEventLoop::Instance().CancelWrite(this);
    OnFlush();
}

void CAsyncSocket::OnFlush() {
    m_bFlushQueued = false;
    if (m_fd < 0 || m_bCloseDelivered || !(m_nSet & FD_WRITE) || m_bWriteArmed) return;
    OnSend(0);
    if (m_fd < 0 || m_bCloseDelivered) return;
    UpdateRegistration();
}

}  // namespace platform

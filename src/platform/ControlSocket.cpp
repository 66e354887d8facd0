/*
 * Answers requests on a Unix stream socket, one request and one reply to a connection, all driven
 * by the event loop. A client sends its bytes and half-closes; the end of input hands them to the
 * handler together with the peer's uid, and the reply goes out before the connection is dropped.
 * The list of clients owns the connections in order of arrival, and Drop is the way out of it for
 * timeouts, errors, finished replies and Close alike. Timers refer to a client by number and not
 * by pointer, since it may be gone when they fire.
 */
#include "platform/ControlSocket.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// How long the listener rests when accept fails for want of descriptors.
constexpr std::chrono::milliseconds kRestAfterFailure{100};

// The address of path; a path too long for sun_path goes through
// /proc/self/fd/N of its folder, opened into dirFd (closed by the caller).
bool MakeAddress(const std::string& path, sockaddr_un& addr, int& dirFd) {
    addr = {};
    addr.sun_family = AF_UNIX;
    dirFd = -1;
    std::string target = path;
    // The terminating zero must fit too, so a path exactly as long as sun_path already takes the
    // detour.
    if (target.size() >= sizeof addr.sun_path) {
        size_t slash = path.rfind('/');
        // "/a" gives the folder "/", and "a" gives ".". In the latter case slash + 1 wraps round
        // to 0 below, so the whole path is taken as the last part.
        std::string folder = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
        dirFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) return false;
        target = "/proc/self/fd/" + std::to_string(dirFd) + "/" + path.substr(slash + 1);
        if (target.size() >= sizeof addr.sun_path) {
            // dirFd is still open on this return; the caller closes it on failure as well.
            errno = ENAMETOOLONG;
            return false;
        }
    }
    memcpy(addr.sun_path, target.c_str(), target.size() + 1);
    return true;
}

// Binds or connects fd to path, with the result and errno of that call. The folder's descriptor
// has to stay open until the call is over, because the /proc path leads through it; errno is saved
// across the close.
int WithAddress(const std::string& path, int fd, bool bBind) {
    sockaddr_un addr;
    int dirFd;
    if (!MakeAddress(path, addr, dirFd)) {
        int err = errno;
        if (dirFd >= 0) close(dirFd);
        errno = err;
        return -1;
    }
    int rc;
    do {
        rc = bBind ? bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                   : connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR && bBind);
    int err = errno;
    if (dirFd >= 0) close(dirFd);
    errno = err;
    return rc;
}

}  // namespace

// Gives a blocking, connected descriptor that the caller must close, or -1 with errno from the
// step that failed.
int ConnectUnix(const std::string& path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (WithAddress(path, fd, false) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// A lookup that fails, finds nobody or finds an empty name gives a text such as "uid 1000", so the
// result is never empty.
std::string UserName(uid_t uid) {
    passwd entry{}, *pFound = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(uid, &entry, buf.data(), buf.size(), &pFound) == 0 && pFound &&
        pFound->pw_name && *pFound->pw_name)
        return pFound->pw_name;
    return "uid " + std::to_string(uid);
}

// The kernel supplies the uid, not the peer's own bytes. On failure uid is left as it was.
bool PeerUid(int fd, uid_t& uid) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    uid = cred.uid;
    return true;
}

// Each field is written as length, colon, bytes, comma: "ab" and an empty field give "2:ab,0:,".
// The length alone marks the end, so a field may itself hold colons, commas or zero bytes.
std::string EncodeFields(const std::vector<std::string>& fields) {
    std::string out;
    for (const std::string& f : fields) {
        out += std::to_string(f.size());
        out += ':';
        out += f;
        out += ',';
    }
    return out;
}

// Reads what EncodeFields writes. Empty input is a valid list of no fields; on false, fields may
// still hold those read before the error.
bool DecodeFields(std::string_view bytes, std::vector<std::string>& fields) {
    fields.clear();
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t len = 0, digits = 0;
        for (; pos < bytes.size() && bytes[pos] >= '0' && bytes[pos] <= '9'; ++pos, ++digits) {
            // No leading zero and no length beyond what a request may hold.
            if ((digits == 1 && len == 0) || digits >= 8) return false;
            // Eight digits at most keep len at or below 99999999, so neither this nor len + 1
            // below can overflow.
            len = len * 10 + static_cast<size_t>(bytes[pos] - '0');
        }
        if (digits == 0 || pos >= bytes.size() || bytes[pos] != ':') return false;
        ++pos;
        // pos is at most the size here, so the subtraction cannot wrap. The extra one is the
        // comma, and the length test must come first to keep the index in range.
        if (bytes.size() - pos < len + 1 || bytes[pos + len] != ',') return false;
        fields.emplace_back(bytes.substr(pos, len));
        pos += len + 1;
    }
    return true;
}

// One connection, which first gathers its request and then, once bReplying is set, only sends. It
// has no destructor to close fd; Drop does that.
struct CControlSocket::CClient : IEventHandler {
    CControlSocket* pOwner = nullptr;
    uint64_t nId = 0;
    int fd = -1;
    CPeer peer;
    bool bReplying = false;
    std::string strIn;
    std::string strOut;
    size_t nSent = 0;

    void OnEvents(uint32_t events) override {
        if (bReplying) return Send();
        char buf[8192];
        for (;;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n > 0) {
                strIn.append(buf, static_cast<size_t>(n));
                // Tested after the append, so strIn can pass the limit by at most one buffer
                // before the connection goes.
                if (strIn.size() > kMaxRequest) return pOwner->Drop(this);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // Bytes that had arrived are read before an error ends the connection.
                if (events & EV_ERROR) return pOwner->Drop(this);
                return;
            }
            if (n < 0) return pOwner->Drop(this);
            break;  // the request is complete at the half-close
        }
        std::string request = std::move(strIn);
        strIn.clear();
        pOwner->Answer(this, request);
    }

    // What the socket takes now; the rest when it is writable again.
    void Send() {
        while (nSent < strOut.size()) {
            // MSG_NOSIGNAL turns a vanished peer into an error return; SIGPIPE could end the whole
            // server.
            ssize_t n = send(fd, strOut.data() + nSent, strOut.size() - nSent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // From here on OnEvents comes back to Send, which goes on at nSent.
                CEventLoop::Instance().Modify(fd, EV_WRITE);
                return;
            }
            if (n < 0) break;
            nSent += static_cast<size_t>(n);
        }
        // Reached when all is sent, when sending failed, and at once for an empty reply.
        pOwner->Drop(this);
    }
};

CControlSocket::CControlSocket() = default;
CControlSocket::~CControlSocket() { Close(); }

bool CControlSocket::Open(const std::string& path, Handler handler) {
    Close();
    struct stat st;
    // lstat looks at the path itself, so a symbolic link counts as something other than a socket
    // and is refused.
    if (lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            errno = EEXIST;
            return false;
        }
        int probe = ConnectUnix(path);
        if (probe >= 0) {
            close(probe);
            errno = EADDRINUSE;
            return false;
        }
        unlink(path.c_str());  // nobody answers there: left by a server that died
    }
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // Made 0600 from the start: no moment in which others may connect.
    mode_t old = umask(0177);
    int rc = WithAddress(path, fd, true);
    int err = errno;
    umask(old);
    if (rc != 0 || listen(fd, 16) != 0) {
        // bind succeeded, so listen set errno and the socket file is ours to remove. After a
        // failed bind the path may belong to someone else and stays.
        if (rc == 0) {
            err = errno;
            unlink(path.c_str());
        }
        close(fd);
        errno = err;
        return false;
    }
    if (!CEventLoop::Instance().Watch(fd, EV_READ, this)) {
        err = errno;
        close(fd);
        unlink(path.c_str());
        errno = err;
        return false;
    }
    m_fd = fd;
    m_strPath = path;
    m_handler = std::move(handler);
    return true;
}

void CControlSocket::Close() {
    while (!m_clients.empty()) Drop(m_clients.back().get());
    if (m_fd < 0) return;
    CEventLoop::Instance().Forget(m_fd);
    close(m_fd);
    m_fd = -1;
    m_bPaused = false;
    // Only our own socket: another server may have taken the path meanwhile.
    struct stat st;
    if (lstat(m_strPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(m_strPath.c_str());
}

void CControlSocket::OnEvents(uint32_t) { Accept(); }

void CControlSocket::Accept() {
    CEventLoop& loop = CEventLoop::Instance();
    // Tested anew on each turn, because answering a refused peer runs the handler, which may close
    // this socket.
    while (m_fd >= 0) {
        if (m_clients.size() >= kMaxClients) {
            // Level-triggered: a listener left armed would wake every pass.
            m_bPaused = true;
            loop.Modify(m_fd, 0);
            return;
        }
        int fd = accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;
            // Out of descriptors or memory: rest a moment instead of spinning.
            loop.Modify(m_fd, 0);
            // The timer may fire after this object is gone, so it must look at alive before it
            // touches a member.
            std::weak_ptr<bool> alive = m_pAlive;
            loop.RunAfter(kRestAfterFailure, [this, alive] {
                if (!alive.expired() && m_fd >= 0 && !m_bPaused)
                    CEventLoop::Instance().Modify(m_fd, EV_READ);
            });
            return;
        }
        CPeer peer;
        if (PeerUid(fd, peer.uid)) peer.bAllowed = peer.uid == 0 || peer.uid == geteuid();
        if (peer.bAllowed && !MakeRoom(peer.uid)) {
            close(fd);
            continue;
        }
        auto pClient = std::make_unique<CClient>();
        pClient->pOwner = this;
        pClient->nId = ++m_nNextId;
        pClient->fd = fd;
        pClient->peer = peer;
        // A refused peer is watched for no events, yet it must be known to the loop in case Send
        // has to wait for EV_WRITE.
        if (!loop.Watch(fd, peer.bAllowed ? uint32_t{EV_READ} : uint32_t{0}, pClient.get())) {
            close(fd);
            continue;
        }
        CClient* pNew = pClient.get();
        const uint64_t nId = pNew->nId;
        m_clients.push_back(std::move(pClient));
        std::weak_ptr<bool> alive = m_pAlive;
        loop.RunAfter(kRequestTimeout, [this, alive, nId] {
            if (alive.expired()) return;
            if (CClient* p = Find(nId); p && !p->bReplying) Drop(p);
        });
        // Counted from the accept, not from the start of the reply, and it applies in either
        // state.
        loop.RunAfter(kReplyTimeout, [this, alive, nId] {
            if (alive.expired()) return;
            if (CClient* p = Find(nId)) Drop(p);
        });
        // Refused at once: nothing of such a peer is read or kept waiting.
        if (!peer.bAllowed) Answer(pNew, std::string());
    }
}

// Clients are appended on arrival and erased in place, so the first match in the list is the
// user's oldest.
bool CControlSocket::MakeRoom(uid_t uid) {
    size_t nMine = 0;
    CClient* pOldest = nullptr;
    CClient* pOldestReading = nullptr;
    for (const auto& p : m_clients) {
        if (p->peer.uid != uid) continue;
        ++nMine;
        if (!pOldest) pOldest = p.get();
        if (!pOldestReading && !p->bReplying) pOldestReading = p.get();
    }
    if (nMine < kMaxClientsPerUser) return true;
    // A working client sends its request at once: the oldest still
    // reading is the one most likely stalled.
    CClient* pGone = pOldestReading ? pOldestReading : pOldest;
    // Null only when the user has no connection at all, which gets here only with a limit of zero.
    if (!pGone) return false;
    Drop(pGone);
    return true;
}

// The handler runs for refused peers too, with an empty request, and can tell them by the peer it
// is given.
void CControlSocket::Answer(CClient* pClient, const std::string& request) {
    const uint64_t nMe = pClient->nId;
    std::string reply = m_handler(request, pClient->peer);
    // The handler may have closed the control socket (a shutdown).
    if (Find(nMe) != pClient) return;
    pClient->strOut = std::move(reply);
    pClient->bReplying = true;
    pClient->Send();
}

CControlSocket::CClient* CControlSocket::Find(uint64_t nId) const {
    for (const auto& p : m_clients)
        if (p->nId == nId) return p.get();
    return nullptr;
}

// A client no longer in the list is ignored, so a second call does no harm.
void CControlSocket::Drop(CClient* pClient) {
    auto it = std::find_if(m_clients.begin(), m_clients.end(),
                           [pClient](const auto& p) { return p.get() == pClient; });
    if (it == m_clients.end()) return;
    // Before the close, as the number may be given to a new descriptor straight after it.
    CEventLoop::Instance().Forget(pClient->fd);
    close(pClient->fd);
    // Freed when the pass ends: its handler may be the one running now.
    std::shared_ptr<CClient> pGone(std::move(*it));
    m_clients.erase(it);
    CEventLoop::Instance().DeferInLoop([pGone] {});
    // A place is free again, so a listener that Accept had paused for being full is armed once
    // more.
    if (m_bPaused && m_fd >= 0 && m_clients.size() < kMaxClients) {
        m_bPaused = false;
        CEventLoop::Instance().Modify(m_fd, EV_READ);
    }
}

}  // namespace platform

/*
 * Serves one-shot requests on a Unix domain socket from the event loop, and gives clients the
 * matching connect call. Open binds and listens, Accept turns waiting connections into CClient
 * objects, and each of these collects NUL-terminated arguments until the peer half-closes, runs
 * the handler once, sends the reply and is dropped. Drop is the single way out for a client,
 * whether it finished, failed or ran out of time. Timers and the code after the handler look
 * clients up by id, because the object may have left the list by then.
 */
#include "platform/ControlSocket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// The address of path; a path too long for sun_path goes through
// /proc/self/fd/N of its folder, opened into dirFd (closed by the caller).
bool MakeAddress(const std::string& path, sockaddr_un& addr, int& dirFd) {
    addr = {};
    addr.sun_family = AF_UNIX;
    dirFd = -1;
    std::string target = path;
    // A path exactly as long as sun_path also takes the detour, since the terminating NUL needs a
    // byte.
    if (target.size() >= sizeof addr.sun_path) {
        size_t slash = path.rfind('/');
        // "/ctl" gives folder "/", and "ctl" gives ".". In the second case slash is npos, so slash
        // + 1 below wraps to 0 and the whole path becomes the file name.
        std::string folder = slash == std::string::npos ? "." : path.substr(0, slash ? slash : 1);
        dirFd = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (dirFd < 0) return false;
        target = "/proc/self/fd/" + std::to_string(dirFd) + "/" + path.substr(slash + 1);
        if (target.size() >= sizeof addr.sun_path) {
            errno = ENAMETOOLONG;
            return false;
        }
    }
    memcpy(addr.sun_path, target.c_str(), target.size() + 1);
    return true;
}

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
    // dirFd has to stay open until bind or connect has resolved the /proc path. errno is saved
    // around close, which may overwrite it.
    if (dirFd >= 0) close(dirFd);
    errno = err;
    return rc;
}

}  // namespace

// Returns a blocking descriptor that the caller must close, or -1 with errno telling why.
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

// One connection in two phases: bReplying false while the request is read, true while the reply is
// sent. It has no destructor that closes fd; Drop does that.
struct CControlSocket::CClient : IEventHandler {
    CControlSocket* pOwner;
    uint64_t nId;
    int fd;
    bool bAllowed;
    bool bReplying = false;
    std::string strIn;
    std::string strOut;
    size_t nSent = 0;

    void OnEvents(uint32_t events) override {
        if (!bReplying) {
            char buf[8192];
            for (;;) {
                ssize_t n = recv(fd, buf, sizeof buf, 0);
                if (n > 0) {
                    strIn.append(buf, static_cast<size_t>(n));
                    // Checked after each block, so strIn exceeds the limit by at most one buffer
                    // before the client is dropped without a reply.
                    if (strIn.size() > kMaxRequest) return pOwner->Drop(this);
                    continue;
                }
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    if (events & EV_ERROR) return pOwner->Drop(this);
                    return;
                }
                if (n < 0) return pOwner->Drop(this);
                break;  // the request is complete at the half-close
            }
            std::vector<std::string> args;
            size_t pos = 0;
            // Each argument ends at its NUL: "get\0name\0" gives two, while bytes after the last
            // NUL are ignored. Empty arguments are kept.
            for (size_t nul; (nul = strIn.find('\0', pos)) != std::string::npos; pos = nul + 1)
                args.push_back(strIn.substr(pos, nul - pos));
            strIn.clear();
            // Copied to locals because the handler may drop this client, after which the list must
            // be searched by id before members are used again.
            const uint64_t nMe = nId;
            CControlSocket* pServer = pOwner;
            std::string reply = pServer->m_handler(args, bAllowed);
            // The handler may have closed the control socket (a shutdown).
            if (!pServer->Find(nMe)) return;
            strOut = std::move(reply);
            bReplying = true;
            CEventLoop::Instance().Modify(fd, EV_WRITE);
        }
        // Sending starts at once, without waiting for write readiness. When the kernel buffer is
        // full, nSent keeps the position for the next event; an empty reply goes straight to Drop.
        while (nSent < strOut.size()) {
            ssize_t n = send(fd, strOut.data() + nSent, strOut.size() - nSent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
            if (n < 0) break;
            nSent += static_cast<size_t>(n);
        }
        pOwner->Drop(this);
    }
};

CControlSocket::CControlSocket() = default;
CControlSocket::~CControlSocket() { Close(); }

bool CControlSocket::Open(const std::string& path, Handler handler) {
    Close();
    struct stat st;
    // lstat does not follow a symbolic link, so a link at the path is refused with EEXIST like any
    // other non-socket.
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
    // The path is removed only when bind succeeded and listen failed; after a failed bind it is
    // not ours.
    if (rc != 0 || listen(fd, 16) != 0) {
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
    // Members are set last, so a failed Open leaves no half-open state behind.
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
    // Only our own socket: another server may have taken the path meanwhile.
    struct stat st;
    if (lstat(m_strPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(m_strPath.c_str());
}

void CControlSocket::OnEvents(uint32_t) { Accept(); }

void CControlSocket::Accept() {
    for (;;) {
        int fd = accept4(m_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR) continue;
            return;  // would block, or out of descriptors: the next pass retries
        }
        // Surplus connections are accepted and closed at once, so they don't stay in the queue and
        // wake the loop again.
        if (m_clients.size() >= kMaxClients) {
            close(fd);
            continue;
        }
        ucred cred{};
        socklen_t len = sizeof cred;
        // Root and the server's own user count as allowed. Others are still served; the handler
        // receives the flag and decides. A failed lookup counts as not allowed.
        bool bAllowed = getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                        (cred.uid == 0 || cred.uid == geteuid());
        auto pClient = std::make_unique<CClient>();
        pClient->pOwner = this;
        pClient->nId = ++m_nNextId;
        pClient->fd = fd;
        pClient->bAllowed = bAllowed;
        if (!CEventLoop::Instance().Watch(fd, EV_READ, pClient.get())) {
            close(fd);
            continue;
        }
        const uint64_t nId = pClient->nId;
        m_clients.push_back(std::move(pClient));
        std::weak_ptr<bool> alive = m_pAlive;
        // The time runs from accept and is not renewed, so it covers request and reply together.
        // The weak pointer guards against a destroyed server, the id against a client already
        // gone.
        CEventLoop::Instance().RunAfter(kTimeout, [this, alive, nId] {
            if (alive.expired()) return;
            if (CClient* p = Find(nId)) Drop(p);
        });
    }
}

CControlSocket::CClient* CControlSocket::Find(uint64_t nId) const {
    for (const auto& p : m_clients)
        if (p->nId == nId) return p.get();
    return nullptr;
}

void CControlSocket::Drop(CClient* pClient) {
    auto it = std::find_if(m_clients.begin(), m_clients.end(),
                           [pClient](const auto& p) { return p.get() == pClient; });
    if (it == m_clients.end()) return;
    // Forget comes before close, because the next accept may get the same descriptor number.
    CEventLoop::Instance().Forget(pClient->fd);
    close(pClient->fd);
    // Freed when the pass ends: its handler may be the one running now.
    std::shared_ptr<CClient> pGone(std::move(*it));
    m_clients.erase(it);
    // The function does nothing itself; its copy of pGone holds the last reference, so the client
    // is deleted when the loop discards it.
    CEventLoop::Instance().DeferInLoop([pGone] {});
}

}  // namespace platform

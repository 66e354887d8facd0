// The local control socket of the administration client (morvalenctl): a
// Unix stream socket that only root and the server's own user may use (the
// socket file is mode 0600, and each peer's credentials are checked). A
// client sends one request and half-closes; it gets one reply and the
// server closes. Requests and replies are sequences of fields framed by
// EncodeFields, so that no byte of a value can end a field or add one.
//
// Served on the loop like every socket: nothing blocks, a request is at most
// kMaxRequest bytes and must be complete within kRequestTimeout of the
// connect, a reply is taken within kReplyTimeout or the client is closed.
// One user holds at most kMaxClientsPerUser places: a further client of that
// user takes the place of its oldest one (a stalled client never keeps a
// working one out), and beyond kMaxClients in all new clients wait in the
// listen backlog. Loop thread only.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/EventLoop.h"

namespace platform {

// connect() or bind() to a Unix socket path of any length: one longer than
// sun_path is reached through its folder's descriptor. -1 (errno) on failure.
int ConnectUnix(const std::string& path);

// The user of the process at the other end of a connected Unix socket.
bool PeerUid(int fd, uid_t& uid);

// The login name of uid, or "uid N" when it has none.
std::string UserName(uid_t uid);

// Each field as its length in decimal, ':', its bytes, ',' (a netstring).
std::string EncodeFields(const std::vector<std::string>& fields);
// The inverse; false unless bytes are whole fields and nothing else.
bool DecodeFields(std::string_view bytes, std::vector<std::string>& fields);

class CControlSocket : public IEventHandler {
public:
    static constexpr size_t kMaxRequest = 64 * 1024;
    static constexpr size_t kMaxClients = 32;
    static constexpr size_t kMaxClientsPerUser = 8;
    static constexpr std::chrono::milliseconds kRequestTimeout{2000};
    static constexpr std::chrono::milliseconds kReplyTimeout{10000};

    struct CPeer {
        uid_t uid = static_cast<uid_t>(-1);
        // Root or this process's user.
        bool bAllowed = false;
    };
    // Returns the reply to request (the bytes the client sent before its
    // half-close). A peer that is not allowed is answered at once, with an
    // empty request: nothing it sends is read.
    using Handler = std::function<std::string(const std::string& request, const CPeer& peer)>;

    CControlSocket();
    ~CControlSocket() override;
    CControlSocket(const CControlSocket&) = delete;
    CControlSocket& operator=(const CControlSocket&) = delete;

    // Binds and listens at path; a stale socket there (nobody answers) is
    // replaced, anything else is left and fails (EADDRINUSE, EEXIST). False
    // with errno on failure.
    bool Open(const std::string& path, Handler handler);
    // Stops listening, closes every client, removes the socket file.
    void Close();
    const std::string& GetPath() const { return m_strPath; }

    void OnEvents(uint32_t events) override;

private:
    struct CClient;
    void Accept();
    // Makes room for one more client of uid; false when none can be made.
    bool MakeRoom(uid_t uid);
    void Answer(CClient* pClient, const std::string& request);
    void Drop(CClient* pClient);
    CClient* Find(uint64_t nId) const;

    int m_fd = -1;
    bool m_bPaused = false;  // full: the backlog holds the next clients
    std::string m_strPath;
    Handler m_handler;
    std::vector<std::unique_ptr<CClient>> m_clients;  // oldest first
    uint64_t m_nNextId = 0;
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
};

}  // namespace platform

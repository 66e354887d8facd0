// The local control socket of the administration client (morvalenctl): a
// Unix stream socket that only root and the server's own user may use (the
// socket file is mode 0600, and each peer's credentials are checked). A
// client sends one request, its arguments each ended by a NUL byte, and
// half-closes; it gets one reply and the server closes.
//
// Served on the loop like every socket: nothing blocks, a request is at most
// kMaxRequest bytes, at most kMaxClients are served at once, and a client
// that neither finishes its request nor takes its reply within kTimeout is
// closed. Loop thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/EventLoop.h"

namespace platform {

// connect() or bind() to a Unix socket path of any length: one longer than
// sun_path is reached through its folder's descriptor. -1 (errno) on failure.
int ConnectUnix(const std::string& path);

class CControlSocket : public IEventHandler {
public:
    static constexpr size_t kMaxRequest = 64 * 1024;
    static constexpr size_t kMaxClients = 8;
    static constexpr std::chrono::milliseconds kTimeout{10000};

    // args: the request's arguments; bAllowed false when the peer is neither
    // root nor this process's user. Returns the reply.
    using Handler = std::function<std::string(const std::vector<std::string>& args, bool bAllowed)>;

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
    void Drop(CClient* pClient);
    CClient* Find(uint64_t nId) const;

    int m_fd = -1;
    std::string m_strPath;
    Handler m_handler;
    std::vector<std::unique_ptr<CClient>> m_clients;
    uint64_t m_nNextId = 0;
    std::shared_ptr<bool> m_pAlive = std::make_shared<bool>(true);
};

}  // namespace platform

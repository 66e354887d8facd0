// Non-blocking IPv4 stream sockets driven by the event loop, in the
// notification style the connection classes are written against: an
// interest set replaced as a whole, and virtual OnReceive / OnSend / OnClose /
// OnAccept notifications, all on the loop thread.
//
// Rules the derived classes rely on:
//  - Level-triggered: while FD_WRITE is in the set, OnSend runs whenever the
//    socket can take data (served at the end of the loop pass while the
//    kernel keeps taking data, through EPOLLOUT only once it stopped).
//  - End of stream is never a read: Receive() reports would-block and
//    OnClose follows once OnReceive returns. EPOLLERR/EPOLLHUP always close;
//    without read interest the peer's shutdown (RDHUP) closes.
//  - OnClose runs at most once; after it and after Close() no notification
//    arrives.
//  - After ShutDownReceive() input is never read again and the peer's
//    shutdown is ignored; only errors end the socket.
//  - While input is held (HoldInput) it is not read and the peer's shutdown
//    is not looked at, whatever the interest set; errors still end the
//    socket. Input waiting when the hold ends is read by ProbeReceive.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/EventLoop.h"

namespace platform {

// A listening address of the settings: empty (every interface), "localhost"
// (the loopback address, without a resolver call that could block or depend
// on /etc/hosts) or an IPv4 address in dotted form. False for anything else.
bool ParseListenAddress(const std::string& text, in_addr& addr);
// What Create and Listen would meet now on port and address: 0 when they
// would succeed, else the errno. The probe socket is closed at once.
int ProbeListen(int port, const std::string& address);

class CAsyncSocket : public IEventHandler {
public:
    enum : uint32_t { FD_READ = 1, FD_WRITE = 2, FD_CLOSE = 4, FD_ACCEPT = 8 };
    static constexpr int SOCKET_ERROR = -1;

    CAsyncSocket() = default;
    ~CAsyncSocket() override;
    CAsyncSocket(const CAsyncSocket&) = delete;
    CAsyncSocket& operator=(const CAsyncSocket&) = delete;

    // Listening side: socket bound to address:port with SO_REUSEADDR; an
    // address that ParseListenAddress refuses fails with EINVAL.
    bool Create(int port, const std::string& address = {});
    bool Listen(int backlog = 5);
    // Accepts one waiting connection: its descriptor (non-blocking) and its
    // address in peer, or -1 when none could be taken (none waiting, or out
    // of descriptors after the reclaimer had its go).
    int AcceptDescriptor(sockaddr_in& peer);

    int Receive(void* buf, int len);
    // bEndFollows: the caller ends its output right after these bytes
    // (shutdown or close), so the kernel may hold a short tail back for the
    // end's segment: one packet less per short answer.
    int Send(const void* buf, int len, bool bEndFollows = false);
    void Close();
    bool AsyncSelect(uint32_t set);
    void ShutDownReceive();
    // Leaves input unread until the hold ends (a connection whose peer's
    // name is still being looked up), without changing the interest set.
    void HoldInput(bool on);
    bool IsInputHeld() const { return m_bInputHeld; }
    // The close after a finished answer drains the peer's input first.
    void SetLingerOnClose(bool on) { m_bLinger = on; }
    // With the above: the close lingers only when it could lose the answer
    // (see TcpEnd.h), for a peer that sends nothing after its request.
    void SetLingerOnlyAtRisk(bool on) { m_bLingerAtRiskOnly = on; }

    bool GetPeerAddress(sockaddr_in& addr) const;
    int GetLastError() const { return m_nLastError; }
    int Handle() const { return m_fd; }
    bool IsOpen() const { return m_fd >= 0; }
    bool IsReceiveShut() const { return m_bRecvShut; }
    // The kernel took less than offered (data sent without Send): wait for
    // write readiness before the next try.
    void NoteWriteBlocked() { m_bWriteArmed = true; }
    bool IsWriteBlocked() const { return m_bWriteArmed; }
    uint32_t InterestSet() const { return m_nSet; }
    // Bytes the kernel still holds for the peer (sent or not, unacknowledged);
    // -1 when unknown. A change shows the peer is reading.
    long KernelUnsent() const;

    virtual void OnReceive(int /*err*/) {}
    virtual void OnSend(int /*err*/) {}
    virtual void OnClose(int /*err*/) {}
    virtual void OnAccept(int /*err*/) {}

    // Reads as if read readiness had been reported: a freshly accepted
    // connection's request has usually arrived already.
    void ProbeReceive();
    // Sends what waits for the end of the pass now (the loop's writer list
    // forgets this socket).
    void FlushNow();
    // Accepted while connections came one at a time: nothing is gained by
    // holding its answer for the end of the pass, and the client waits.
    void SetAcceptedAlone(bool on) { m_bAcceptedAlone = on; }
    bool WasAcceptedAlone() const { return m_bAcceptedAlone; }

    // Takes over an already open descriptor (tests use socket pairs).
    bool Attach(int fd);
    // Takes over a descriptor AcceptDescriptor gave, with its peer's address.
    void AttachAccepted(int fd, const sockaddr_in& peer);

    void OnEvents(uint32_t events) override;
    void OnFlush() override;

private:
    void UpdateRegistration();
    void DeliverClose(int err);

    int m_fd = -1;
    uint32_t m_nSet = 0;
    uint32_t m_nWatchedEvents = 0;  // the interest last handed to the loop
    int m_nLastError = 0;
    // Bytes read so far, modulo 2^32 (only the unread difference matters,
    // and that is bounded by the receive buffer).
    uint32_t m_nBytesRead = 0;
    // One bit each: with the byte count, the socket stays the size it was
    // before the count came, so a member is no larger.
    bool m_bWatched : 1 = false;
    bool m_bWriteArmed : 1 = false;   // EPOLLOUT registered: the kernel buffer filled
    bool m_bFlushQueued : 1 = false;  // waiting in the loop's writer list
    bool m_bDropWrite : 1 = false;    // the kept EPOLLOUT goes (UpdateRegistration)
    bool m_bEof : 1 = false;
    bool m_bRecvShut : 1 = false;
    bool m_bInputHeld : 1 = false;
    bool m_bCloseDelivered : 1 = false;
    bool m_bLinger : 1 = false;
    bool m_bLingerAtRiskOnly : 1 = false;
    bool m_bPeerKnown : 1 = false;  // filled by AttachAccepted
    bool m_bAcceptedAlone : 1 = false;
    sockaddr_in m_peerAddr{};
};

// Out of descriptors, a listener asks this to close connections nobody
// would miss, and accepts again when it closed any (it returns how many).
// Without one, or when it closes none, the waiting connection is dropped.
void SetDescriptorReclaimer(std::function<int()> reclaim);

// Runs the reclaimer (loop thread only, and never while the caller itself
// could be one it closes); returns how many descriptors it freed.
int ReclaimDescriptors();

// Raises the soft descriptor limit to the hard one; ignores SIGPIPE.
void PrepareProcessForSockets();

// Successful reads of every socket so far (loop thread only): a change seen
// to none of them since a look at some state means no request was read since.
uint64_t InputReadCount();

// How long a lingering close waits for the peer's end of stream.
inline constexpr std::chrono::milliseconds kLingerTime{2000};
// How long process exit waits for the lingering closes still running: their
// own time and a margin for the passes that end them.
inline constexpr std::chrono::milliseconds kLingerExitWait =
    kLingerTime + std::chrono::milliseconds(500);

// Lingering close: shut down the sending side, discard input until end of
// stream or kLingerTime, then close. Takes ownership of fd.
void LingeringClose(int fd);
// Number of descriptors still lingering (tests, diagnostics).
size_t LingeringCount();
// At exit: runs the loop until every lingering close has ended (each ends
// within kLingerTime), at most kLingerExitWait.
void FinishLingeringCloses(CEventLoop& loop);

}  // namespace platform

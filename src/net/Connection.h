// One accepted connection: the transport (the descriptor and its readiness,
// reads into the connection's buffer), the unsent output with its bounds,
// the one close path with its causes, the peer's address and name, and the
// reference count. What the bytes mean is the protocol's (net/Protocol.h),
// which the connection holds and tells of input, of a drained queue and of
// its close; the protocol may change while the connection lives (the web
// request that becomes a door member).
//
// Lifetime: holders take references with AddRef and give them back with
// Release. The last Release never destroys inline: on the loop thread the
// destruction runs when the loop pass ends, from another thread it is posted
// to the loop. So a connection is never deleted inside its own handler.
//
// Bounds: a protocol may bound its unsent output (Queue().SetBound): a
// reader is judged by what it fails to take over time, not by what one pass
// queued for it, so it is closed only when its queue stays above the bound
// for the SlowReader time (net/NetSettings.h).
//
// Unfinished input (what the protocol holds of a line, a block or a frame)
// is counted in the memory it takes, not in the bytes that made it: a block
// of short keys costs many times its size. Past kMaxHeldInput the connection
// closes; all connections together are held to InputLimit
// (net/OutputBudget.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "net/ConnectionHost.h"
#include "net/IntrusiveList.h"
#include "net/OutputBudget.h"
#include "net/OutputBuffer.h"
#include "platform/AsyncSocket.h"
#include "platform/NameLookup.h"

namespace net {

class IProtocol;

// The connection's life. Every close, whatever its cause, goes through one
// path, once, on the loop thread: the descriptor closes (lingering when
// asked), the queue and the input accounts are freed, the protocol hears
// OnClosed and the document ConnectionClosed.
enum class EConnState : uint8_t {
    kReading,    // requests are read and answered
    kFinishing,  // the last bytes are queued: closes once they are out
    kClosing,    // dropped for a bound: closes when the loop pass ends
    kClosed,
};
enum class ECause : uint8_t {
    kDone,       // the answer or the goodbye is out
    kPeerGone,   // end of stream or hang-up
    kError,      // the socket failed, or never opened
    kBound,      // a line, a block or held input or output too large
    kTimeout,    // a deadline passed
    kRefused,    // the peer asked for what is not served it
    kReclaimed,  // its descriptor was needed
    kShutdown,   // the service stops
    kReleased,   // nobody holds it any more: nobody is told
};

// What the protocol tells the sender once the queue is empty. Any other
// value leaves the interest set as it is.
enum SendEmptyResult : int {
    SEND_IDLE = 0,      // nothing more: wait for input
    SEND_MORE = 1,      // more queued or to come: stay armed for writing
    SEND_FINISHED = 2,  // the answer is complete: close
};

}  // namespace net

class CConnection final : private platform::CAsyncSocket {
    // First, so that it fills the transport's tail: as the input bound last
    // heard it, never above kMaxHeldInput.
    uint32_t m_nHeldInput = 0;
    // On its service's connection list (CServiceList).
    CListHook<CConnection> m_serviceHook;

public:
    using CServiceList = CIntrusiveList<CConnection, &CConnection::m_serviceHook>;
    using EConnState = net::EConnState;
    using ECause = net::ECause;

    // Memory one connection's unfinished input may take.
    static constexpr size_t kMaxHeldInput = 4 * 1024 * 1024;
    // A line protocol's read: a request head or a chat block is short.
    static constexpr int kRecvSize = 1024;
    // A framed protocol's read (SetLargeReads): a door member's frames.
    static constexpr int kLargeRecvSize = 64 * 1024;
    // Refills sent back to back in one write-ready notification.
    static constexpr int kSendRounds = 16;

    // The transport is the connection's own: these of its calls are what
    // the protocols and the listener use, and the one place a transport of
    // another kind would answer.
    using platform::CAsyncSocket::AsyncSelect;
    using platform::CAsyncSocket::Attach;
    using platform::CAsyncSocket::AttachAccepted;
    using platform::CAsyncSocket::FD_CLOSE;
    using platform::CAsyncSocket::FD_READ;
    using platform::CAsyncSocket::FD_WRITE;
    using platform::CAsyncSocket::FlushNow;
    using platform::CAsyncSocket::GetLastError;
    using platform::CAsyncSocket::GetPeerAddress;
    using platform::CAsyncSocket::Handle;
    using platform::CAsyncSocket::HoldInput;
    using platform::CAsyncSocket::IsInputHeld;
    using platform::CAsyncSocket::IsOpen;
    using platform::CAsyncSocket::IsReceiveShut;
    using platform::CAsyncSocket::IsWriteBlocked;
    using platform::CAsyncSocket::KernelUnsent;
    using platform::CAsyncSocket::NoteWriteBlocked;
    using platform::CAsyncSocket::ProbeReceive;
    using platform::CAsyncSocket::SetAcceptedAlone;
    using platform::CAsyncSocket::SetLingerOnClose;
    using platform::CAsyncSocket::SetLingerOnlyAtRisk;
    using platform::CAsyncSocket::ShutDownReceive;
    using platform::CAsyncSocket::WasAcceptedAlone;

    explicit CConnection(IConnectionHost* pDoc);
    ~CConnection() override;
    // Connections live in blocks of their own (platform::CObjectPool).
    static void* operator new(size_t size);
    static void operator delete(void* p, size_t size);

    // The protocol that reads and answers; the connection owns it. One in
    // place before is destroyed when the loop pass ends (its handler may
    // still be on the stack).
    void SetProtocol(std::unique_ptr<net::IProtocol> pProtocol);
    net::IProtocol* Protocol() const { return m_pProtocol.get(); }
    // One read asks for kLargeRecvSize bytes from now on, not kRecvSize.
    void SetLargeReads() { m_bLargeReads = true; }

    // Queues the text's bytes up to its first NUL; asks for write readiness.
    void SendText(std::string_view text);
    // Queues every byte, NUL included (binary framing), under the same bound.
    void SendBytes(std::string_view bytes);
    // A file's bytes from the kernel straight to the peer, beside the queue:
    // what was sent, or -1 with errno (EAGAIN: the socket is full; EINVAL or
    // ENOSYS: the file cannot go this way; any other: the socket failed).
    ssize_t SendFile(int hFile, int64_t offset, size_t count);
    // Holds back partial segments while an answer's pieces follow its head,
    // and lets them go; the state it is in now (false when it cannot hold).
    bool SetCork(bool bOn);

    EConnState ConnState() const { return m_eState; }
    // Closes now.
    void End(ECause cause);
    // Closes once what is queued is out; no further request is read. A
    // protocol with a framing of its own says goodbye in it first
    // (OnEnding).
    void EndAfterSend();
    bool IsFinishing() const { return m_eState == EConnState::kFinishing; }
    void AddRef() { m_nRef.fetch_add(1, std::memory_order_relaxed); }
    void Release();
    // True when exactly one reference is left: a holder asking this learns
    // that it is the last (the archive worker finding its client gone).
    bool HasSingleHolder() const { return m_nRef.load(std::memory_order_acquire) == 1; }
    // At process exit, once the loop runs no more and no handler is on the
    // stack: gives back a reference and destroys at once when it was the
    // last, without a lingering close (nobody is left to linger for).
    void ReleaseAtExit();
    // Fills the peer's address, and its name when the document asks for
    // names: at once when the name is known, else later, and until then the
    // connection reads nothing (every use of the name comes after input:
    // the login line, the access-log line). Only this connection waits.
    void ResolvePeer();

    // Dropped for the output bound (net/OutputBudget.h): the queue is freed
    // now, the close runs when the loop pass ends.
    void DropOutput();
    // A text made in memory before it is queued (a filled page) counts
    // against the output bound while it is made: SetReserved holds n bytes
    // of the bound for it, which the next texts queued take over (0 gives
    // back what is left). False when the connection is closing or was
    // dropped to make the room.
    bool SetReserved(size_t n);
    // Dropped for the input bound: what the protocol holds of input is
    // freed now, the close runs when the loop pass ends.
    void DropInput();
    // Tells the input bounds what the protocol holds now; false when the
    // connection was closed or dropped for it.
    bool NoteHeldInput();
    // Its protocol says nobody would miss it (net::IProtocol::IsIdle).
    bool IsIdle() const;
    // Closing or dropped: nothing more will be queued.
    bool IsClosingOrDropped() const {
        return m_eState == EConnState::kClosing || m_eState == EConnState::kClosed;
    }

    void OnReceive(int err) override;
    void OnSend(int err) override;
    // The queue's send loop of a write-ready notification (OnSend runs it
    // unless the protocol took the notification itself).
    void SendQueued();
    // One send of what is queued, now, from inside any handler (a loop over
    // a channel's members included): a failure closes when the loop pass
    // ends, and an emptied queue is not refilled (OnSendEmpty waits for the
    // next write readiness). True when the queue is empty after it.
    bool SendNow();
    // The socket's own close notification enters the one close path.
    void OnClose(int err) override;

    // The peer: its address, and its name (the address while it has none).
    const std::string& PeerAddr() const { return m_strPeerAddr; }
    const std::string& PeerName() const { return m_strPeerName; }
    // A proxy's client, a late name.
    void SetPeer(std::string addr, std::string name) {
        m_strPeerAddr = std::move(addr);
        m_strPeerName = std::move(name);
    }
    void SetPeerName(std::string name) { m_strPeerName = std::move(name); }
    // Order of creation: lower is older.
    uint64_t Serial() const { return m_nSerial; }
    // The unsent output and its accounts (net/OutputBuffer.h).
    const COutputBuffer& Output() const { return m_out; }
    COutputBuffer& Queue() { return m_out; }
    // Bytes were committed to the queue behind SendBytes' back (a tail
    // written in place): ask for write readiness.
    void OutputAdded();
    IConnectionHost* Document() const { return m_pDoc; }  // null in tests

private:
    std::string m_strPeerName;
    std::string m_strPeerAddr;
    IConnectionHost* const m_pDoc;
    std::unique_ptr<net::IProtocol> m_pProtocol;
    const uint64_t m_nSerial;

    // The descriptor closes only on the one close path.
    using platform::CAsyncSocket::Close;
    // The one close path.
    void Shut(ECause cause);
    // The close at the end of the loop pass (the bounds' drops).
    void EndLater(ECause cause);
    // The one read of an OnReceive: the count read, or -1 when there is
    // nothing to consume (it would block, or the connection is closing).
    int ReceiveSome(char* buffer, int size);

    std::atomic<int> m_nRef{1};
    net::EConnState m_eState = net::EConnState::kReading;
    bool m_bLargeReads = false;

    // The bounds' bookkeeping (net/OutputBudget.cpp); before m_out, whose
    // destructor reports to it.
    friend struct net::CBudgetAccess;
    net::CBudgetSlot m_outputSlot;
    net::CBudgetSlot m_inputSlot;
    // Past its bound for the SlowReader time, the peer is closed.
    COutputBuffer m_out{this, [this] { End(ECause::kBound); }};
    void OnPeerName(const std::string& name);
    // Withdraws the wait when the connection goes first.
    platform::CPeerNameLookup m_nameLookup;
};

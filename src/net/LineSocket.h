// The base of every accepted connection: input cut into lines at LF (CR
// dropped anywhere), each non-empty line to OnHeaderLine, each empty line to
// OnBlockEnd; output through a growing send queue that OnSendEmpty may refill;
// close-after-send; the peer's address and name; and a reference count.
//
// Lifetime: holders take references with AddRef and give them back with
// Release. The last Release never destroys inline: on the loop thread the
// destruction runs when the loop pass ends, from another thread it is posted
// to the loop. So a connection is never deleted inside its own handler.
//
// Bounds: a line over kMaxLine bytes (unless the derived class answers it,
// OnLineTooLong), or a block over kMaxBlock bytes, closes the connection. A derived class may bound
// its unsent output (Queue().SetBound): a reader is judged by what it fails to take over time, not
// by what one pass queued for it, so it is closed only when its queue stays
// above the bound for the SlowReader time (net/NetSettings.h).
//
// Unfinished input (the line being cut, the keys and values of a block not
// yet ended, a derived class's partial frame) is counted in the memory it
// takes, not in the bytes that made it: a block of short keys costs many
// times its size. Past kMaxHeldInput the connection closes; all connections
// together are held to InputLimit (net/OutputBudget.h).
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/ConnectionHost.h"
#include "net/IntrusiveList.h"
#include "net/OutputBudget.h"
#include "net/OutputBuffer.h"
#include "platform/AsyncSocket.h"
#include "platform/Deadline.h"
#include "platform/NameLookup.h"

class CLineSocket : public platform::CAsyncSocket {
    // On its service's connection list (CServiceList).
    CListHook<CLineSocket> m_serviceHook;

public:
    using CServiceList = CIntrusiveList<CLineSocket, &CLineSocket::m_serviceHook>;
    // A block's keys and values.
    using CEntries = std::map<std::string, std::string>;

    static constexpr size_t kMaxLine = 65536;
    static constexpr size_t kMaxBlock = 1024 * 1024;
    static constexpr int kRecvSize = 1024;
    // Refills sent back to back in one write-ready notification.
    static constexpr int kSendRounds = 16;
    // Memory one connection's unfinished input may take.
    static constexpr size_t kMaxHeldInput = 4 * 1024 * 1024;
    // What a map entry of two short strings takes from the heap (the node
    // with its pair, and the allocator's own word, rounded as it rounds).
    static constexpr size_t kEntryCost = 112;
    // What a string's own buffer takes from the heap (0 while it is short
    // enough to live inside the string).
    static size_t HeapCost(const std::string& s) {
        return s.capacity() > 15 ? (s.capacity() + 1 + 8 + 15) & ~size_t(15) : 0;
    }

    explicit CLineSocket(IConnectionHost* pDoc);
    ~CLineSocket() override;

    // Queues the text's bytes up to its first NUL; asks for write readiness.
    void SendText(std::string_view text);
    // Queues every byte, NUL included (binary framing), under the same bound.
    void SendBytes(std::string_view bytes);

    // The connection's life. Every close, whatever its cause, goes through
    // one path (private), once, on the loop thread: the descriptor closes
    // (lingering when asked), the queue and the input accounts are freed,
    // the derived class hears OnClosed and the document ConnectionClosed.
    enum class EConnState : uint8_t {
        kReading,    // requests are read and answered
        kFinishing,  // the last bytes are queued: closes once they are out
        kClosing,    // dropped for a bound: closes when the loop pass ends
        kClosed,
    };
    enum class ECause : uint8_t {
        kDone,        // the answer or the goodbye is out
        kPeerGone,    // end of stream or hang-up
        kError,       // the socket failed, or never opened
        kBound,       // a line, a block or held input or output too large
        kTimeout,     // a deadline passed
        kRefused,     // the peer asked for what is not served it
        kReclaimed,   // its descriptor was needed
        kShutdown,    // the service stops
        kHandedOver,  // its descriptor went on to another connection
        kReleased,    // nobody holds it any more: nobody is told
    };
    EConnState ConnState() const { return m_eState; }
    // Closes now.
    void End(ECause cause);
    // Closes once what is queued is out; no further request is read. A
    // connection with a framing of its own says goodbye in it first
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
    // Dropped for the input bound: what it holds of input is freed now, the
    // close runs when the loop pass ends.
    void DropInput();
    // Stores key and value in map (one made of received input) under the
    // input bounds. False when the connection was closed or dropped instead
    // (nothing stored).
    bool StoreEntry(CEntries& map, std::string key, std::string value);
    // Tells the input bounds what the connection holds now; false when it
    // was closed or dropped for it.
    bool NoteHeldInput();
    // Closing or dropped: nothing more will be queued.
    bool IsClosingOrDropped() const {
        return m_eState == EConnState::kClosing || m_eState == EConnState::kClosed;
    }

    void OnReceive(int err) override;
    // The one read of an OnReceive: the count read, or -1 when there is
    // nothing to consume (it would block, or the connection is closing).
    int ReceiveSome(char* buffer, int size);
    void OnSend(int err) override;
    // One send of what is queued, now, from inside any handler (a loop over
    // a channel's members included): a failure closes when the loop pass
    // ends, and an emptied queue is not refilled (OnSendEmpty waits for the
    // next write readiness). True when the queue is empty after it.
    bool SendNow();
    // The socket's own close notification enters the one close path.
    void OnClose(int err) final;

    // Line assembly of received bytes, as OnReceive runs it; public so that
    // the framing can be driven without a socket.
    void ConsumeInput(const char* data, size_t len);
    // Inside OnBlockEnd: the received bytes after the empty line that have
    // not been cut into lines yet (a connection that hands its socket over
    // takes them along, and one that holds its input from OnBlockEnd on
    // keeps them: they are not cut into lines then).
    std::string_view UnreadInput() const { return m_unread; }

    // What OnSendEmpty tells the sender once the queue is empty. Any other
    // value leaves the interest set as it is.
    enum SendEmptyResult : int {
        SEND_IDLE = 0,      // nothing more: wait for input
        SEND_MORE = 1,      // more queued or to come: stay armed for writing
        SEND_FINISHED = 2,  // the answer is complete: close
    };

    virtual void OnBlockEnd() = 0;
    virtual int OnSendEmpty() { return SEND_IDLE; }
    // line: the line without its end; the line buffer is cleared after.
    virtual void OnHeaderLine(const std::string& line);
    // Nobody would miss it if it were closed to free its descriptor (not a
    // logged-in member, no answer under way).
    virtual bool IsIdle() const { return false; }
    // True when the queued bytes are the last: once they are out the
    // connection closes without asking for more.
    virtual bool IsOutputEnd() const { return IsFinishing(); }

    // The peer: its address, and its name (the address while it has none).
    const std::string& PeerAddr() const { return m_strPeerAddr; }
    const std::string& PeerName() const { return m_strPeerName; }
    // A connection going on with another's descriptor goes on with its peer.
    void InheritPeer(const CLineSocket& from) {
        m_strPeerAddr = from.m_strPeerAddr;
        m_strPeerName = from.m_strPeerName;
    }
    // The keys and values of the block being read (cleared at its end).
    const CEntries& Header() const { return m_header; }
    // Order of creation: lower is older.
    uint64_t Serial() const { return m_nSerial; }
    // The unsent output and its accounts (net/OutputBuffer.h).
    const COutputBuffer& Output() const { return m_out; }

protected:
    IConnectionHost* Document() const { return m_pDoc; }  // null in tests
    void SetPeer(std::string addr, std::string name) {
        m_strPeerAddr = std::move(addr);
        m_strPeerName = std::move(name);
    }
    void SetPeerName(std::string name) { m_strPeerName = std::move(name); }
    // Stores into the block's entries under the input bounds (StoreEntry).
    bool StoreHeader(std::string key, std::string value) {
        return StoreEntry(m_header, std::move(key), std::move(value));
    }
    // The block's entries made elsewhere (a frame's), or put aside and back.
    void SwapHeader(CEntries& other) { m_header.swap(other); }
    void ClearHeader() { m_header.clear(); }
    // The line buffer's memory goes back, not only its text.
    void FreeLineBuffer() { std::string().swap(m_strLine); }
    // A line went past kMaxLine. True when the derived class has answered
    // and marked the end (EndAfterSend): the line is dropped and nothing
    // after it is read. False: the connection closes at once.
    virtual bool OnLineTooLong() { return false; }
    // The goodbye of a framing of its own, queued before the last bytes.
    virtual void OnEnding() {}
    // The close path ran: what the derived class holds for the connection
    // goes (not for kReleased).
    virtual void OnClosed(ECause /*cause*/) {}
    // Input held beside the line and the stored entries (a partial frame).
    virtual size_t HeldInputExtra() const { return 0; }
    // Frees every piece of unfinished input (DropInput).
    virtual void ReleaseHeldInput();
    COutputBuffer& Queue() { return m_out; }
    // Bytes were committed to the queue behind the caller's back of
    // SendBytes (a tail written in place): ask for write readiness.
    void OutputAdded();

private:
    std::string m_strPeerName;
    std::string m_strPeerAddr;
    IConnectionHost* const m_pDoc;
    std::string m_strLine;
    CEntries m_header;
    const uint64_t m_nSerial;

    // The descriptor closes only on the one close path.
    using platform::CAsyncSocket::Close;
    // The one close path.
    void Shut(ECause cause);
    // The close at the end of the loop pass (the bounds' drops).
    void EndLater(ECause cause);

    std::string_view m_unread;
    std::atomic<int> m_nRef{1};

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

    void ConsumeLines(const char* data, size_t len);

    // What the stored entries of the block being read take (StoreEntry),
    // reset at its end.
    size_t m_nEntryCost = 0;
    size_t m_nBlockBytes = 0;
    size_t m_nHeldInput = 0;  // as the input bound last heard it
    EConnState m_eState = EConnState::kReading;
};

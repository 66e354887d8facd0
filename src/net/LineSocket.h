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
// Bounds: a line over kMaxLine bytes, or a block over kMaxBlock bytes, closes
// the connection. A derived class may bound its unsent output
// (m_nMaxPending): a reader is judged by what it fails to take over time, not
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
#include "platform/AsyncSocket.h"
#include "platform/Deadline.h"
#include "platform/NameLookup.h"

// The send queue's bytes. Growing it leaves the new bytes as they are:
// every byte is written before it is sent, so zero-filling kilobytes per
// answer (as a vector does) is waste. Growth is geometric but by a quarter,
// not double: hundreds of members' queues grow at once when many leave
// together, and the slack is what the peak of memory is made of.
class CByteBuffer {
public:
    CByteBuffer() = default;
    explicit CByteBuffer(size_t n) { resize(n); }
    ~CByteBuffer() { std::free(m_p); }
    CByteBuffer(const CByteBuffer&) = delete;
    CByteBuffer& operator=(const CByteBuffer&) = delete;

    char* data() { return m_p; }
    const char* data() const { return m_p; }
    char* begin() { return m_p; }
    size_t size() const { return m_nSize; }
    size_t capacity() const { return m_nCapacity; }
    void clear() { m_nSize = 0; }
    void reserve(size_t n) {
        if (n <= m_nCapacity) return;
        // Nothing to keep: a fresh block, without realloc's copy of stale bytes.
        if (m_nSize == 0 && m_p) {
            std::free(m_p);
            m_p = nullptr;
            m_nCapacity = 0;
        }
        void* p = std::realloc(m_p, n);
        if (!p) {
            // As operator new does: the process's handler reports and ends.
            if (std::new_handler h = std::get_new_handler()) h();
            throw std::bad_alloc();
        }
        m_p = static_cast<char*>(p);
        m_nCapacity = n;
    }
    void resize(size_t n) {
        if (n > m_nCapacity) reserve(std::max(n, m_nCapacity + m_nCapacity / 4));
        m_nSize = n;
    }
    // Removes [first, last) and moves the rest to first.
    void erase(char* first, char* last) {
        std::memmove(first, last, static_cast<size_t>(m_p + m_nSize - last));
        m_nSize -= static_cast<size_t>(last - first);
    }
    void swap(CByteBuffer& other) noexcept {
        std::swap(m_p, other.m_p);
        std::swap(m_nSize, other.m_nSize);
        std::swap(m_nCapacity, other.m_nCapacity);
    }

private:
    char* m_p = nullptr;
    size_t m_nSize = 0;
    size_t m_nCapacity = 0;
};

class CLineSocket : public platform::CAsyncSocket {
public:
    static constexpr size_t kMaxLine = 65536;
    static constexpr size_t kMaxBlock = 1024 * 1024;
    static constexpr int kRecvSize = 1024;
    static constexpr int kInitialCapacity = 2048;
    // Refills sent back to back in one write-ready notification.
    static constexpr int kSendRounds = 16;
    // A queue is copied to one of its own size once it holds more than this
    // beyond what is still to send.
    static constexpr size_t kShrinkQueueAbove = 256 * 1024;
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
    // Virtual so that a connection with a framing of its own can say goodbye
    // in it before the close (the WebSocket door's close frame).
    virtual void CloseAfterSend() { m_bCloseAfterSend = 1; }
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

    // Ends the connection now: Close, then the close notification (once).
    void CloseSelf();
    // Dropped for the output bound (net/OutputBudget.h): the queue is freed
    // now, the close runs when the loop pass ends.
    void DropOutput();
    // A text made in memory before it is queued (a filled page) counts
    // against the output bound while it is made: SetReserved holds n bytes
    // of the bound for it, which the next texts queued take over (0 gives
    // back what is left). False when the connection is closing or was
    // dropped to make the room.
    bool SetReserved(size_t n);
    void NoteHeldOutput();
    // Dropped for the input bound: what it holds of input is freed now, the
    // close runs when the loop pass ends.
    void DropInput();
    // Stores key and value in map (m_header, or another map made of received
    // input) under the input bounds. False when the connection was closed or
    // dropped instead (nothing stored).
    bool StoreEntry(std::map<std::string, std::string>& map, std::string key, std::string value);
    // Tells the input bounds what the connection holds now; false when it
    // was closed or dropped for it.
    bool NoteHeldInput();
    // Closing or dropped: nothing more will be queued.
    bool IsClosingOrDropped() const { return m_bClosing || m_bCloseQueued; }

    void OnReceive(int err) override;
    // The one read of an OnReceive: the count read, or -1 when there is
    // nothing to consume (it would block, or the connection is closing).
    int ReceiveSome(char* buffer, int size);
    void OnSend(int err) override;
    void OnClose(int err) override;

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
    virtual void OnHeaderLine();
    // Nobody would miss it if it were closed to free its descriptor (not a
    // logged-in member, no answer under way).
    virtual bool IsIdle() const { return false; }
    // True when the queued bytes are the last: once they are out the
    // connection closes without asking for more.
    virtual bool IsOutputEnd() const { return m_bCloseAfterSend != 0; }

    std::string m_strPeerName;
    std::string m_strPeerAddr;
    IConnectionHost* m_pDoc;  // the document; null in tests
    CByteBuffer m_sendBuffer;
    int m_nPending = 0;
    size_t m_nReserved = 0;  // SetReserved
    int m_bCloseAfterSend = 0;
    std::string m_strLine;
    std::map<std::string, std::string> m_header;
    const uint64_t m_nSerial;  // order of creation: lower is older

protected:
    // Input held beside the line and the stored entries (a partial frame).
    virtual size_t HeldInputExtra() const { return 0; }
    // Frees every piece of unfinished input (DropInput).
    virtual void ReleaseHeldInput();
    // The stored entries of the block being read (StoreEntry), reset at its end.
    size_t m_nEntryCost = 0;
    // Unsent bytes past which the connection is dropped; 0 for no bound.
    size_t m_nMaxPending = 0;
    // When the peer last took a byte (deadlines judge progress by it).
    std::chrono::steady_clock::time_point m_tLastSent = std::chrono::steady_clock::now();

private:
    void CloseLater();
    void ReleaseSendBuffer();

    std::string_view m_unread;
    std::atomic<int> m_nRef{1};

    void OnSlowReader();
    platform::CDeadline m_slowReader{[this] { OnSlowReader(); }};
    void OnPeerName(const std::string& name);
    // Withdraws the wait when the connection goes first.
    platform::CPeerNameLookup m_nameLookup;

    void ConsumeLines(const char* data, size_t len);

    size_t m_nBlockBytes = 0;
    size_t m_nHeldInput = 0;      // as the input bound last heard it
    bool m_bClosing = false;      // CloseSelf ran
    bool m_bCloseQueued = false;  // a deferred close is waiting
};

// What a connection (net/Connection.h) asks of the protocol it holds: bytes
// in, the write readiness and the drained queue, the goodbye, the close, and
// the input it holds. The web exchange, the chat member's line protocol and
// the door implement it; CConnectionCalls gives them (and the chat session
// they hold) their connection's calls under short names.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "net/Connection.h"

namespace net {

class IProtocol {
public:
    virtual ~IProtocol() = default;

    // Bytes read from the peer.
    virtual void OnInput(const char* data, size_t len) = 0;
    // Write readiness: false when the protocol took it itself (nothing of
    // the queue is sent now).
    virtual bool OnWritable() { return true; }
    // The queue is empty after a send (SendEmptyResult).
    virtual int OnSendEmpty() { return SEND_IDLE; }
    // The goodbye of a framing of its own, queued before the last bytes.
    virtual void OnEnding() {}
    // The close path ran: what the protocol holds for the connection goes
    // (not for kReleased).
    virtual void OnClosed(ECause /*cause*/) {}
    // Nobody would miss it if it were closed to free its descriptor (not a
    // logged-in member, no answer under way).
    virtual bool IsIdle() const { return false; }
    // True when the queued bytes are the last: once they are out the
    // connection closes without asking for more.
    virtual bool IsOutputEnd() const = 0;
    // Memory the unfinished input takes (a line, a block's entries, a
    // partial frame), and its release (DropInput).
    virtual size_t HeldInput() const = 0;
    virtual void ReleaseHeldInput() = 0;
};

// The connection's calls a protocol (or a part of one) uses, forwarded
// inline; no virtual, so a part that holds it costs one reference.
class CConnectionCalls {
public:
    using ECause = net::ECause;
    using EConnState = net::EConnState;
    using enum net::SendEmptyResult;
    static constexpr size_t kMaxHeldInput = CConnection::kMaxHeldInput;
    enum : uint32_t {
        FD_READ = CConnection::FD_READ,
        FD_WRITE = CConnection::FD_WRITE,
        FD_CLOSE = CConnection::FD_CLOSE,
    };

    explicit CConnectionCalls(CConnection& conn) : m_conn(conn) {}
    CConnectionCalls(const CConnectionCalls&) = delete;
    CConnectionCalls& operator=(const CConnectionCalls&) = delete;

    CConnection& Conn() const { return m_conn; }

    // The connection's lifetime is the protocol's.
    void AddRef() const { m_conn.AddRef(); }
    void Release() const { m_conn.Release(); }
    bool HasSingleHolder() const { return m_conn.HasSingleHolder(); }
    void ReleaseAtExit() const { m_conn.ReleaseAtExit(); }

    void SendText(std::string_view text) const { m_conn.SendText(text); }
    void SendBytes(std::string_view bytes) const { m_conn.SendBytes(bytes); }
    void End(ECause cause) const { m_conn.End(cause); }
    void EndAfterSend() const { m_conn.EndAfterSend(); }
    EConnState ConnState() const { return m_conn.ConnState(); }
    bool IsFinishing() const { return m_conn.IsFinishing(); }
    bool IsClosingOrDropped() const { return m_conn.IsClosingOrDropped(); }
    bool SendNow() const { return m_conn.SendNow(); }
    bool SetReserved(size_t n) const { return m_conn.SetReserved(n); }
    void DropOutput() const { m_conn.DropOutput(); }
    void DropInput() const { m_conn.DropInput(); }
    bool NoteHeldInput() const { return m_conn.NoteHeldInput(); }
    const std::string& PeerAddr() const { return m_conn.PeerAddr(); }
    const std::string& PeerName() const { return m_conn.PeerName(); }
    uint64_t Serial() const { return m_conn.Serial(); }
    const COutputBuffer& Output() const { return m_conn.Output(); }
    COutputBuffer& Queue() const { return m_conn.Queue(); }
    void OutputAdded() const { m_conn.OutputAdded(); }
    IConnectionHost* Document() const { return m_conn.Document(); }

    // The transport's calls the protocols use.
    bool IsOpen() const { return m_conn.IsOpen(); }
    bool IsReceiveShut() const { return m_conn.IsReceiveShut(); }
    void ShutDownReceive() const { m_conn.ShutDownReceive(); }
    void HoldInput(bool on) const { m_conn.HoldInput(on); }
    bool IsInputHeld() const { return m_conn.IsInputHeld(); }
    void SetLingerOnClose(bool on) const { m_conn.SetLingerOnClose(on); }
    void SetLingerOnlyAtRisk(bool on) const { m_conn.SetLingerOnlyAtRisk(on); }
    bool AsyncSelect(uint32_t set) const { return m_conn.AsyncSelect(set); }
    void ProbeReceive() const { m_conn.ProbeReceive(); }
    void FlushNow() const { m_conn.FlushNow(); }
    bool WasAcceptedAlone() const { return m_conn.WasAcceptedAlone(); }
    void NoteWriteBlocked() const { m_conn.NoteWriteBlocked(); }
    bool IsWriteBlocked() const { return m_conn.IsWriteBlocked(); }
    long KernelUnsent() const { return m_conn.KernelUnsent(); }
    int GetLastError() const { return m_conn.GetLastError(); }
    bool GetPeerAddress(sockaddr_in& addr) const { return m_conn.GetPeerAddress(addr); }

protected:
    ~CConnectionCalls() = default;
    void SetPeer(std::string addr, std::string name) const {
        m_conn.SetPeer(std::move(addr), std::move(name));
    }
    void SetPeerName(std::string name) const { m_conn.SetPeerName(std::move(name)); }

private:
    CConnection& m_conn;
};

// A protocol beside its connection: the interface and the connection's calls.
class CProtocol : public IProtocol, public CConnectionCalls {
public:
    explicit CProtocol(CConnection& conn) : CConnectionCalls(conn) {}
    bool IsOutputEnd() const override { return IsFinishing(); }

protected:
    ~CProtocol() override = default;
};

}  // namespace net

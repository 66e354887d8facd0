/*
 * Carries bytes between a socket and the protocol object that owns the conversation. Input arrives
 * in OnReceive and goes straight to the protocol; output is queued in m_out and leaves when the
 * socket reports that it is writable, or at once through SendNow. Every way of ending leads to
 * Shut, which acts once and tells the protocol and then the host. Objects are reference counted,
 * and the last Release leaves destruction to the event loop, so that handlers still on the stack
 * can finish.
 */
#include "net/Connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/sendfile.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/NetSettings.h"
#include "net/OutputBudget.h"
#include "net/Protocol.h"
#include "platform/EventLoop.h"
#include "platform/Memory.h"

using platform::CEventLoop;

namespace {
// A plain counter without a lock: connections must not be constructed on two threads at once.
uint64_t g_nNextSerial = 0;
}

CConnection::CConnection(IConnectionHost* pDoc) : m_pDoc(pDoc), m_nSerial(g_nNextSerial++) {}

CConnection::~CConnection() {
    Shut(ECause::kReleased);
    // The protocol goes before the rest of the connection, which it may
    // still ask (a member leaving its channel); it is told nothing more.
    std::unique_ptr<net::IProtocol> pProtocol = std::move(m_pProtocol);
    // m_pProtocol is already null here, so a call that the dying protocol makes back into the
    // connection finds no protocol instead of a half-destroyed one.
    pProtocol.reset();
}

void* CConnection::operator new(size_t size) {
    return platform::CPooledStorage<CConnection>::Allocate(size);
}

void CConnection::operator delete(void* p, size_t size) {
    platform::CPooledStorage<CConnection>::Free(p, size);
}

// The new protocol takes over at once; the old one lives on until the loop runs the deferred
// delete.
void CConnection::SetProtocol(std::unique_ptr<net::IProtocol> pProtocol) {
    if (m_pProtocol) {
        // Its handler may be on the stack (the request that upgrades).
        net::IProtocol* pOld = m_pProtocol.release();
        CEventLoop::Instance().DeferInLoop([pOld] { delete pOld; });
    }
    m_pProtocol = std::move(pProtocol);
}

// On the loop thread the socket closes now but the delete waits, since a method of this object may
// be among the callers. From another thread both steps are posted, because closing and its
// bookkeeping belong to the loop.
void CConnection::Release() {
    if (m_nRef.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    // Unreferenced: no notification may reach it before it is destroyed.
    CEventLoop& loop = CEventLoop::Instance();
    if (loop.IsLoopThread()) {
        Shut(ECause::kReleased);
        loop.DeferInLoop([this] { delete this; });
    } else {
        loop.Post([this] {
            Shut(ECause::kReleased);
            delete this;
        });
    }
}

// Deletes at once without the loop, so no method of this connection may be running. The linger
// option is set first because the destructor closes the socket.
void CConnection::ReleaseAtExit() {
    if (m_nRef.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    SetLingerOnClose(false);
    delete this;
}

bool CConnection::IsIdle() const { return m_pProtocol && m_pProtocol->IsIdle(); }

// Sends up to the first NUL only; data that may contain zero bytes has to go through SendBytes.
void CConnection::SendText(std::string_view text) {
    if (const void* nul = memchr(text.data(), 0, text.size()))
        text = text.substr(0, static_cast<const char*>(nul) - text.data());
    SendBytes(text);
}

// sendfile advances a copy of the offset, so the caller must add the returned count itself. That
// count may be smaller than asked for.
ssize_t CConnection::SendFile(int hFile, int64_t offset, size_t count) {
    ssize_t n;
    do {
        off_t at = static_cast<off_t>(offset);
        n = sendfile(Handle(), hFile, &at, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Tells whether the cork is now known to be in: false after a failure, and also after a successful
// removal.
bool CConnection::SetCork(bool bOn) {
    int on = bOn ? 1 : 0;
    return setsockopt(Handle(), IPPROTO_TCP, TCP_CORK, &on, sizeof on) == 0 && bOn;
}

void CConnection::SendBytes(std::string_view text) {
    // Closing, it could never leave; being dropped, nothing more goes to it.
    if (IsClosingOrDropped()) return;
    if (!m_out.Append(text)) return;
    OutputAdded();
}

// Sends nothing itself; it asks for the writable event, whose handler empties the queue. Each call
// names the whole set of events, so reading and closing are repeated.
void CConnection::OutputAdded() {
    if (IsOpen()) AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
}

// A connection that is ending gives up its reservation, and only a request for zero succeeds.
bool CConnection::SetReserved(size_t n) {
    if (IsClosingOrDropped()) {
        m_out.Hold(0);
        return n == 0;
    }
    return m_out.Hold(n);
}

void CConnection::DropOutput() {
    m_out.Release();
    EndLater(ECause::kBound);
}

void CConnection::DropInput() {
    if (m_pProtocol) m_pProtocol->ReleaseHeldInput();
    m_nHeldInput = 0;
    net::NoteInput(this, 0);
    EndLater(ECause::kBound);
}

bool CConnection::NoteHeldInput() {
    if (IsClosingOrDropped()) return false;
    const size_t held = m_pProtocol ? m_pProtocol->HeldInput() : 0;
    if (held > kMaxHeldInput) {
        End(ECause::kBound);
        return false;
    }
    // Room is asked for the growth only: with 1000 bytes noted and 1500 now held, for 500. The new
    // amount is recorded once room was found; a smaller amount needs none.
    if (held > m_nHeldInput && !net::MakeInputRoom(this, held - m_nHeldInput)) return false;
    m_nHeldInput = static_cast<uint32_t>(held);
    net::NoteInput(this, held);
    return true;
}

void CConnection::EndLater(ECause cause) {
    if (IsClosingOrDropped()) return;
    m_eState = EConnState::kClosing;
    // This reference keeps the connection alive until the deferred call has run, which gives it
    // back after Shut.
    AddRef();
    CEventLoop::Instance().DeferInLoop([this, cause] {
        Shut(cause);
        Release();
    });
}

void CConnection::End(ECause cause) { Shut(cause); }

// Only a reading connection becomes finishing, so one already closing or closed is not brought
// back. SendQueued ends it once the queue is empty.
void CConnection::EndAfterSend() {
    if (m_pProtocol) m_pProtocol->OnEnding();
    if (m_eState == EConnState::kReading) m_eState = EConnState::kFinishing;
}

void CConnection::OnClose(int err) { Shut(err ? ECause::kError : ECause::kPeerGone); }

// The state is set before the callbacks, so one that ends the connection again returns on the
// first line. The host is told last, and the object is not touched after that. kReleased silences
// both notices.
void CConnection::Shut(ECause cause) {
    if (m_eState == EConnState::kClosed) return;
    m_eState = EConnState::kClosed;
    Close();
    // Nothing more leaves a connection that is closed.
    m_out.Release();
    if (cause != ECause::kReleased && m_pProtocol) m_pProtocol->OnClosed(cause);
    m_nHeldInput = 0;
    net::NoteInput(this, 0);
    if (cause != ECause::kReleased && m_pDoc) m_pDoc->ConnectionClosed(this);
}

void CConnection::OnSend(int) {
    if (m_pProtocol && m_pProtocol->OnWritable()) SendQueued();
}

void CConnection::SendQueued() {
    // While the queue refills at once (a file streaming) the socket is still
    // writable: keep going, within a budget that keeps the loop fair.
    for (int round = 1;; ++round) {
        const size_t nPending = m_out.Pending();
        int n = Send(m_out.Data(), static_cast<int>(nPending), m_pProtocol->IsOutputEnd());
        if (n == SOCKET_ERROR) {
            if (GetLastError() == EWOULDBLOCK) {
                AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
            } else {
                End(ECause::kError);
            }
            return;
        }
        m_out.Consume(static_cast<size_t>(n));
        // After a partial send the rest stays queued; only an emptied queue lets the protocol be
        // asked for more.
        if (!m_out.Empty()) return;
        if (IsFinishing()) {
            End(ECause::kDone);
            return;
        }
        switch (m_pProtocol->OnSendEmpty()) {
            case net::SEND_IDLE:
                AsyncSelect(FD_READ | FD_CLOSE);
                return;
            case net::SEND_MORE:
                // The writable event is selected before the round is counted, so a stream that has
                // used up its rounds resumes on the next event. With kSendRounds at 4, the fourth
                // send would be the last of this call.
                AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
                if (round < kSendRounds && IsOpen() && !IsWriteBlocked()) continue;
                return;
            case net::SEND_FINISHED:
                End(ECause::kDone);
                return;
            default:
                return;
        }
    }
}

// True means that nothing is left waiting. An error ends the connection later rather than here, so
// the caller can still use it on return.
bool CConnection::SendNow() {
    if (m_eState != EConnState::kReading || !IsOpen() || IsWriteBlocked()) return m_out.Empty();
    if (m_out.Empty()) return true;
    int n = Send(m_out.Data(), static_cast<int>(m_out.Pending()), false);
    if (n == SOCKET_ERROR) {
        if (GetLastError() == EWOULDBLOCK)
            AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
        else
            EndLater(ECause::kError);
        return false;
    }
    m_out.Consume(static_cast<size_t>(n));
    return m_out.Empty();
}

namespace {

// Every receive runs on the loop thread and is consumed before the next one,
// so one buffer serves all connections.
char g_recvBuffer[CConnection::kLargeRecvSize];

}  // namespace

// A result of -1 means there is nothing to hand on, and the connection may already be closed.
int CConnection::ReceiveSome(char* buffer, int size) {
    if (IsFinishing()) {
        End(ECause::kDone);
        return -1;
    }
    int n = Receive(buffer, size);
    if (n == SOCKET_ERROR) {
        if (GetLastError() == EWOULDBLOCK) {
            AsyncSelect(!m_out.Empty() ? (FD_READ | FD_WRITE | FD_CLOSE) : (FD_READ | FD_CLOSE));
        } else {
            End(ECause::kError);
        }
        return -1;
    }
    return n;
}

// The buffer is shared, so a protocol must copy whatever it wants to keep beyond OnInput.
void CConnection::OnReceive(int) {
    const int n = ReceiveSome(g_recvBuffer, m_bLargeReads ? kLargeRecvSize : kRecvSize);
    if (n >= 0 && m_pProtocol) m_pProtocol->OnInput(g_recvBuffer, static_cast<size_t>(n));
}

void CConnection::ResolvePeer() {
    sockaddr_in addr{};
    if (!GetPeerAddress(addr)) return;
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) return;
    m_strPeerAddr = text;
    m_strPeerName = m_strPeerAddr;
    if (!m_pDoc || !net::g_getHostName.Get()) return;
    std::string name;
    // Start returns true when the answer is there at once, perhaps empty. Otherwise input is held
    // until OnPeerName, so the protocol handles no input before the lookup has ended.
    if (!m_nameLookup.Start(addr.sin_addr, name, [this](const std::string& n) { OnPeerName(n); })) {
        HoldInput(true);
        return;
    }
    if (!name.empty()) m_strPeerName = name;
}

void CConnection::OnPeerName(const std::string& name) {
    // An empty name means the lookup found none; the address text set by ResolvePeer then stays as
    // the name.
    if (!name.empty()) m_strPeerName = name;
    HoldInput(false);
    // What arrived meanwhile is read now; readiness reports the rest.
    if (!IsClosingOrDropped()) ProbeReceive();
}

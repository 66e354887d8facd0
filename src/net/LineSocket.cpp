/*
 * Runs one connection that speaks in lines, from its first read to its destruction. Received bytes
 * go from a shared buffer through ReceiveSome and ConsumeLines to the line and block handlers, and
 * NoteHeldInput then charges what is left unfinished. Output is queued by SendBytes and drained by
 * OnSend on write readiness, or by SendNow at once. Every close ends in Shut, reached directly
 * through End, or through EndLater when the caller must not have the connection close under it.
 * The last Release shuts first and deletes later.
 */
#include "net/LineSocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/NetSettings.h"
#include "net/OutputBudget.h"

using platform::CEventLoop;

namespace {
// A plain counter, not an atomic one: connections must be constructed on one thread.
uint64_t g_nNextSerial = 0;
}

CLineSocket::CLineSocket(IConnectionHost* pDoc) : m_pDoc(pDoc), m_nSerial(g_nNextSerial++) {}

// After Release this finds the state kClosed and does nothing; after ReleaseAtExit it is the call
// that closes the descriptor.
CLineSocket::~CLineSocket() { Shut(ECause::kReleased); }

void CLineSocket::Release() {
    // fetch_sub gives the count before the decrement, so 1 means this was the last reference.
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

void CLineSocket::ReleaseAtExit() {
    if (m_nRef.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    SetLingerOnClose(false);
    delete this;
}

void CLineSocket::SendText(std::string_view text) {
    if (const void* nul = memchr(text.data(), 0, text.size()))
        text = text.substr(0, static_cast<const char*>(nul) - text.data());
    SendBytes(text);
}

void CLineSocket::SendBytes(std::string_view text) {
    // Closing, it could never leave; being dropped, nothing more goes to it.
    if (IsClosingOrDropped()) return;
    if (!m_out.Append(text)) return;
    OutputAdded();
}

void CLineSocket::OutputAdded() {
    if (IsOpen()) AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
}

bool CLineSocket::SetReserved(size_t n) {
    // A connection on its way out gives back what it had reserved; only a request for 0 bytes can
    // still succeed.
    if (IsClosingOrDropped()) {
        m_out.Hold(0);
        return n == 0;
    }
    return m_out.Hold(n);
}

void CLineSocket::DropOutput() {
    m_out.Release();
    EndLater(ECause::kBound);
}

void CLineSocket::DropInput() {
    ReleaseHeldInput();
    m_nHeldInput = 0;
    net::NoteInput(this, 0);
    EndLater(ECause::kBound);
}

void CLineSocket::ReleaseHeldInput() {
    CEntries().swap(m_header);
    std::string().swap(m_strLine);
    m_nEntryCost = 0;
}

// Asks for room only for growth: going from 1000 held bytes to 1500 requests 500, while a
// shrinking amount is just recorded. The connection's own bound is tested first, so one that is
// over it closes before room is sought for it.
bool CLineSocket::NoteHeldInput() {
    if (IsClosingOrDropped()) return false;
    const size_t held = m_nEntryCost + HeapCost(m_strLine) + HeldInputExtra();
    if (held > kMaxHeldInput) {
        End(ECause::kBound);
        return false;
    }
    if (held > m_nHeldInput && !net::MakeInputRoom(this, held - m_nHeldInput)) return false;
    m_nHeldInput = held;
    net::NoteInput(this, held);
    return true;
}

bool CLineSocket::StoreEntry(CEntries& map, std::string key, std::string value) {
    auto it = map.find(key);
    const bool bNew = it == map.end();
    const size_t nOld = bNew ? 0 : HeapCost(it->second);
    // The new value is charged while a replaced one is still counted, since both are in memory
    // until the assignment below.
    m_nEntryCost += bNew ? kEntryCost + HeapCost(key) + HeapCost(value) : HeapCost(value);
    if (!NoteHeldInput()) return false;  // map may be gone: it is not touched
    m_nEntryCost -= std::min(m_nEntryCost, nOld);
    if (bNew)
        map.emplace(std::move(key), std::move(value));
    else
        it->second = std::move(value);
    return true;
}

void CLineSocket::EndLater(ECause cause) {
    if (IsClosingOrDropped()) return;
    m_eState = EConnState::kClosing;
    // This reference keeps the object alive until the deferred call has run, even if every other
    // holder lets go meanwhile. If End closes the connection first, the Shut in that call returns
    // at once and only the reference is given back.
    AddRef();
    CEventLoop::Instance().DeferInLoop([this, cause] {
        Shut(cause);
        Release();
    });
}

void CLineSocket::End(ECause cause) { Shut(cause); }

void CLineSocket::EndAfterSend() {
    // The goodbye is queued before the state changes. OnEnding may also close the connection, so
    // the state is tested after it: a closed one must not go back to kFinishing.
    OnEnding();
    if (m_eState == EConnState::kReading) m_eState = EConnState::kFinishing;
}

void CLineSocket::OnClose(int err) { Shut(err ? ECause::kError : ECause::kPeerGone); }

void CLineSocket::Shut(ECause cause) {
    if (m_eState == EConnState::kClosed) return;
    // Set before anything else, so that a handler called below that ends the connection again
    // returns at the test above.
    m_eState = EConnState::kClosed;
    Close();
    // Nothing more leaves a connection that is closed.
    m_out.Release();
    // kReleased also comes from the destructor, where the derived object is already gone and a
    // virtual call would not reach its override.
    if (cause != ECause::kReleased) OnClosed(cause);
    m_nHeldInput = 0;
    net::NoteInput(this, 0);
    // Told last, when the descriptor is closed and the queue and input accounts are empty.
    if (cause != ECause::kReleased && m_pDoc) m_pDoc->ConnectionClosed(this);
}

void CLineSocket::OnSend(int) {
    // While the queue refills at once (a file streaming) the socket is still
    // writable: keep going, within a budget that keeps the loop fair.
    for (int round = 1;; ++round) {
        const size_t nPending = m_out.Pending();
        int n = Send(m_out.Data(), static_cast<int>(nPending), IsOutputEnd());
        if (n == SOCKET_ERROR) {
            if (GetLastError() == EWOULDBLOCK) {
                AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
            } else {
                End(ECause::kError);
            }
            return;
        }
        m_out.Consume(static_cast<size_t>(n));
        // After a partial send the rest stays queued and the write interest is left as it was, so
        // the next notification goes on from there.
        if (!m_out.Empty()) return;
        if (IsFinishing()) {
            End(ECause::kDone);
            return;
        }
        switch (OnSendEmpty()) {
            case SEND_IDLE:
                AsyncSelect(FD_READ | FD_CLOSE);
                return;
            case SEND_MORE:
                AsyncSelect(FD_READ | FD_WRITE | FD_CLOSE);
                // Rounds count from 1, so one notification makes at most kSendRounds sends before
                // other connections get their turn.
                if (round < kSendRounds && IsOpen() && !IsWriteBlocked()) continue;
                return;
            case SEND_FINISHED:
                End(ECause::kDone);
                return;
            default:
                return;
        }
    }
}

bool CLineSocket::SendNow() {
    // A finishing connection is left to OnSend, which closes it once the queue is out.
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
char g_recvBuffer[CLineSocket::kRecvSize];

}  // namespace

int CLineSocket::ReceiveSome(char* buffer, int size) {
    if (IsFinishing()) {
        End(ECause::kDone);
        return -1;
    }
    int n = Receive(buffer, size);
    if (n == SOCKET_ERROR) {
        if (GetLastError() == EWOULDBLOCK) {
            // Write interest is kept while output is queued; without it the queue would wait for
            // the next text to be added.
            AsyncSelect(!m_out.Empty() ? (FD_READ | FD_WRITE | FD_CLOSE) : (FD_READ | FD_CLOSE));
        } else {
            End(ECause::kError);
        }
        return -1;
    }
    return n;
}

void CLineSocket::OnReceive(int) {
    int n = ReceiveSome(g_recvBuffer, kRecvSize);
    if (n >= 0) ConsumeInput(g_recvBuffer, static_cast<size_t>(n));
}

void CLineSocket::ConsumeInput(const char* data, size_t len) {
    ConsumeLines(data, len);
    // The partial line left in the buffer is charged only here, after the whole read was cut.
    NoteHeldInput();
}

// Given "ab\r\ncd" it hands over "ab" and keeps "cd" in m_strLine, where the next read continues
// it.
void CLineSocket::ConsumeLines(const char* data, size_t len) {
    const char* end = data + len;
    while (data < end) {
        const char* lf = static_cast<const char*>(memchr(data, '\n', end - data));
        const char* stop = lf ? lf : end;
        for (const char* p = data; p < stop;) {
            const char* cr = static_cast<const char*>(memchr(p, '\r', stop - p));
            const char* runEnd = cr ? cr : stop;
            m_strLine.append(p, runEnd - p);
            p = cr ? cr + 1 : stop;
        }
        // Tested before the LF is looked at, so a line that never ends is caught too, at most one
        // read past the bound.
        if (m_strLine.size() > kMaxLine) {
            FreeLineBuffer();
            if (!OnLineTooLong()) End(ECause::kBound);
            return;
        }
        if (!lf) return;  // the rest waits for the next notification
        data = lf + 1;
        if (m_eState == EConnState::kFinishing || m_eState == EConnState::kClosed) return;
        if (!m_strLine.empty()) {
            // The 1 stands for the LF; dropped CRs are not counted, so "ab\r\n" adds 3.
            m_nBlockBytes += m_strLine.size() + 1;
            if (m_nBlockBytes > kMaxBlock) {
                End(ECause::kBound);
                return;
            }
            OnHeaderLine(m_strLine);
            // A long line's buffer is not kept for the short ones after it.
            if (m_strLine.capacity() > 4096)
                std::string().swap(m_strLine);
            else
                m_strLine.clear();
        } else {
            m_nBlockBytes = 0;
            // A view into the caller's receive buffer, valid only during OnBlockEnd: a handler
            // that needs the bytes later must copy them.
            m_unread = std::string_view(data, end - data);
            OnBlockEnd();
            m_unread = {};
            m_header.clear();
            m_nEntryCost = 0;
        }
        // A held connection took what it needs of the rest (UnreadInput).
        if (IsClosingOrDropped() || IsReceiveShut() || IsInputHeld()) return;
    }
}

// Splits at the first colon only: "a:b:c" gives key "a" and value "b:c". Blanks after the colon
// stay in the value, and a line without a colon is ignored.
void CLineSocket::OnHeaderLine(const std::string& line) {
    size_t colon = line.find(':');
    if (colon != std::string::npos) StoreHeader(line.substr(0, colon), line.substr(colon + 1));
}

void CLineSocket::ResolvePeer() {
    sockaddr_in addr{};
    if (!GetPeerAddress(addr)) return;
    char text[INET_ADDRSTRLEN];
    if (!inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text)) return;
    m_strPeerAddr = text;
    // The address stands in as the name, so a lookup that is off, pending or without result still
    // leaves something to show.
    m_strPeerName = m_strPeerAddr;
    if (!m_pDoc || !net::g_getHostName.Get()) return;
    std::string name;
    if (!m_nameLookup.Start(addr.sin_addr, name, [this](const std::string& n) { OnPeerName(n); })) {
        HoldInput(true);
        return;
    }
    if (!name.empty()) m_strPeerName = name;
}

void CLineSocket::OnPeerName(const std::string& name) {
    // The name is set before input is let go, because the lines read next may already use it.
    if (!name.empty()) m_strPeerName = name;
    HoldInput(false);
    // What arrived meanwhile is read now; readiness reports the rest.
    if (!IsClosingOrDropped()) ProbeReceive();
}

// Request reading, routing through the route table, the door's hand-over and
// the wait for a room-log archive.
#include "web/HttpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "chat/Channel.h"
#include "chat/DoorSocket.h"
#include "net/Forwarded.h"
#include "net/NetSettings.h"
#include "platform/Ascii.h"
#include "platform/Files.h"
#include "web/AccessLog.h"
#include "web/WebSettings.h"

namespace {

using platform::EqualNoCase;

bool IsWhite(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string CHttpSocket::PercentDecode(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '%' && i + 2 < in.size()) {
            int hi = HexValue(in[i + 1]);
            int lo = HexValue(in[i + 2]);
            if (hi >= 0 && lo >= 0) {
                c = static_cast<char>(hi * 16 + lo);
                i += 2;
            }
        }
        out += c;
    }
    return out;
}

bool CHttpSocket::s_bNoticesEnglish = false;

int CHttpSocket::OpenForReading(const std::string& path) {
    int fd = platform::OpenRetry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    // The accept may have taken the last descriptor under a flood; the
    // answer takes room from idle connections as the accept did. Routing
    // runs after the receive shutdown, so this one is never among them.
    if (fd < 0 && (errno == EMFILE || errno == ENFILE) && platform::ReclaimDescriptors() > 0)
        fd = platform::OpenRetry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    return fd;
}

CHttpSocket::CHttpSocket(CConnection& conn, web::CRouter& router)
    : CProtocol(conn), m_router(router) {
    // A finished answer must not be destroyed by a reset when the client's
    // request carried input that was never read.
    SetLingerOnClose(true);
    SetLingerOnlyAtRisk(true);
    if (int secs = web::g_headTimeout.Get()) m_deadline.ArmAfter(std::chrono::seconds(secs));
}

CHttpSocket::~CHttpSocket() {
    DiscardArchive();
    CloseFile();
}

void CHttpSocket::OnInput(const char* data, size_t len) {
    m_lines.Consume(Conn(), *this, data, len);
    NoteHeldInput();
}

void CHttpSocket::OnHeaderLine(const std::string& line) {
    if (m_ePhase == EPhase::kRequestLine) {
        ParseRequestLine(line);
    } else if (size_t colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        platform::LowerAscii(name);
        size_t v = colon + 1;
        while (v < line.size() && IsWhite(line[v])) ++v;
        m_lines.StoreHeader(Conn(), std::move(name), line.substr(v));
    }
}

bool CHttpSocket::OnLineTooLong() {
    if (m_ePhase != EPhase::kRequestLine && m_ePhase != EPhase::kHead) return false;
    // Unread, the request line leaves the path and the query empty.
    SendError(400);
    EndAfterSend();
    return true;
}

void CHttpSocket::ParseRequestLine(const std::string& line) {
    size_t space = line.find(' ');
    if (space == std::string::npos ||
        !EqualNoCase(std::string_view(line).substr(0, space), "GET")) {
        SendError(400);
        EndAfterSend();
        return;
    }
    size_t begin = space + 1;
    while (begin < line.size() && IsWhite(line[begin])) ++begin;
    size_t end = line.find(' ', begin);
    if (end == std::string::npos) {
        end = line.size();
        while (end > begin && IsWhite(line[end - 1])) --end;
    }
    std::string_view target = std::string_view(line).substr(begin, end - begin);

    size_t question = target.find('?');
    if (question != std::string_view::npos) {
        m_request.m_strQuery = target.substr(question + 1);
        m_request.m_strPath = target.substr(0, question);
        ParseQuery();
    } else {
        m_request.m_strPath = target;
    }
    DecodePath();
    platform::ReplaceAll(m_request.m_strPath, "../", "");
    platform::ReplaceAll(m_request.m_strPath, "..\\", "");
    m_ePhase = EPhase::kHead;
}

void CHttpSocket::DecodePath() {
    std::string out = PercentDecode(m_request.m_strPath);
    // A zero byte ends the path, decoded or raw: the file system would
    // see only the bytes before it, while the routing tests saw them all.
    size_t nul = out.find('\0');
    if (nul != std::string::npos) out.resize(nul);
    m_request.m_strPath.swap(out);
}

void CHttpSocket::ParseQuery() {
    std::string_view rest(m_request.m_strQuery);
    for (;;) {
        size_t amp = rest.find('&');
        std::string_view piece = rest.substr(0, amp);
        size_t eq = piece.find('=');
        std::string name(piece.substr(0, eq));
        platform::LowerAscii(name);
        std::string value =
            eq == std::string_view::npos ? std::string() : std::string(piece.substr(eq + 1));
        if (!m_lines.StoreEntry(Conn(), m_request.m_params, std::move(name), std::move(value)))
            return;
        if (amp == std::string_view::npos) break;
        rest = rest.substr(amp + 1);
    }
}

void CHttpSocket::OnBlockEnd(std::string_view unread) {
    if (IsReceiveShut() || m_ePhase > EPhase::kHead) return;  // routing runs once
    if (TakeForwardedClient(unread)) return;                  // RouteRequest follows its name
    RouteRequest(unread);
}

void CHttpSocket::RouteRequest(std::string_view unread) {
    m_ePhase = EPhase::kAnswering;
    if (m_bOverShare) {
        // As a door member beyond its client's share is answered.
        ShutDownReceive();
        ArmSendTimeout();
        web::CAnswer busy = web::CAnswer::Error(503);
        Send(busy);
        if (WasAcceptedAlone()) FlushNow();
        return;
    }
    const web::CRoute& route = web::CRouter::Match(m_request);
    if (!route.bBeforeShutdown) {
        ShutDownReceive();
        ArmSendTimeout();
    }
    web::CAnswer answer = route.Answer(m_request, web::CRouteCall{*this, m_router, unread});
    if (answer.kind == web::CAnswer::EKind::kHandedOver) return;  // the door's now
    if (route.bBeforeShutdown) ShutDownReceive();
    Send(answer);
    if (WasAcceptedAlone()) FlushNow();
}

bool CHttpSocket::TakeForwardedClient(std::string_view unread) {
    if (!net::IsTrustedProxy(PeerAddr())) return false;
    m_request.m_bFromProxy = true;
    auto it = Header().find("x-forwarded-for");
    std::string client = it == Header().end() ? std::string() : net::ForwardedClient(it->second);
    // The proxy holds no share; the client it speaks for does.
    m_bOverShare =
        Document() && !Host().CountForwardedClient(Conn(), net::ForwardedPeerKey(client));
    if (client.empty()) return false;
    SetPeer(client, client);
    in_addr addr{};
    if (!Document() || !net::g_getHostName.Get() || inet_pton(AF_INET, client.c_str(), &addr) != 1)
        return false;  // an IPv6 client goes by its address
    std::string name;
    if (m_forwardedName.Start(addr, name, [this](const std::string& n) { OnForwardedName(n); })) {
        if (!name.empty()) SetPeerName(name);
        return false;
    }
    // The line loop clears the head and drops the rest once this returns:
    // both wait here, with the input held, for the name.
    m_ePhase = EPhase::kAwaitingName;
    m_lines.SwapHeader(m_heldHeader);
    m_strHeldInput.assign(unread);
    HoldInput(true);
    return true;
}

void CHttpSocket::OnForwardedName(const std::string& name) {
    if (!name.empty()) SetPeerName(name);
    m_lines.SwapHeader(m_heldHeader);
    m_heldHeader.clear();
    std::string unread;
    unread.swap(m_strHeldInput);
    // A door goes on reading; every other answer shuts the receiving side.
    HoldInput(false);
    RouteRequest(unread);
}

const std::string& CHttpSocket::Param(const char* name) const { return m_request.Param(name); }

void CHttpSocket::HandOver(CDoorSocket& door, const std::string& head, std::string_view unread) {
    WriteAccessLog(101);
    FlushAccessLog();  // the member may send its head at once
    // This request is over; it is destroyed when the loop pass ends.
    m_deadline.Cancel();
    door.Start(head, unread);
}

// While the worker runs, the connection waits for close notifications only:
// nothing is read or sent, and nothing spins. The worker's OnArchiveReady
// re-arms it for writing, and OnSend hands the archive to sending.
bool CHttpSocket::AwaitArchive(const CArchiveJob& job) {
    m_ePhase = EPhase::kAwaitingArchive;
    m_deadline.Cancel();  // the wait is ours, not the client's
    AsyncSelect(FD_CLOSE);
    if (StartLogArchive(this, job)) return true;
    m_ePhase = EPhase::kAnswering;
    unlink(job.strCopy.c_str());
    return false;
}

void CHttpSocket::PublishArchive(std::string path) {
    m_strSendPath = std::move(path);
    m_bArchiveReady.store(true, std::memory_order_release);
}

void CHttpSocket::OnArchiveReady() {
    if (HasSingleHolder()) {
        // Only the worker still holds the connection: its client went away
        // (OnClosed freed the mark) or the server is shutting down and the
        // document may be gone. Nothing will be sent.
        DiscardArchive();
    } else {
        AsyncSelect(FD_WRITE | FD_CLOSE);
    }
    Release();
}

bool CHttpSocket::OnWritable() {
    // An answer's log line is in the file before its first byte leaves.
    FlushAccessLog();
    if (m_ePhase != EPhase::kAwaitingArchive) return true;
    if (!m_bArchiveReady.load(std::memory_order_acquire)) {
        // Not ours to send yet: wait for the worker's call, not for
        // write readiness, which a level-triggered loop would spin on.
        AsyncSelect(FD_CLOSE);
        return false;
    }
    m_ePhase = EPhase::kAnswering;
    ArmSendTimeout();
    if (m_strSendPath.empty()) {
        // The worker could not write the archive whole; it left no file.
        SendUnavailable();
    } else {
        // Writes the access-log line and unlinks the archive, whose
        // descriptor now carries it to the end of the answer.
        SendFile(m_strSendPath, true);
        TakeArchive(m_strSendPath);
    }
    ReleaseMark();
    return false;
}

void CHttpSocket::OnClosed(ECause) {
    m_deadline.Cancel();
    if (m_ePhase == EPhase::kAwaitingArchive) ReleaseMark();
}

void CHttpSocket::DiscardArchive() {
    if (m_ePhase != EPhase::kAwaitingArchive || !m_bArchiveReady.load(std::memory_order_acquire))
        return;
    m_ePhase = EPhase::kAnswering;
    DeleteArchive(m_strSendPath);
}

void CHttpSocket::ReleaseMark() {
    if (CChannel* pChannel = Doc()->FindChannel(m_strRoom)) pChannel->ReleaseLogCopy(Param("key"));
}

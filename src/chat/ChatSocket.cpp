#include "chat/ChatSocket.h"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <unordered_map>

#include "chat/Channel.h"
#include "chat/ChatBlock.h"
#include "chat/ChatSettings.h"
#include "chat/DoorSocket.h"
#include "platform/Ascii.h"
#include "platform/Counters.h"
#include "platform/Memory.h"
#include "text/KanjiCode.h"

namespace {

const std::string kEmpty;

// The refused HTTP requests per address since its last log line; one line a
// minute per address at most, so that a page posting in a loop cannot fill
// the log.
struct CRefusals {
    std::chrono::steady_clock::time_point tLine;
    unsigned nSince = 0;
};
constexpr std::chrono::seconds kRefusalLineEvery{60};
constexpr size_t kRefusalsKept = 4096;

void CountRefusal(const std::string& addr) {
    static std::unordered_map<std::string, CRefusals> s_refusals;
    const auto now = std::chrono::steady_clock::now();
    if (s_refusals.size() >= kRefusalsKept) {
        for (auto it = s_refusals.begin(); it != s_refusals.end();)
            it = now - it->second.tLine >= kRefusalLineEvery ? s_refusals.erase(it) : std::next(it);
        if (s_refusals.size() >= kRefusalsKept) s_refusals.clear();
    }
    auto [it, bNew] = s_refusals.try_emplace(addr);
    CRefusals& r = it->second;
    ++r.nSince;
    if (!bNew && now - r.tLine < kRefusalLineEvery) return;
    fprintf(stderr,
            "chat port: closed %u HTTP request%s from %s unanswered (a web page posting to it)\n",
            r.nSince, r.nSince == 1 ? "" : "s", addr.c_str());
    fflush(stderr);
    r.tLine = now;
    r.nSince = 0;
}

}  // namespace

CChatSocket::CChatSocket(CConnection& conn, ETransport transport)
    : CConnectionCalls(conn), m_eTransport(transport) {
    Queue().SetBound(kMaxChatPending);
    if (int secs = chat::g_loginTimeout.Get()) m_loginDeadline.ArmAfter(std::chrono::seconds(secs));
}

CChatSocket::~CChatSocket() {
    if (m_pChannel) m_pChannel->Leave(this);
}

CChatSocket* CChatSocket::Of(const CConnection* pConn) {
    net::IProtocol* pProtocol = pConn->Protocol();
    if (auto* pDoor = dynamic_cast<CDoorSocket*>(pProtocol)) return &pDoor->Member();
    return &static_cast<CChatLineProtocol*>(pProtocol)->Member();
}

void CChatSocket::OnServiceStop() {
    if (m_eTransport == ETransport::kDoor)
        CDoorSocket::Of(*this).OnServiceStop();
    else
        EndAfterSend();
}

bool CChatSocket::IsHttpRequest(std::string_view line) const {
    if (m_eSeen == ESeen::kNothing) {
        // "METHOD target HTTP/1.x": a method is upper-case letters.
        size_t n = 0;
        while (n < line.size() && line[n] >= 'A' && line[n] <= 'Z') ++n;
        if (n > 0 && n < line.size() && line[n] == ' ' &&
            line.find(" HTTP/1.", n) != std::string_view::npos)
            return true;
    }
    return line.size() >= 5 && platform::EqualNoCase(line.substr(0, 5), "host:");
}

void CChatSocket::RefuseHttp() {
    platform::CountRefusal(platform::ERefusal::kCrossProtocol);
    CountRefusal(PeerAddr());
    SetLingerOnClose(false);
    End(ECause::kRefused);
}

bool CChatSocket::MayAnswerLong() {
    if (Output().Pending() <= kMaxAskAhead) return true;
    // No lingering close: draining what such a peer keeps sending would
    // cost the loop more than answering it did.
    SetLingerOnClose(false);
    End(ECause::kRefused);
    return false;
}

void CChatSocket::OnHeaderLine(const std::string& line) {
    if (m_eSeen != ESeen::kABlock && IsHttpRequest(line)) {
        RefuseHttp();
        return;
    }
    if (m_eSeen == ESeen::kNothing) m_eSeen = ESeen::kALine;
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string value =
            ConvertKanjiCode(std::string_view(line).substr(colon + 1), KANJI_SJIS, NEWLINE_NONE);
        value.erase(0, 2);
        m_lines.StoreHeader(Conn(), line.substr(0, colon), std::move(value));
    }
}

void* CChatLineProtocol::operator new(size_t size) {
    return platform::CPooledStorage<CChatLineProtocol>::Allocate(size);
}

void CChatLineProtocol::operator delete(void* p, size_t size) {
    platform::CPooledStorage<CChatLineProtocol>::Free(p, size);
}

void CChatSocket::OnInput(const char* data, size_t len) {
    m_lines.Consume(Conn(), *this, data, len);
    NoteHeldInput();
}

void CChatSocket::OnBlockEnd(std::string_view) {
    m_eSeen = ESeen::kABlock;
    Dispatch();
    // A member holds no line buffer between blocks: one kept from a login
    // storm would sit among the storm's freed buffers and pin their pages.
    m_lines.FreeLineBuffer();
}

bool CChatSocket::OnWritable() {
    CChannel::FlushLogs();
    return true;
}

void CChatSocket::SendQueuedNow() {
    if (Output().Empty() || ConnState() != EConnState::kReading) return;
    // The pass's chat-log lines are in their files before its chat leaves.
    CChannel::FlushLogs();
    if (!SendNow()) return;
    // Drained: as OnSendEmpty does, the member holds no buffer.
    platform::ReleaseFreeMemorySoon();
    Queue().Trim();
    AsyncSelect(FD_READ | FD_CLOSE);
}

int CChatSocket::OnSendEmpty() {
    // A drained member holds no buffer: with thousands of members, idle
    // buffers (and those grown for a burst, a long member list) would
    // otherwise be most of the server's memory. The next block sizes it.
    // What a burst leaves free (a login storm's member lists, a fan-out's
    // buffers, held at the heap's top while the server is busy) goes back
    // to the system once the burst is over.
    platform::ReleaseFreeMemorySoon();
    Queue().Trim();
    return SEND_IDLE;
}

const std::string& CChatSocket::GetValue(const std::string& key) const {
    auto it = Header().find(key);
    return it == Header().end() ? kEmpty : it->second;
}

void CChatSocket::SelectChannel() {
    const std::string& name = GetValue("DAT");
    CChatBlock reply("SRV");
    CChannel* pChannel = Doc() ? Doc()->FindChannel(name) : nullptr;
    if (pChannel) {
        pChannel->Join(this);
        reply.Add("RES", "OK");
        if (!pChannel->Password().empty()) reply.Add("PASS", "NEED");
        reply.AddDatLines(pChannel->Message());
    } else {
        reply.Add("RES", "ERR");
    }
    SendBlock(reply.Add("DAT", name).End());
}

void CChatSocket::SetLoggedIn(std::string name, std::string key) {
    m_bLogin = true;
    m_tLogin = time(nullptr);
    m_strUser = std::move(name);
    m_strKey = std::move(key);
}

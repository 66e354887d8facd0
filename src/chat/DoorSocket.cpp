#include "chat/DoorSocket.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "chat/Channel.h"
#include "chat/ChatBlock.h"
#include "chat/ShareUpload.h"
#include "platform/CodePage.h"

using platform::CEventLoop;

namespace {

bool g_bSweepArmed = false;
std::chrono::milliseconds g_pingAfter = CDoorSocket::kPingAfter;
std::chrono::milliseconds g_dropAfter = CDoorSocket::kDropAfter;

// A broadcast hands the same block to every member: the frame is made once
// and reused while the same bytes come again. A frame above this is let go
// when the loop pass ends, so that the cache never holds much for long.
constexpr size_t kKeepAtMost = 64 * 1024;
struct CFrameCache {
    std::string strBlock;
    std::string strFrame;
    bool bReleaseQueued = false;
};
CFrameCache& Cache() {
    static CFrameCache s_cache;
    return s_cache;
}

// The channel list, made again only when a channel, its password mark or a
// logged-in count may have changed: a flood of requests costs a copy each.
struct CListCache {
    uint64_t nLoginsVersion = 0;
    bool bMade = false;
    bool bCheckedThisPass = false;                       // names compared once per loop pass
    std::vector<std::pair<std::string, bool>> channels;  // name, password
    std::string strFrame;
};
CListCache& ListCache() {
    static CListCache s_cache;
    return s_cache;
}

std::string_view CutAtNul(std::string_view text) {
    if (const void* nul = memchr(text.data(), 0, text.size()))
        text = text.substr(0, static_cast<const char*>(nul) - text.data());
    return text;
}

}  // namespace

CDoorSocket::CDoorSocket(CConnection& conn) : m_chat(conn, CChatSocket::ETransport::kDoor) {}

CDoorSocket::~CDoorSocket() { KeepAliveList().remove(this); }

CDoorSocket::CKeepAliveList& CDoorSocket::KeepAliveList() {
    // Never destroyed: members may outlive static destruction at exit.
    static auto* s_list = new CKeepAliveList;
    return *s_list;
}

void CDoorSocket::SetKeepAlive(std::chrono::milliseconds pingAfter,
                               std::chrono::milliseconds dropAfter) {
    g_pingAfter = std::max(pingAfter, std::chrono::milliseconds(1));
    g_dropAfter = std::max(dropAfter, g_pingAfter + std::chrono::milliseconds(1));
}

void CDoorSocket::Start(std::string_view switchingHead, std::string_view unread) {
    m_tLastInput = Clock::now();
    Conn().SetLargeReads();  // from a buffer shared by all: an idle member holds none
    // The close frame must reach the page: a reset from input arriving
    // after it would destroy it.
    Conn().SetLingerOnClose(true);
    // The upgraded web connection lingered only at risk; a door peer is
    // expected to answer the close frame.
    Conn().SetLingerOnlyAtRisk(false);
    KeepAliveList().push_back(this);
    ArmSweep();
    Conn().SendText(switchingHead);
    if (!unread.empty()) ConsumeFrames(unread.data(), unread.size());
}

void CDoorSocket::OnClosed(ECause) {
    KeepAliveList().remove(this);
    if (m_pShare) m_pShare->m_writer.Abort();  // a half file never stays
}

void CDoorSocket::OnInput(const char* data, size_t len) {
    m_tLastInput = Clock::now();
    if (m_eDoor == EDoorState::kPinged) m_eDoor = EDoorState::kOpen;
    ConsumeFrames(data, len);
}

void CDoorSocket::ReleaseHeldInput() {
    m_chat.ReleaseHeldInput();
    m_reader = ws::CWebSocketReader();
    std::string().swap(m_strBacklog);
}

void CDoorSocket::PostResume() {
    Conn().HoldInput(true);
    Conn().AddRef();
    CEventLoop::Instance().Post([this] {
        if (Conn().IsOpen() && !Conn().IsClosingOrDropped() && !Conn().IsFinishing()) {
            std::string work;
            work.swap(m_strBacklog);
            ConsumeFrames(work.data(), work.size());
            if (m_strBacklog.empty() && Conn().IsOpen() && !Conn().IsClosingOrDropped()) {
                Conn().HoldInput(false);
                Conn().ProbeReceive();
            }
        }
        Conn().Release();
    });
}

void CDoorSocket::ConsumeFrames(const char* data, size_t len) {
    ConsumeFramesUnnoted(data, len);
    Conn().NoteHeldInput();
}

void CDoorSocket::ConsumeFramesUnnoted(const char* data, size_t len) {
    const char* end = data + len;
    for (int nMessages = 0;;) {
        switch (m_reader.Read(data, end)) {
            case ws::CWebSocketReader::kMore:
                return;
            case ws::CWebSocketReader::kText:
                OnMessage(m_reader.Message());
                m_reader.Shrink();
                if (Conn().IsFinishing() || !Conn().IsOpen() || Conn().IsClosingOrDropped()) return;
                if (++nMessages == kMessagesPerPass && data < end) {
                    m_strBacklog.assign(data, static_cast<size_t>(end - data));
                    PostResume();
                    return;
                }
                break;
            case ws::CWebSocketReader::kPing:
                SendFrame(ws::kOpPong, m_reader.Control());
                break;
            case ws::CWebSocketReader::kPong:
                break;
            case ws::CWebSocketReader::kBinary:
                OnSharePiece(m_reader.Piece());
                if (Conn().IsFinishing() || !Conn().IsOpen() || Conn().IsClosingOrDropped()) return;
                break;
            case ws::CWebSocketReader::kClose:
                SendClose(m_reader.CloseCode());  // the echo of the peer's code
                return;
            case ws::CWebSocketReader::kFail:
                SendClose(m_reader.FailCode());
                return;
        }
    }
}

void CDoorSocket::OnMessage(const std::string& message) {
    // The TCP member's line rules: LF ends a line, CR is dropped, the first
    // colon splits. The frame is the block: empty lines in it end nothing.
    m_chat.ClearHeader();
    CEntries entries;
    // The map made of a message is counted as a TCP member's block is: a
    // message of short keys takes many times its size.
    size_t nCost = 0;
    std::string line;
    size_t pos = 0;
    while (pos < message.size()) {
        size_t lf = message.find('\n', pos);
        size_t stop = lf == std::string::npos ? message.size() : lf;
        line.clear();
        for (size_t i = pos; i < stop; ++i)
            if (message[i] != '\r') line += message[i];
        pos = stop + 1;
        size_t colon = line.find(':');
        if (colon == std::string::npos) continue;  // empty lines included
        std::string value(CutAtNul(Utf8ToCp932Refs(std::string_view(line).substr(colon + 1))));
        if (colon + 1 + value.size() > CChatSocket::kMaxLine) {
            SendClose(ws::kCloseTooBig);
            return;
        }
        std::string key = line.substr(0, colon);
        nCost +=
            CChatSocket::kEntryCost + CChatSocket::HeapCost(key) + CChatSocket::HeapCost(value);
        if (nCost + HeldInput() > CConnection::kMaxHeldInput) {
            SendClose(ws::kCloseTooBig);
            return;
        }
        entries.insert_or_assign(std::move(key), std::move(value));
    }
    m_chat.SwapHeader(entries);
    m_chat.Dispatch();
    m_chat.ClearHeader();
}

void CDoorSocket::SendChannelList() {
    if (m_eDoor == EDoorState::kCloseSent) return;
    CListCache& cache = ListCache();
    if (cache.bMade && cache.bCheckedThisPass &&
        cache.nLoginsVersion == CChannel::LoginsVersion()) {
        Conn().SendBytes(cache.strFrame);
        return;
    }
    std::vector<const CChannel*> channels;
    if (IChatHost* pHost = static_cast<IChatHost*>(Conn().Document())) pHost->GetChannels(channels);
    // Names and passwords change outside the chat rules (the operator's
    // window, the settings): compared here, which costs no member walk,
    // and only once per loop pass (nothing outside the rules runs within one).
    if (!cache.bCheckedThisPass) {
        cache.bCheckedThisPass = true;
        CEventLoop::Instance().DeferInLoop([] { ListCache().bCheckedThisPass = false; });
    }
    bool bSame = cache.bMade && cache.nLoginsVersion == CChannel::LoginsVersion() &&
                 cache.channels.size() == channels.size();
    for (size_t i = 0; bSame && i < channels.size(); ++i)
        bSame = cache.channels[i].first == channels[i]->Name() &&
                cache.channels[i].second == !channels[i]->Password().empty();
    if (!bSame) {
        cache.channels.clear();
        for (const CChannel* c : channels)
            cache.channels.emplace_back(c->Name(), !c->Password().empty());
        cache.nLoginsVersion = CChannel::LoginsVersion();
        cache.strFrame.clear();
        ws::AppendFrame(cache.strFrame, ws::kOpText,
                        Cp932ToUtf8Refs(CutAtNul(MakeChannelList(channels))));
        cache.bMade = true;
    }
    Conn().SendBytes(cache.strFrame);
}

std::string CDoorSocket::MakeChannelList(const std::vector<const CChannel*>& channels) {
    CChatBlock block("LIST");
    int n = 0;
    for (const CChannel* c : channels) {
        int users = 0;
        for (const CChatSocket* p : c->Members())
            if (p->IsLoggedIn()) ++users;
        block.AddNumbered("NAME", n, c->Name())
            .AddNumbered("PASS", n, c->Password().empty() ? "NONE" : "NEED")
            .AddNumbered("USERS", n, std::to_string(users));
        ++n;
    }
    return block.Add("LINE", n).End();
}

void CChatSocket::SendDoorBlock(const std::string& block) {
    CDoorSocket::Of(*this).SendBlock(block);
}

void CDoorSocket::SendBlock(const std::string& block) {
    if (m_eDoor == EDoorState::kCloseSent) return;  // nothing may follow the close frame
    std::string_view text = CutAtNul(block);
    CFrameCache& cache = Cache();
    if (cache.strFrame.empty() || cache.strBlock != text) {
        cache.strBlock.assign(text);
        cache.strFrame.clear();
        ws::AppendFrame(cache.strFrame, ws::kOpText, Cp932ToUtf8Refs(text));
        if (text.size() > kKeepAtMost && !cache.bReleaseQueued) {
            cache.bReleaseQueued = true;
            CEventLoop::Instance().DeferInLoop([] {
                CFrameCache& c = Cache();
                c.bReleaseQueued = false;
                if (c.strBlock.size() <= kKeepAtMost) return;
                std::string().swap(c.strBlock);
                std::string().swap(c.strFrame);
            });
        }
    }
    Conn().SendBytes(cache.strFrame);
}

void CDoorSocket::SendFrame(ws::EOpcode opcode, std::string_view payload) {
    if (m_eDoor == EDoorState::kCloseSent) return;
    std::string frame;
    ws::AppendFrame(frame, opcode, payload);
    Conn().SendBytes(frame);
}

void CDoorSocket::OnEnding() { QueueCloseFrame(ws::kCloseNormal); }

void CDoorSocket::OnServiceStop() { SendClose(ws::kCloseGoingAway); }

void CDoorSocket::QueueCloseFrame(uint16_t code) {
    if (m_eDoor == EDoorState::kCloseSent) return;
    m_eDoor = EDoorState::kCloseSent;
    Conn().SendBytes(ws::MakeCloseFrame(code));
}

void CDoorSocket::SendClose(uint16_t code) {
    QueueCloseFrame(code);
    Conn().EndAfterSend();
}

void CDoorSocket::ArmSweep() {
    if (g_bSweepArmed || KeepAliveList().empty()) return;
    g_bSweepArmed = true;
    // A few sweeps per interval: a ping or a drop comes at most a fifth late.
    auto every = std::max(std::min(g_pingAfter, g_dropAfter - g_pingAfter) / 5,
                          std::chrono::milliseconds(10));
    CEventLoop::Instance().RunAfter(every, [] {
        g_bSweepArmed = false;
        Sweep();
        ArmSweep();
    });
}

void CDoorSocket::Sweep() {
    Clock::time_point now = Clock::now();
    std::vector<CDoorSocket*> silent;
    for (CDoorSocket* p : KeepAliveList()) {
        Clock::duration quiet = now - p->m_tLastInput;
        if (quiet >= g_dropAfter) {
            p->Conn().AddRef();
            silent.push_back(p);
        } else if (quiet >= g_pingAfter && p->m_eDoor == EDoorState::kOpen) {
            p->m_eDoor = EDoorState::kPinged;
            p->SendFrame(ws::kOpPing, {});
        }
    }
    // Closing takes a member out of the list: not while walking it.
    for (CDoorSocket* p : silent) {
        p->Conn().End(ECause::kTimeout);
        p->Conn().Release();
    }
}

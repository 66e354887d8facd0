#include "chat/ChatSocket.h"

#include "chat/Channel.h"
#include "chat/ChatBlock.h"
#include "net/Limits.h"
#include "text/KanjiCode.h"

namespace {

const std::string kEmpty;

// The commands of a connection that selected a channel. Without a channel
// the only command is SRV; anything not listed is dropped without a reply.
struct CChatCommand {
    std::string_view strCommand;
    bool bNeedsLogin;
    void (CChannel::*pHandler)(CChatSocket*);
};
constexpr CChatCommand kChannelCommands[] = {
    {"LOGIN", false, &CChannel::OnLogin}, {"LOGOFF", false, &CChannel::Leave},
    {"MSG", true, &CChannel::OnMsg},      {"USR", true, &CChannel::OnUsr},
    {"TEL", true, &CChannel::OnTel},
};

}  // namespace

CChatSocket::CChatSocket(IChatHost* pDoc) : CLineSocket(pDoc) {
    m_nMaxPending = kMaxChatPending;
    if (int secs = Limits().nLoginTimeout) m_loginDeadline.ArmAfter(std::chrono::seconds(secs));
}

CChatSocket::~CChatSocket() {
    if (m_pChannel) m_pChannel->Leave(this);
}

void CChatSocket::OnHeaderLine() {
    size_t colon = m_strLine.find(':');
    if (colon != std::string::npos) {
        std::string_view raw(m_strLine);
        std::string value = ConvertKanjiCode(raw.substr(colon + 1), KANJI_SJIS, NEWLINE_NONE);
        value.erase(0, 2);
        m_header.insert_or_assign(m_strLine.substr(0, colon), std::move(value));
    }
    m_strLine.clear();
}

int CChatSocket::OnSendEmpty() {
    // A drained member holds no buffer: with thousands of members, idle
    // buffers (and those grown for a burst, a long member list) would
    // otherwise be most of the server's memory. The next block sizes it.
    CByteBuffer().swap(m_sendBuffer);
    return SEND_IDLE;
}

const std::string& CChatSocket::GetValue(const std::string& key) const {
    auto it = m_header.find(key);
    return it == m_header.end() ? kEmpty : it->second;
}

void CChatSocket::Dispatch() {
    const std::string& cmd = GetValue("CMD");
    if (!m_pChannel) {
        if (cmd == "SRV") SelectChannel();
        return;
    }
    for (const CChatCommand& c : kChannelCommands) {
        if (cmd != c.strCommand) continue;
        if (!c.bNeedsLogin || m_bLogin) (m_pChannel->*c.pHandler)(this);
        return;
    }
}

void CChatSocket::SelectChannel() {
    const std::string& name = GetValue("DAT");
    CChatBlock reply("SRV");
    CChannel* pChannel = Doc() ? Doc()->FindChannel(name) : nullptr;
    if (pChannel) {
        pChannel->Join(this);
        reply.Add("RES", "OK");
        if (!pChannel->m_strPassword.empty()) reply.Add("PASS", "NEED");
        reply.AddDatLines(pChannel->m_strMessage);
    } else {
        reply.Add("RES", "ERR");
    }
    SendBlock(reply.Add("DAT", name).End());
}

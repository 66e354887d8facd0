#include "chat/ChatSocket.h"

#include <cstdio>

#include "chat/Channel.h"
#include "text/KanjiCode.h"

namespace {

const std::string kEmpty;

// A send buffer that grew for a burst (a long member list, a big message)
// goes back to its first size once drained: with thousands of members the
// grown buffers would otherwise be most of the server's memory.
constexpr size_t kShrinkAbove = CLineSocket::kInitialCapacity;

}  // namespace

CChatSocket::CChatSocket(IChatHost* pDoc) : CLineSocket(pDoc) { m_nMaxPending = kMaxChatPending; }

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
    if (m_sendBuffer.capacity() > kShrinkAbove)
        std::vector<char>(kInitialCapacity).swap(m_sendBuffer);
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
    if (cmd == "LOGIN") {
        m_pChannel->OnLogin(this);
    } else if (cmd == "LOGOFF") {
        m_pChannel->Leave(this);
    } else if (m_bLogin) {
        if (cmd == "MSG")
            m_pChannel->OnMsg(this);
        else if (cmd == "USR")
            m_pChannel->OnUsr(this);
        else if (cmd == "TEL")
            m_pChannel->OnTel(this);
    }
}

void CChatSocket::SelectChannel() {
    const std::string& name = GetValue("DAT");
    std::string reply;
    CChannel* pChannel = Doc() ? Doc()->FindChannel(name) : nullptr;
    if (pChannel) {
        pChannel->Join(this);
        reply = "CMD:SRV\nRES:OK\n";
        if (!pChannel->m_strPassword.empty()) reply += "PASS:NEED\n";
        AppendDatLines(reply, pChannel->m_strMessage);
        reply += "DAT:";
        reply += name;
        reply += "\n\n";
    } else {
        reply = "CMD:SRV\nRES:ERR\nDAT:" + name + "\n\n";
    }
    SendText(reply);
}

void CChatSocket::AppendDatLines(std::string& out, std::string_view text) {
    std::string copy;
    copy.reserve(text.size() + 1);
    for (char c : text)
        if (c != '\r') copy += c;
    while (!copy.empty() && copy.back() == '\n') copy.pop_back();
    copy += '\n';
    int n = 0;
    char num[32];
    for (size_t pos = 0; pos < copy.size(); ++n) {
        size_t lf = copy.find('\n', pos);
        snprintf(num, sizeof num, "DAT%d:", n);
        out += num;
        out.append(copy, pos, lf - pos);
        out += '\n';
        pos = lf + 1;
    }
    snprintf(num, sizeof num, "LINE:%d\n", n);
    out += num;
}

// The door's side of sharing a file: the SHARE command and the binary
// frames that follow it (ShareUpload.h).
#include "chat/ShareUpload.h"

#include <cstdlib>
#include <memory>

#include "chat/Channel.h"
#include "chat/ChatBlock.h"
#include "chat/DoorSocket.h"
#include "net/NetSettings.h"
#include "platform/EventLoop.h"

namespace {

constexpr size_t kMaxBase = 255;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The page sends the name percent-encoded, so that it crosses the Shift_JIS
// conversion whole.
std::string PercentDecoded(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        int hi, lo;
        if (text[i] == '%' && i + 2 < text.size() && (hi = HexValue(text[i + 1])) >= 0 &&
            (lo = HexValue(text[i + 2])) >= 0) {
            out += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// "http://" or "https://" and a host with its port, nothing else: the text
// goes into a message every member's page shows as a link.
bool IsBaseAddress(const std::string& base) {
    size_t start = base.rfind("http://", 0) == 0 ? 7 : base.rfind("https://", 0) == 0 ? 8 : 0;
    if (!start || base.size() == start || base.size() > kMaxBase) return false;
    for (size_t i = start; i < base.size(); ++i) {
        char c = base[i];
        bool bOk = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
        if (!bOk) return false;
    }
    return true;
}

bool ParseSize(const std::string& text, int64_t& n) {
    if (text.empty() || text.size() > 18) return false;
    n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    return true;
}

std::chrono::milliseconds StallAfter() {
    return std::chrono::milliseconds(static_cast<int64_t>(net::g_slowReader.Get()) * 1000);
}

}  // namespace

CShareUpload::CShareUpload(CDoorSocket& owner) : m_stall([&owner] { owner.OnShareStalled(); }) {}

void CDoorSocket::ReplyShare(std::string_view res, std::string_view key, std::string_view value) {
    CChatBlock block("SHARE");
    block.Add("RES", res);
    if (!key.empty()) block.Add(key, value);
    SendBlock(block.End());
}

void CDoorSocket::OnShare() {
    if (!m_chat.GetValue("STOP").empty()) {
        // The page gave up: nothing of it stays, and no more bytes may come.
        m_pShare.reset();
        m_reader.AcceptBinary(false);
        ReplyShare("ERR", "ERR", "STOPPED");
        return;
    }
    if (!m_chat.IsLoggedIn() || !m_chat.Channel()) return ReplyShare("ERR", "ERR", "MEMBER");
    if (m_pShare) return ReplyShare("ERR", "ERR", "BUSY");
    int64_t nSize = 0;
    if (!ParseSize(m_chat.GetValue("SIZE"), nSize)) return ReplyShare("ERR", "ERR", "SIZE");
    const std::string& base = m_chat.GetValue("BASE");
    if (!IsBaseAddress(base)) return ReplyShare("ERR", "ERR", "BASE");

    auto upload = std::make_unique<CShareUpload>(*this);
    using ERefusal = chat::CShareWriter::ERefusal;
    switch (upload->m_writer.Begin(m_chat.Channel()->Name(), m_chat.User(),
                                   PercentDecoded(m_chat.GetValue("NAME")), nSize)) {
        case ERefusal::kNone:
            break;
        case ERefusal::kLimit:
            return ReplyShare("ERR", "ERR", "LIMIT");
        case ERefusal::kQuota:
            return ReplyShare("ERR", "ERR", "QUOTA");
        case ERefusal::kDisk:
            return ReplyShare("ERR", "ERR", "DISK");
    }
    upload->m_strBase = base;
    m_pShare = std::move(upload);
    ReplyShare("OK", "ID", m_pShare->m_writer.Info().strId);
    if (nSize == 0) return FinishShare();
    m_reader.AcceptBinary(true);
    if (StallAfter().count() > 0) m_pShare->m_stall.ArmAfter(StallAfter());
}

void CDoorSocket::OnSharePiece(std::string_view piece) {
    if (!m_pShare) {
        // A frame begun during an upload that goes on past its end: bytes
        // nobody announced.
        SendClose(ws::kClosePolicy);
        return;
    }
    if (StallAfter().count() > 0) m_pShare->m_stall.ArmAfter(StallAfter());
    if (m_pShare->m_nDiscard > 0) {
        if (static_cast<int64_t>(piece.size()) > m_pShare->m_nDiscard) {
            SendClose(ws::kClosePolicy);
            return;
        }
        m_pShare->m_nDiscard -= static_cast<int64_t>(piece.size());
        if (m_pShare->m_nDiscard == 0) {
            m_pShare.reset();
            m_reader.AcceptBinary(false);
        }
        return;
    }
    chat::CShareWriter& writer = m_pShare->m_writer;
    if (static_cast<int64_t>(piece.size()) > writer.Left()) {
        // More than the page announced: the bound it agreed to.
        m_pShare.reset();
        SendClose(ws::kClosePolicy);
        return;
    }
    int64_t nLeft = writer.Left() - static_cast<int64_t>(piece.size());
    if (!writer.Write(piece)) {
        // The rest is let through unread, so the page hears why and the
        // door stays open.
        ReplyShare("ERR", "ERR", "DISK");
        m_pShare->m_nDiscard = nLeft;
        if (nLeft == 0) {
            m_pShare.reset();
            m_reader.AcceptBinary(false);
        }
        return;
    }
    if (writer.Left() == 0) FinishShare();
}

void CDoorSocket::FinishShare() {
    std::unique_ptr<CShareUpload> upload = std::move(m_pShare);
    m_reader.AcceptBinary(false);
    if (m_chat.IsLoggedIn() && m_chat.Channel())
        upload->m_writer.SetChannel(m_chat.Channel()->Name());
    // Gone from the channel meanwhile: the file has nobody to announce it.
    if (!m_chat.IsLoggedIn() || !m_chat.Channel() || !upload->m_writer.Finish()) {
        upload->m_writer.Abort();
        ReplyShare("ERR", "ERR", "DISK");
        return;
    }
    const chat::CShareInfo& info = upload->m_writer.Info();
    const std::string address = upload->m_strBase + chat::SharePath(info);
    ReplyShare("DONE", "DAT", address);
    // Said as the member's own MSG, through the one command table, so that
    // the chat log, the history and every client see an ordinary message.
    CEntries entries{{"CMD", "MSG"}, {"DAT", address}};
    m_chat.SwapHeader(entries);
    m_chat.Dispatch();
    m_chat.ClearHeader();
}

void CDoorSocket::OnShareStalled() {
    // Called from the upload's own deadline: the upload goes when the pass
    // ends, its half file now.
    m_pShare->m_writer.Abort();
    std::shared_ptr<CShareUpload> dying(std::move(m_pShare));
    platform::CEventLoop::Instance().DeferInLoop([dying] {});
    Conn().End(ECause::kTimeout);
}

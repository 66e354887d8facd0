#include "chat/Channel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <utility>

#include "chat/Bans.h"
#include "chat/ChatBlock.h"
#include "chat/ChatSettings.h"
#include "chat/ChatSocket.h"
#include "chat/ChatTexts.h"
#include "chat/GuessThrottle.h"
#include "chat/LogHistory.h"
#include "platform/Ascii.h"
#include "platform/CodePage.h"
#include "platform/Counters.h"
#include "platform/EventLoop.h"
#include "platform/Files.h"
#include "text/PasswordDigest.h"

namespace {

std::string LocalTime(const char* format) {
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    char buf[64];
    size_t n = strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

// The log file name takes the channel name in UTF-8, as file names are (a
// reference to a character Shift_JIS lacks as that character: café, not
// caf&#233;); a name that does not convert, or would reach into another
// folder, gets none.
std::string MakeLogPath(const std::string& name, const IChatHost* pDoc) {
    if (!pDoc) return "";
    std::string utf8;
    if (!Cp932ToUtf8(name, utf8)) return "";
    utf8 = ExpandCp932Refs(utf8);
    if (utf8.find('/') != std::string::npos) return "";
    return chat::g_chatLogDir.Get() + utf8 + LocalTime("_%y_%m%d_%H%M.txt");
}

// A peer's text as the chat log holds it: a member reads the log with
// tail or less, so no control byte of a name or a message goes in raw.
std::string LogText(std::string_view text) {
    std::string out;
    platform::AppendLogText(out, text);
    return out;
}

long long SteadyMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Channels with gathered log lines, in the order of their first line.
std::vector<CChannel*> g_logQueue;
bool g_bLogFlushDeferred = false;

}  // namespace

CChannel::CChannel(const std::string& name, IChatHost* pDoc)
    : m_strName(name), m_strLogPath(MakeLogPath(name, pDoc)), m_pDoc(pDoc) {
    // The history a newcomer saw before the server stopped.
    chat::FillHistoryFromLogs(*this);
}

CChannel::CChannel(const CChannel& other)
    : m_strName(other.m_strName),
      m_strPassword(other.m_strPassword),
      m_strMessage(other.m_strMessage),
      m_strLogPath(other.m_strLogPath),
      m_nHistorySize(other.m_nHistorySize),
      m_history(other.m_history),
      m_bHistoryWrapped(other.m_bHistoryWrapped),
      m_nHistoryStart(other.m_nHistoryStart),
      m_nHistoryEnd(other.m_nHistoryEnd),
      m_pDoc(other.m_pDoc) {}

CChannel::~CChannel() {
    ++s_nLoginsVersion;
    // The members may not outlive us pointing here; they are told and closed.
    const std::string logoff = CChatBlock("LOGOFF").End();
    while (CChatSocket* p = m_members.front()) {
        m_members.remove(p);
        p->SetChannel(nullptr);
        p->SendBlock(logoff);
        p->EndAfterSend();
        p->Release();
    }
    CloseLog();
}

void CChannel::Join(CChatSocket* pSocket) {
    pSocket->AddRef();
    pSocket->SetChannel(this);
    m_members.push_back(pSocket);
}

void CChannel::Leave(CChatSocket* pSocket) {
    if (!m_members.contains(pSocket)) return;
    pSocket->SetChannel(nullptr);
    pSocket->EndAfterSend();
    if (pSocket->IsLoggedIn()) {
        ++s_nLoginsVersion;
        pSocket->SetLoggedOff();
        BroadcastDel(pSocket);
    }
    m_members.remove(pSocket);
    pSocket->Release();
}

void CChannel::BroadcastDel(CChatSocket* pSocket) {
    CChatBlock block("USR");
    block.Add("MODE", "DEL").Add("USER", pSocket->User());
    const std::string& text = block.End();
    WriteLog(LogText(pSocket->User()) + chat::Texts().strLoggedOff + "\r\n", true);
    for (CChatSocket* p : m_members)
        if (p != pSocket && p->IsLoggedIn()) p->SendBlock(text);
    NotifyViews();
}

void CChannel::BroadcastAdd(CChatSocket* pSocket) {
    CChatBlock block("USR");
    block.Add("MODE", "ADD").Add("USER", pSocket->User());
    const std::string& text = block.End();
    for (CChatSocket* p : m_members)
        if (p != pSocket && p->IsLoggedIn()) p->SendBlock(text);
}

void CChannel::SendUserList(CChatSocket* pSocket) {
    CChatBlock block("USR");
    block.Add("MODE", "ALL");
    int n = 0;
    for (CChatSocket* p : m_members)
        if (p->IsLoggedIn()) block.AddNumbered("USER", n++, p->User());
    block.Add("LINE", n);
    pSocket->SendBlock(block.End());
}

bool CChannel::IsNameFree(std::string_view name) const {
    for (const CChatSocket* p : m_members)
        if (p->User() == name) return false;
    return true;
}

void CChannel::OnLogin(CChatSocket* pSocket) {
    const chat::CChatTexts& texts = chat::Texts();
    const std::string& requested = pSocket->GetValue("USER");
    auto refuse = [&](const std::string& why, bool bLog = true) {
        CChatBlock reply("LOGIN");
        reply.Add("RES", "ERR").Add("DAT", why);
        if (bLog)
            WriteLog(LogText(requested) + "(" + LogText(pSocket->PeerName()) + ")" +
                         texts.strLoginFailed + "\r\n",
                     true);
        pSocket->SendBlock(reply.End());
        Leave(pSocket);
    };

    // Before the password: a banned peer gets no guesses either. The TCP
    // member hears the refusal its clients know (the name is not to be had
    // here); the door's page shows the door's own words.
    if (const chat::CBan* pBan = chat::Bans().Find(m_strName, requested, pSocket->PeerAddr())) {
        std::string why = texts.strNameTaken;
        if (pSocket->Transport() == CChatSocket::ETransport::kDoor) {
            why = texts.strBanned;
            if (pBan->tUntil) {
                char until[64], text[160];
                time_t t = static_cast<time_t>(pBan->tUntil);
                tm local{};
                localtime_r(&t, &local);
                strftime(until, sizeof until, "%Y-%m-%d %H:%M", &local);
                snprintf(text, sizeof text, texts.strBannedUntil.c_str(), until);
                why += text;
            }
        }
        refuse(why);
        return;
    }

    if (!m_strPassword.empty()) {
        // A guessing peer is refused unchecked, as if wrong; one log line
        // stands for its whole burst.
        bool bFirst = false;
        if (chat::GuessThrottle().IsThrottled(m_strName, pSocket->PeerAddr(), bFirst)) {
            platform::CountRefusal(platform::ERefusal::kGuessThrottle);
            refuse(texts.strWrongPassword, bFirst);
            return;
        }
        if (MakePasswordDigest(pSocket->GetValue("PASS")) != m_strPassword) {
            chat::GuessThrottle().NoteWrong(m_strName, pSocket->PeerAddr());
            refuse(texts.strWrongPassword);
            return;
        }
        chat::GuessThrottle().NoteRight(m_strName, pSocket->PeerAddr());
    }

    if (requested.size() > CChatSocket::kMaxUserName) {
        refuse(texts.strNameTaken);
        return;
    }
    std::string name = requested;
    // A numbered name keeps to the bound too: its base gives way to the
    // suffix, a whole character at a time.
    const std::string_view base(requested.data(),
                                platform::ShiftJisPrefix(requested, CChatSocket::kMaxUserName - 2));
    for (int i = 0; i < kNameSuffixes && !IsNameFree(name); ++i)
        name = std::string(base) + "." + std::to_string(i);
    if (!IsNameFree(name)) {
        refuse(texts.strNameTaken);
        return;
    }

    ++s_nLoginsVersion;
    {
        auto it = pSocket->Header().find("KEY");
        pSocket->SetLoggedIn(name, it != pSocket->Header().end() ? it->second : std::string());
    }

    CChatBlock reply("LOGIN");
    reply.Add("RES", "OK").Add("USER", name);
    WriteLog(LogText(name) + "(" + LogText(pSocket->PeerName()) + ")" + texts.strLoggedIn + "\r\n",
             true);
    reply.Add("LINE", AppendHistory(reply));
    pSocket->SendBlock(reply.End());
    SendUserList(pSocket);
    BroadcastAdd(pSocket);
    NotifyViews();
}

void CChannel::OnMsg(CChatSocket* pSocket) {
    if (!MayTalk(pSocket)) return;
    Say(pSocket->User(), pSocket->GetValue("DAT"));
}

void CChannel::Announce(const std::string& from, const std::string& text) { Say(from, text); }

void CChannel::Say(const std::string& name, const std::string& text) {
    const std::string time = GetTimeStamp();
    CChatBlock block("MSG", 32 + name.size() + text.size());
    block.Add("USER", name).Add("DATE", time).Add("DAT", text);
    const std::string& out = block.End();

    // Sized once: a history slot keeps its line for as long as twenty
    // messages, so a doubled capacity would be held that long.
    static constexpr std::string_view kOpen = "(", kClose = ") ", kSays = " >> ", kEnd = "\r\n";
    std::string line;
    line.reserve(kOpen.size() + time.size() + kClose.size() + name.size() + kSays.size() +
                 text.size() + kEnd.size());
    line.append(kOpen).append(time).append(kClose).append(name).append(kSays).append(text);
    line += kEnd;
    // The history keeps the text as said; only the file's copy is escaped.
    const auto isControl = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
    if (std::any_of(name.begin(), name.end(), isControl) ||
        std::any_of(text.begin(), text.end(), isControl))
        WriteLog("(" + time + ") " + LogText(name) + " >> " + LogText(text) + "\r\n", false);
    else
        WriteLog(line, false);
    line.resize(line.size() - 2);
    AddHistory(std::move(line));

    for (CChatSocket* p : m_members)
        if (p->IsLoggedIn()) {
            p->SendBlock(out);
            platform::CountUpOnLoop(platform::Counters().nMessages);
        }
}

void CChannel::OnTel(CChatSocket* pSocket) {
    if (!MayTalk(pSocket)) return;
    const std::string& target = pSocket->GetValue("TARGET");
    CChatBlock block("TEL");
    block.Add("DATE", GetTimeStamp())
        .Add("DAT", pSocket->GetValue("DAT"))
        .Add("USER", pSocket->User())
        .Add("TARGET", target);
    auto it = std::find_if(m_members.begin(), m_members.end(), [&](const CChatSocket* p) {
        return p->IsLoggedIn() && p->User() == target;
    });
    if (it != m_members.end()) {
        (*it)->SendBlock(block.End());
        pSocket->SendBlock(block.End());
    } else {
        pSocket->SendBlock(block.Add("RES", "ERR").End());
    }
}

void CChannel::OnUsr(CChatSocket* pSocket) {
    const std::string& wanted = pSocket->GetValue("NEW");
    const std::string old = pSocket->User();
    CChatBlock block("USR");
    block.Add("MODE", "CHANGE");
    if (wanted.size() > CChatSocket::kMaxUserName || !IsNameFree(wanted) ||
        chat::Bans().FindName(m_strName, wanted)) {
        pSocket->SendBlock(block.Add("RES", "ERR").Add("OLD", old).Add("NEW", wanted).End());
        return;
    }
    pSocket->SetUser(wanted);
    const std::string& text = block.Add("RES", "OK").Add("OLD", old).Add("NEW", wanted).End();
    const chat::CChatTexts& texts = chat::Texts();
    WriteLog(texts.strRename + LogText(old) + texts.strRenameArrow + LogText(wanted) + "\r\n",
             true);
    for (CChatSocket* p : m_members)
        if (p->IsLoggedIn()) p->SendBlock(text);
    NotifyViews();
}

CChatSocket* CChannel::FindMember(std::string_view name) const {
    for (CChatSocket* p : m_members)
        if (p->IsLoggedIn() && p->User() == name) return p;
    return nullptr;
}

void CChannel::Notice(CChatSocket* pSocket, const std::string& text) {
    CChatBlock block("MSG");
    block.Add("USER", m_pDoc ? m_pDoc->ServerName() : std::string())
        .Add("DATE", GetTimeStamp())
        .Add("DAT", text);
    pSocket->SendBlock(block.End());
}

void CChannel::Kick(CChatSocket* pSocket, const std::string& reason) {
    if (!m_members.contains(pSocket)) return;
    const chat::CChatTexts& texts = chat::Texts();
    std::string said = texts.strKickNotice;
    if (!reason.empty()) said += "\x81\x46" + reason;  // a full-width colon
    Notice(pSocket, said);
    if (pSocket->IsLoggedIn()) {
        std::string line =
            LogText(pSocket->User()) + "(" + LogText(pSocket->PeerName()) + ")" + texts.strKicked;
        if (!reason.empty()) line += "\x81\x46" + LogText(reason);
        WriteLog(line + "\r\n", true);
    }
    // As a channel's removal: the member hears LOGOFF and is closed; here
    // the others see it leave as well.
    m_members.remove(pSocket);
    pSocket->SetChannel(nullptr);
    pSocket->SendBlock(CChatBlock("LOGOFF").End());
    pSocket->EndAfterSend();
    if (pSocket->IsLoggedIn()) {
        ++s_nLoginsVersion;
        pSocket->SetLoggedOff();
        BroadcastDel(pSocket);
    }
    pSocket->Release();
}

bool CChatSocket::IsMuted() const {
    const long long nRate = chat::g_messageRate.Get();
    if (nRate <= 0 || m_flood.nCount <= nRate) return false;
    return SteadyMillis() - m_flood.nWindowStart < CChannel::kFloodWindowMs;
}

bool CChannel::MayTalk(CChatSocket* pSocket) {
    const long long nRate = chat::g_messageRate.Get();
    if (nRate <= 0) return true;
    CChatSocket::CFloodCount& f = pSocket->Flood();
    const long long now = SteadyMillis();
    if (f.nCount == 0 || now - f.nWindowStart >= kFloodWindowMs) {
        f.nWindowStart = now;
        f.nCount = 0;
    }
    if (++f.nCount <= nRate) return true;
    const chat::CChatTexts& texts = chat::Texts();
    if (f.nCount == nRate + 1) {
        // A second flooded window soon after the first: it will not stop.
        const bool bAgain = f.nLastFlood >= 0 && now - f.nLastFlood < kFloodMemoryMs;
        f.nLastFlood = now;
        if (!bAgain) {
            Notice(pSocket, texts.strFloodNotice);
            NotifyViews();  // its state shows as muted, until the window ends
            pSocket->FloodDeadline().ArmAfter(
                std::chrono::milliseconds(kFloodWindowMs - (now - f.nWindowStart)));
            return false;
        }
    } else if (f.nCount <= nRate * kFloodLogoff) {
        return false;
    }
    Kick(pSocket, texts.strFloodReason);
    return false;
}

void CChannel::AddHistory(std::string line) {
    // Moved in, so the slot lets go of the buffer of the line it held
    // before (copied into, it would keep the largest it ever held).
    m_history[m_nHistoryEnd] = std::move(line);
    ++m_nHistoryEnd;
    if (m_bHistoryWrapped) {
        if (++m_nHistoryStart == kHistorySlots) m_nHistoryStart = 0;
        if (m_nHistoryEnd == kHistorySlots) m_nHistoryEnd = 0;
    } else if (m_nHistoryEnd == kHistorySlots) {
        m_bHistoryWrapped = true;
        m_nHistoryStart = 1;
        m_nHistoryEnd = 0;
    }
    // The slot to be written next has just left the window.
    if (m_bHistoryWrapped) std::string().swap(m_history[m_nHistoryEnd]);
}

int CChannel::AppendHistory(CChatBlock& block) const {
    int n = 0;
    for (int i = m_nHistoryStart; i != m_nHistoryEnd; i = (i + 1) % kHistorySlots)
        block.AddNumbered("DAT", n++, m_history[i]);
    return n;
}

std::string CChannel::GetMemberText() const {
    std::string text;
    for (const CChatSocket* p : m_members) {
        if (!p->IsLoggedIn()) continue;
        text += p->User();
        text += ',';
    }
    return text;
}

std::string CChannel::GetTimeStamp() { return LocalTime("%H:%M"); }

void CChannel::WriteLog(std::string_view text, bool bWithTime) {
    if (m_strLogPath.empty()) return;
    if (m_hLogFile < 0) {
        m_hLogFile =
            platform::OpenRetry(m_strLogPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        if (m_hLogFile < 0) {
            m_logNotice.Failed(m_strLogPath, errno);  // the line is lost as a failed write is
            return;
        }
    }
    if (m_strPendingLog.empty()) {
        g_logQueue.push_back(this);
        if (!g_bLogFlushDeferred) {
            g_bLogFlushDeferred = true;
            platform::CEventLoop::Instance().DeferInLoop([] {
                g_bLogFlushDeferred = false;
                FlushLogs();
            });
        }
    }
    if (bWithTime) m_strPendingLog.append("(").append(GetTimeStamp()).append(") ");
    m_strPendingLog.append(text);
}

void CChannel::FlushLogs() {
    if (g_logQueue.empty()) return;
    std::vector<CChannel*> queue;
    queue.swap(g_logQueue);
    for (CChannel* p : queue) p->WritePendingLog();
    // The list's buffer is kept for the next pass unless a burst grew it.
    if (g_logQueue.empty() && queue.capacity() <= 1024) {
        queue.clear();
        queue.swap(g_logQueue);
    }
}

void CChannel::WritePendingLog() {
    // A pass's lines are a few hundred bytes: a burst's buffer goes back.
    m_logNotice.WritePending(m_hLogFile, m_strLogPath, m_strPendingLog, 512);
}

void CChannel::RestartLog() {
    CloseLog();
    m_strLogPath = MakeLogPath(m_strName, m_pDoc);
}

void CChannel::CloseLog() {
    // Every channel's lines, not only this one's: two channel objects may
    // share a file (the registry's copy), and lines never change order.
    FlushLogs();
    if (m_hLogFile < 0) return;
    close(m_hLogFile);
    m_hLogFile = -1;
}

void CChannel::NotifyViews() {
    if (m_pDoc) m_pDoc->UpdateAllViews(this);
}

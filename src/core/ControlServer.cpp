#include "core/ControlServer.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>

#include "chat/Channel.h"
#include "chat/ChatSettings.h"
#include "chat/ChatSocket.h"
#include "chat/LogHistory.h"
#include "core/AdminTexts.h"
#include "core/ChannelEdit.h"
#include "core/DocumentUI.h"
#include "core/MorvalenDoc.h"
#include "core/Service.h"
#include "platform/CodePage.h"
#include "platform/Files.h"
#include "web/WebSettings.h"

namespace {

std::string JsonString(const std::string& utf8) {
    std::string out = "\"";
    for (unsigned char c : utf8) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

std::string Utf8(const std::string& cp932) { return Cp932ToUtf8Lossy(cp932); }

// The server's own messages during a request: shown as always, and kept
// for the reply.
class CCaptureUI : public IDocumentUI {
public:
    CCaptureUI(CMorvalenDoc& doc) : m_doc(doc), m_pInner(doc.GetUI()) { doc.SetUI(this); }
    ~CCaptureUI() override { m_doc.SetUI(m_pInner); }
    void ShowMessage(int nId, const std::string& text, MessageIcon icon) override {
        std::string line;
        for (char c : text) line += c == '\n' ? ' ' : c;
        m_messages.push_back(line);
        if (m_pInner) m_pInner->ShowMessage(nId, text, icon);
    }
    void SetCaption(const std::string& text) override {
        if (m_pInner) m_pInner->SetCaption(text);
    }
    void UpdateViews(CChannel* pHint) override {
        if (m_pInner) m_pInner->UpdateViews(pHint);
    }
    void ChannelsChanged() override {
        if (m_pInner) m_pInner->ChannelsChanged();
    }
    bool IsEnglish() const override { return m_pInner && m_pInner->IsEnglish(); }
    std::vector<std::string> m_messages;

private:
    CMorvalenDoc& m_doc;
    IDocumentUI* m_pInner;
};

struct CReply {
    int nStatus = kCtlOk;
    std::string strText;
    std::string strJson;
    std::string Encode() const {
        std::string out = std::to_string(nStatus) + "\n" + strText;
        if (!out.empty() && out.back() != '\n') out += '\n';
        out += '\0';
        out += strJson.empty() ? "{\"ok\":" + std::string(nStatus == 0 ? "true" : "false") +
                                     ",\"message\":" + JsonString(strText) + "}"
                               : strJson;
        return out;
    }
};

CReply Refuse(const std::string& text, int nStatus = kCtlRefused) {
    CReply r;
    r.nStatus = nStatus;
    r.strText = text;
    return r;
}

// One UTF-8 character as "U+XXXX 'c'".
std::string DescribeCharacter(std::string_view ch) {
    uint32_t cp = static_cast<unsigned char>(ch[0]);
    if (ch.size() == 2) cp = cp & 0x1F;
    if (ch.size() == 3) cp = cp & 0x0F;
    if (ch.size() == 4) cp = cp & 0x07;
    for (size_t i = 1; i < ch.size(); ++i)
        cp = cp << 6 | (static_cast<unsigned char>(ch[i]) & 0x3F);
    char buf[32];
    snprintf(buf, sizeof buf, "U+%04X", cp);
    return std::string(buf) + " '" + std::string(ch) + "'";
}

// Terminal text (UTF-8) to the server's Shift_JIS, strictly: why is set,
// naming the first character that does not convert, when it fails.
bool ToSjis(const std::string& utf8, const char* what, std::string& out, std::string& why) {
    if (Utf8ToCp932(utf8, out)) return true;
    for (size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        std::string one;
        if (n == 0 || i + n > utf8.size() || !Utf8ToCp932(utf8.substr(i, n), one)) {
            if (n == 0 || i + n > utf8.size()) {
                why = std::string("the ") + what + " is not UTF-8 text";
            } else {
                why = std::string("the ") + what + " holds " +
                      DescribeCharacter(utf8.substr(i, n)) + ", which Shift_JIS lacks";
            }
            return false;
        }
        i += n;
    }
    why = std::string("the ") + what + " cannot be converted to Shift_JIS";
    return false;
}

std::string RefusalText(EChannelRefusal r, const std::string& nameUtf8) {
    switch (r) {
        case EChannelRefusal::NameEmpty:
            return "a channel name must not be empty";
        case EChannelRefusal::NameTaken:
            return "a channel named " + nameUtf8 + " exists";
        case EChannelRefusal::NameReserved:
            return nameUtf8 + " is a section of the server's own settings, not a channel name";
        case EChannelRefusal::NameControl:
            return "a channel name must not hold control characters";
        case EChannelRefusal::NoSuchChannel:
            return "no channel named " + nameUtf8;
        case EChannelRefusal::None:
            break;
    }
    return "";
}

std::string Duration(long long s) {
    char buf[64];
    if (s >= 86400)
        snprintf(buf, sizeof buf, "%lldd %02lld:%02lld:%02lld", s / 86400, s / 3600 % 24,
                 s / 60 % 60, s % 60);
    else
        snprintf(buf, sizeof buf, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    return buf;
}

std::string LocalIso(long long t) {
    time_t tt = static_cast<time_t>(t);
    tm local{};
    localtime_r(&tt, &local);
    char buf[64];
    strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
    return buf;
}

int MemberCount(const CChannel& c) {
    int n = 0;
    for (const CChatSocket* p : c.m_members) n += p->m_bLogin ? 1 : 0;
    return n;
}

std::string ServiceJson(bool bRunning, int nPort, const std::string& address) {
    return "{\"running\":" + std::string(bRunning ? "true" : "false") +
           ",\"port\":" + std::to_string(nPort) + ",\"address\":" + JsonString(address) + "}";
}

std::string ServiceText(const char* name, bool bRunning, int nPort, const std::string& address) {
    return std::string(name) + (bRunning ? "running" : "stopped") + ", port " +
           std::to_string(nPort) + ", " + (address.empty() ? "every address" : address) + "\n";
}

CReply Status(CMorvalenDoc& doc) {
    CReply r;
    char caption[128];
    snprintf(caption, sizeof caption, core::en::kCaptionFormat,
             doc.IsWebRunning() ? core::en::kRunning : core::en::kStopped,
             doc.IsChatRunning() ? core::en::kRunning : core::en::kStopped);
    const long long up = doc.GetUptimeSeconds();
    r.strText =
        std::string(caption) + "\n" + "version: " + MORVALEN_VERSION + "\n" +
        "uptime:  " + Duration(up) + "\n" + "pid:     " + std::to_string(getpid()) + "\n" +
        "settings: " + CMorvalenDoc::GetSettingsFile() + "\n" +
        "server name: " + Utf8(web::g_serverName.Get()) + "\n" +
        ServiceText("web:  ", doc.IsWebRunning(), core::g_webPort.Get(), core::g_webAddress.Get()) +
        ServiceText("chat: ", doc.IsChatRunning(), chat::g_chatPort.Get(),
                    core::g_chatAddress.Get());
    std::string channels;
    size_t nCount = 0;
    for (const CChannel& c : doc.m_pChatService->m_channels) {
        const int n = MemberCount(c);
        r.strText += "channel " + Utf8(c.m_strName) + ": " + std::to_string(n) +
                     (n == 1 ? " member" : " members") + "\n";
        channels += std::string(nCount++ ? "," : "") +
                    "{\"name\":" + JsonString(Utf8(c.m_strName)) +
                    ",\"members\":" + std::to_string(n) + "}";
    }
    if (!nCount) r.strText += "no channels\n";
    r.strJson =
        "{\"caption\":" + JsonString(caption) + ",\"version\":" + JsonString(MORVALEN_VERSION) +
        ",\"uptime\":" + std::to_string(up) + ",\"pid\":" + std::to_string(getpid()) +
        ",\"settings\":" + JsonString(CMorvalenDoc::GetSettingsFile()) +
        ",\"server_name\":" + JsonString(Utf8(web::g_serverName.Get())) + ",\"web\":" +
        ServiceJson(doc.IsWebRunning(), core::g_webPort.Get(), core::g_webAddress.Get()) +
        ",\"chat\":" +
        ServiceJson(doc.IsChatRunning(), chat::g_chatPort.Get(), core::g_chatAddress.Get()) +
        ",\"channels\":[" + channels + "]}";
    return r;
}

CReply Channels(CMorvalenDoc& doc) {
    CReply r;
    std::string list;
    size_t nCount = 0;
    for (const CChannel& c : doc.m_pChatService->m_channels) {
        const int n = MemberCount(c);
        std::string message = Utf8(c.m_strMessage);
        std::string shown;
        for (size_t i = 0; i < message.size(); ++i) {
            if (message[i] == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
            shown += message[i] == '\n' ? std::string("\\n") : std::string(1, message[i]);
        }
        r.strText += Utf8(c.m_strName) + "\t" + std::to_string(n) +
                     (n == 1 ? " member" : " members") +
                     (c.m_strPassword.empty() ? "" : "\tpassword") +
                     (shown.empty() ? "" : "\t" + shown) + "\n";
        list += std::string(nCount++ ? "," : "") + "{\"name\":" + JsonString(Utf8(c.m_strName)) +
                ",\"members\":" + std::to_string(n) +
                ",\"password\":" + (c.m_strPassword.empty() ? "false" : "true") +
                ",\"message\":" + JsonString(message) + "}";
    }
    if (!nCount) r.strText = "no channels\n";
    r.strJson = "{\"channels\":[" + list + "]}";
    return r;
}

CReply Members(CMorvalenDoc& doc, const std::map<std::string, std::string>& kv) {
    CReply r;
    const CChannel* pOnly = nullptr;
    if (auto it = kv.find("name"); it != kv.end()) {
        std::string name, why;
        if (!ToSjis(it->second, "name", name, why)) return Refuse(why);
        pOnly = doc.FindChannel(name);
        if (!pOnly) return Refuse("no channel named " + it->second);
    }
    std::string list;
    size_t nCount = 0;
    for (const CChannel& c : doc.m_pChatService->m_channels) {
        if (pOnly && &c != pOnly) continue;
        for (const CChatSocket* p : c.m_members) {
            if (!p->m_bLogin) continue;
            r.strText += Utf8(c.m_strName) + "\t" + Utf8(p->m_strUser) + "\t" + p->PeerAddr() +
                         "\t" + LocalIso(p->m_tLogin) + "\n";
            list += std::string(nCount++ ? "," : "") +
                    "{\"channel\":" + JsonString(Utf8(c.m_strName)) +
                    ",\"name\":" + JsonString(Utf8(p->m_strUser)) +
                    ",\"address\":" + JsonString(p->PeerAddr()) +
                    ",\"login\":" + JsonString(LocalIso(p->m_tLogin)) + "}";
        }
    }
    if (!nCount) r.strText = "no members\n";
    r.strJson = "{\"members\":[" + list + "]}";
    return r;
}

// The message as the window keeps it: CR LF between lines.
std::string MessageLines(const std::string& sjis) {
    std::string out;
    for (size_t i = 0; i < sjis.size(); ++i) {
        if (sjis[i] == '\r' && i + 1 < sjis.size() && sjis[i + 1] == '\n') continue;
        if (sjis[i] == '\n') {
            out += "\r\n";
            continue;
        }
        out += sjis[i];
    }
    return out;
}

// With the server's messages of the request (a save that could not be
// made) the change stands in memory but the request failed.
CReply Finish(const CCaptureUI& capture, const std::string& done) {
    CReply r;
    r.strText = done;
    for (const std::string& m : capture.m_messages) {
        r.strText += "\n" + m;
        r.nStatus = kCtlRefused;
    }
    return r;
}

CReply ChannelCommand(CMorvalenDoc& doc, const std::string& verb,
                      const std::map<std::string, std::string>& kv) {
    auto nameIt = kv.find("name");
    if (nameIt == kv.end()) return Refuse("a channel name is needed", kCtlUsage);
    const std::string& nameUtf8 = nameIt->second;
    CChannelChange change;
    std::string why;
    if (!ToSjis(nameUtf8, "name", change.strName, why)) return Refuse(why);
    if (verb == "channel-remove") {
        CCaptureUI capture(doc);
        EChannelRefusal r = RemoveChannelsChecked(doc, {change.strName});
        if (r != EChannelRefusal::None) return Refuse(RefusalText(r, nameUtf8));
        return Finish(capture, "removed channel " + nameUtf8);
    }
    if (auto it = kv.find("newname"); it != kv.end())
        if (!ToSjis(it->second, "new name", change.strNewName, why)) return Refuse(why);
    if (auto it = kv.find("message"); it != kv.end()) {
        std::string sjis;
        if (!ToSjis(it->second, "message", sjis, why)) return Refuse(why);
        change.bMessage = true;
        change.strMessage = MessageLines(sjis);
    }
    if (auto it = kv.find("password"); it != kv.end()) {
        if (!ToSjis(it->second, "password", change.strPassword, why)) return Refuse(why);
        change.password = CChannelChange::EPassword::Set;
    } else if (kv.count("nopassword")) {
        change.password = CChannelChange::EPassword::Clear;
    }
    CCaptureUI capture(doc);
    if (verb == "channel-add") {
        EChannelRefusal r = AddChannelChecked(doc, change);
        if (r != EChannelRefusal::None) return Refuse(RefusalText(r, nameUtf8));
        return Finish(
            capture,
            "added channel " + nameUtf8 +
                (change.password == CChannelChange::EPassword::Set ? " with a password" : ""));
    }
    EChannelRefusal r = ChangeChannelChecked(doc, change);
    if (r != EChannelRefusal::None)
        return Refuse(
            RefusalText(r, r == EChannelRefusal::NoSuchChannel ? nameUtf8 : kv.at("newname")));
    return Finish(capture, "changed channel " + nameUtf8);
}

CReply ServiceCommand(CMorvalenDoc& doc, const std::string& verb) {
    const bool bWeb = verb.rfind("web-", 0) == 0;
    const bool bStart = verb.size() > 5 && verb.substr(verb.size() - 5) == "start";
    const char* name = bWeb ? "web" : "chat";
    const bool bRunning = bWeb ? doc.IsWebRunning() : doc.IsChatRunning();
    if (bStart == bRunning)
        return Refuse(std::string("the ") + name + " service is already " +
                          (bRunning ? "running" : "stopped"),
                      kCtlOk);
    CCaptureUI capture(doc);
    // As the window's menu item: a toggle of the running state.
    if (bWeb)
        doc.OnWebServer();
    else
        doc.OnChatServer();
    const bool bNow = bWeb ? doc.IsWebRunning() : doc.IsChatRunning();
    CReply r;
    r.strText = std::string("the ") + name + " service is " + (bNow ? "running" : "stopped");
    for (const std::string& m : capture.m_messages) r.strText += "\n" + m;
    r.nStatus = bNow == bStart ? kCtlOk : kCtlRefused;
    return r;
}

}  // namespace

// Beside the real file, so that a link and its target find the same server
// (the lock is taken on the real file too).
std::string DefaultControlPath(const std::string& settingsFile) {
    return platform::RealFilePath(settingsFile) + ".sock";
}

std::string RunControlRequest(CMorvalenDoc& doc, const std::vector<std::string>& args) {
    if (args.empty()) return Refuse("no command", kCtlUsage).Encode();
    const std::string& verb = args[0];
    std::map<std::string, std::string> kv;
    for (size_t i = 1; i < args.size(); ++i) {
        size_t eq = args[i].find('=');
        kv[args[i].substr(0, eq)] = eq == std::string::npos ? "" : args[i].substr(eq + 1);
    }
    if (verb == "status") return Status(doc).Encode();
    if (verb == "channels") return Channels(doc).Encode();
    if (verb == "members") return Members(doc, kv).Encode();
    if (verb == "channel-add" || verb == "channel-set" || verb == "channel-remove")
        return ChannelCommand(doc, verb, kv).Encode();
    if (verb == "web-start" || verb == "web-stop" || verb == "chat-start" || verb == "chat-stop")
        return ServiceCommand(doc, verb).Encode();
    if (verb == "search-files") {
        // morvalenctl searches them itself: no search runs in the server.
        std::string name, why;
        auto it = kv.find("name");
        if (it == kv.end() || !ToSjis(it->second, "name", name, why))
            return Refuse(why.empty() ? "a channel name is needed" : why, kCtlUsage).Encode();
        const CChannel* p = doc.FindChannel(name);
        if (!p) return Refuse("no channel named " + it->second).Encode();
        CChannel::FlushLogs();
        CReply r;
        std::string list;
        for (const chat::CLogFile& f :
             chat::ListChannelLogs(chat::g_chatLogDir.Get(), name, p->m_strLogPath)) {
            r.strText += f.strPath + "\n";
            list += (list.empty() ? "" : ",") + JsonString(f.strPath);
        }
        r.strJson = "{\"files\":[" + list + "]}";
        return r.Encode();
    }
    if (verb == "reload") {
        CCaptureUI capture(doc);
        std::string summary;
        bool ok = doc.Reload(summary);
        CReply r;
        r.nStatus = ok ? kCtlOk : kCtlRefused;
        r.strText = summary;
        // Warnings of the reload (lines that are not Shift_JIS) come with it.
        for (const std::string& m : capture.m_messages)
            if (m != summary) r.strText += "\n" + m;
        return r.Encode();
    }
    return Refuse("unknown command " + verb, kCtlUsage).Encode();
}

bool CControlServer::Open(const std::string& path) {
    CMorvalenDoc& doc = m_doc;
    bool ok = m_socket.Open(path, [&doc](const std::vector<std::string>& args, bool bAllowed) {
        if (!bAllowed)
            return Refuse(
                       "permission denied: only root and the server's own user may use the "
                       "control socket")
                .Encode();
        return RunControlRequest(doc, args);
    });
    if (ok) return true;
    const int err = errno;
    if (IDocumentUI* pUI = doc.GetUI()) {
        char text[4096];
        snprintf(text, sizeof text,
                 doc.IsEnglish() ? core::en::kMsgControlFailed : core::kMsgControlFailed,
                 path.c_str(), strerror(err));
        pUI->ShowMessage(0, text, MessageIcon::Warning);
    }
    return false;
}

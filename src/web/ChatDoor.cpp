// The WebSocket door: a GET of /chat that asks for an upgrade leaves the web
// service and goes on as a chat member (chat/DoorSocket.h).
#include <cstdio>

#include "chat/DoorSocket.h"
#include "net/NoteThrottle.h"
#include "net/WebSocket.h"
#include "platform/Counters.h"
#include "web/HttpSocket.h"
#include "web/Routes.h"

namespace {

// What a peer sends goes into the journal escaped and cut, so that it can
// neither fake lines nor fill them.
constexpr size_t kMaxQuoted = 200;

std::string Escaped(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size() && i < kMaxQuoted; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (text.size() > kMaxQuoted) out += "...";
    return out;
}

std::string Quoted(std::string_view text) { return "\"" + Escaped(text) + "\""; }

// The one line on stderr of an Origin refusal, at most one per peer address
// a minute, in English or Japanese as the server's other messages.
void NoteForeignOrigin(const web::CHttpRequest& req) {
    // A misconfigured proxy refuses every browser: the operator must learn
    // why, but a peer that keeps trying writes one line a minute.
    static net::CNoteThrottle s_throttle;
    if (!s_throttle.Allow(req.PeerAddr())) return;
    auto it = req.Headers().find("origin");
    std::string_view origin = it == req.Headers().end() ? std::string_view() : it->second;
    while (!origin.empty() && (origin.back() == ' ' || origin.back() == '\t'))
        origin.remove_suffix(1);
    std::string scheme(origin.substr(0, origin.find("://")));
    ws::CSite site = ws::SiteOfRequest(req.Headers(), req.IsFromProxy(), scheme);
    std::string line =
        CHttpSocket::NoticesEnglish()
            ? "Morvalen: chat door refused to " + req.PeerAddr() + ": Origin " + Quoted(origin) +
                  " is not the site of " + std::string(site.header) + " " + Quoted(site.value)
            : "Morvalen: " + req.PeerAddr() + "のチャットの扉を拒否しました: Origin " +
                  Quoted(origin) + "は" + std::string(site.header) + " " + Quoted(site.value) +
                  "のサイトではありません";
    // Made of the peer's Host and Origin too.
    if (!site.text.empty()) line += " (" + Escaped(site.text) + ")";
    line += "\n";
    fputs(line.c_str(), stderr);
    fflush(stderr);
}

// The door's answer: the 101 that hands the connection to a member, or
// the refusal.
web::CAnswer AnswerUpgrade(const web::CHttpRequest& req, const web::CRouteCall& call) {
    CHttpSocket& conn = call.exchange;
    using web::CAnswer;
    ws::EUpgrade upgrade = ws::CheckUpgrade(req.Headers(), req.IsFromProxy());
    if (upgrade == ws::EUpgrade::kVersion) {
        // The one version spoken here, so that the client can retry with it.
        std::string headers;
        CHttpSocket::AppendHeader(headers, "Sec-WebSocket-Version", "13");
        CHttpSocket::AppendHeaderNumber(headers, "Content-length", 0);
        return CAnswer::Head(426, std::move(headers));
    }
    const bool bForeignOrigin = upgrade == ws::EUpgrade::kForeign;
    // A page that rebound its own name to this machine (or to the proxy in
    // front of it) is refused as a foreign page is.
    if (upgrade == ws::EUpgrade::kAccept && !conn.IsHostOfOurs()) upgrade = ws::EUpgrade::kForeign;
    if (upgrade != ws::EUpgrade::kAccept) {
        // Another site's page must not chat in its visitor's name.
        if (bForeignOrigin) NoteForeignOrigin(req);
        if (upgrade == ws::EUpgrade::kForeign) platform::CountRefusal(platform::ERefusal::kOrigin);
        return CAnswer::Error(upgrade == ws::EUpgrade::kForeign ? 403 : 400);
    }
    CDoorSocket* pDoor = conn.Host().CreateDoorMember(conn);
    // The chat service is stopped, or this address holds its share.
    if (!pDoor) return CAnswer::Error(503);
    // CheckUpgrade accepted the request, so its key is there.
    std::string head = ws::MakeSwitchingHead(req.Headers().at("sec-websocket-key"));
    head.insert(head.size() - 2, CHttpSocket::GuardHeaders(CAnswer::EGuard::kFramed));
    conn.HandOver(*pDoor, head, call.unread);
    return CAnswer::Of(CAnswer::EKind::kHandedOver);
}

}  // namespace

namespace web {

CAnswer AnswerDoor(const CHttpRequest& req, const CRouteCall& call) {
    CAnswer answer = AnswerUpgrade(req, call);
    answer.guard = CAnswer::EGuard::kFramed;
    return answer;
}

}  // namespace web

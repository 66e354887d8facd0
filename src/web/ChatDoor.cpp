// The WebSocket door: a GET of /chat that asks for an upgrade leaves the web
// service and goes on as a chat member (chat/DoorSocket.h). Any other request
// to /chat, a plain GET included, is routed as before.
#include "chat/DoorSocket.h"
#include "net/WebSocket.h"
#include "web/AccessLog.h"
#include "web/HttpSocket.h"

namespace {

constexpr char kDoorPath[] = "/chat";

}  // namespace

bool CHttpSocket::OpenChatDoor() {
    if (m_strPath != kDoorPath) return false;
    ws::EUpgrade upgrade = ws::CheckUpgrade(m_header);
    if (upgrade == ws::EUpgrade::kNone) return false;
    if (upgrade == ws::EUpgrade::kVersion) {
        // The one version spoken here, so that the client can retry with it.
        ShutDownReceive();
        std::string head = MakeStatusHead(426);
        AppendHeader(head, "Sec-WebSocket-Version", "13");
        AppendHeaderNumber(head, "Content-length", 0);
        SendText(head + "\r\n");
        return true;
    }
    // A page that rebound its own name to this machine is refused as a
    // foreign page is.
    if (upgrade == ws::EUpgrade::kAccept && !IsHostOfOurs()) upgrade = ws::EUpgrade::kForeign;
    if (upgrade != ws::EUpgrade::kAccept) {
        // Another site's page must not chat in its visitor's name.
        ShutDownReceive();
        SendError(upgrade == ws::EUpgrade::kForeign ? 403 : 400);
        return true;
    }
    CDoorSocket* pDoor = Doc()->CreateDoorMember(*this);
    if (!pDoor) {
        ShutDownReceive();
        SendError(503);  // the chat service is stopped, or this address holds its share
        return true;
    }
    WriteAccessLog(101);
    FlushAccessLog();  // the member may send its head at once
    pDoor->m_strPeerAddr = m_strPeerAddr;
    pDoor->m_strPeerName = m_strPeerName;
    std::string head = ws::MakeSwitchingHead(m_header["sec-websocket-key"]);
    pDoor->Adopt(Detach(), head, UnreadInput());
    // This request is over: leave the web service as a closed connection
    // does (the descriptor is the member's now, so nothing is closed).
    OnClose(0);
    return true;
}

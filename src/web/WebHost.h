// What the web service needs of the document above it: the door's new chat
// member, and (through IChatHost) the channels of the room-log download.
// The document (core) implements it. The settings the answers use are the
// web layer's own (web/WebSettings.h).
#pragma once

#include <string>

#include "chat/ChatHost.h"

class CConnection;
class CDoorSocket;
class CHttpSocket;

class IWebHost : public IChatHost {
public:
    // The WebSocket door's upgrade: from's connection leaves the web service
    // for the chat service with a new chat member as its protocol (from is
    // destroyed when the loop pass ends). Null, and nothing changed, while
    // chat is stopped, or when from's address holds as many chat
    // connections as one address may.
    virtual CDoorSocket* CreateDoorMember(CHttpSocket& from) = 0;
    // A trusted proxy's request whose head named its client: conn counts
    // against that peer (net::ForwardedPeerKey) in the web service from now
    // on; false, and nothing counted, when the peer holds its share.
    virtual bool CountForwardedClient(CConnection& conn, const std::string& key) = 0;

protected:
    ~IWebHost() = default;
};

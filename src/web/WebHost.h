// What the web service needs of the document above it: the settings the
// answers use, and (through IChatHost) the channels of the room-log
// download. The document (core) implements it.
#pragma once

#include <string>

#include "chat/ChatHost.h"

class CDoorSocket;
class CLineSocket;

class IWebHost : public IChatHost {
public:
    // A new chat member for the WebSocket door in place of the request
    // from, registered with the chat service (which holds its only
    // reference); null while chat is stopped, or when from's address holds
    // as many chat connections as one address may.
    virtual CDoorSocket* CreateDoorMember(const CLineSocket& from) = 0;
    virtual const std::string& GetWebRoot() const = 0;     // "WebSrv" "Root"
    virtual const std::string& GetSystemDir() const = 0;   // "WebSrv" "System"
    virtual const std::string& GetServerName() const = 0;  // "General" "SrvName"
    virtual int GetChatPort() const = 0;                   // "ChatSrv" "Port"
    // "WebSrv" "HostNames": names of this machine beyond its own, separated
    // by commas or blanks.
    virtual const std::string& GetHostNames() const = 0;

protected:
    ~IWebHost() = default;
};

// What the web service needs of the document above it: the settings the
// answers use, and (through IChatHost) the channels of the room-log
// download. The document (core) implements it.
#pragma once

#include <string>

#include "chat/ChatHost.h"

class CDoorSocket;

class IWebHost : public IChatHost {
public:
    // A new chat member for the WebSocket door, registered with the chat
    // service (which holds its only reference); null while chat is stopped.
    virtual CDoorSocket* CreateDoorMember() = 0;
    virtual const std::string& GetWebRoot() const = 0;     // "WebSrv" "Root"
    virtual const std::string& GetSystemDir() const = 0;   // "WebSrv" "System"
    virtual const std::string& GetServerName() const = 0;  // "General" "SrvName"
    virtual int GetChatPort() const = 0;                   // "ChatSrv" "Port"

protected:
    ~IWebHost() = default;
};

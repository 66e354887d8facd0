// What the web service needs of the document above it: the settings the
// answers use, and (through IChatHost) the channels of the room-log
// download. The document (core) implements it.
#pragma once

#include <string>

#include "chat/ChatHost.h"

class IWebHost : public IChatHost {
public:
    virtual const std::string& GetWebRoot() const = 0;     // "WebSrv" "Root"
    virtual const std::string& GetSystemDir() const = 0;   // "WebSrv" "System"
    virtual const std::string& GetServerName() const = 0;  // "General" "SrvName"
    virtual int GetChatPort() const = 0;                   // "ChatSrv" "Port"

protected:
    ~IWebHost() = default;
};

// What a listener needs of the service it accepts for: a new connection
// object of the service's kind, and its registration once accepted. The
// services (core) implement it.
#pragma once

class CLineSocket;

class INetService {
public:
    virtual CLineSocket* CreateConnection() = 0;
    // Takes one reference on pConn; the number of registered connections.
    virtual int AddConnection(CLineSocket* pConn) = 0;

protected:
    ~INetService() = default;
};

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
    // False when the peer of a just accepted pConn holds as many of the
    // service's connections as one address may (PerAddress): it is then
    // closed bare, as when descriptors run out.
    virtual bool AdmitPeer(const CLineSocket& conn) = 0;

protected:
    ~INetService() = default;
};

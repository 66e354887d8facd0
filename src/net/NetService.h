// What a listener needs of the service it accepts for: whether a peer just
// accepted may stay, a connection object of the service's kind around its
// descriptor, and its registration. The services (core) implement it.
#pragma once

#include <netinet/in.h>

class CConnection;

class INetService {
public:
    // An unopened connection of the service's kind (the listener attaches
    // the accepted descriptor).
    virtual CConnection* CreateConnection() = 0;
    // Takes one reference on pConn; the number of registered connections.
    virtual int AddConnection(CConnection* pConn) = 0;
    // False when peer, just accepted, holds as many of the service's
    // connections as one address may (PerAddress): its descriptor is then
    // closed bare, as when descriptors run out, and no connection is made.
    virtual bool AdmitPeer(const sockaddr_in& peer) = 0;

protected:
    ~INetService() = default;
};

// What a connection needs of the document that owns its service, declared
// here so that the connection layer never includes the document's. The
// document (core) implements it; tests may pass null (no lookups, nobody told).
#pragma once

class CConnection;

class IConnectionHost {
public:
    // Every close, by the peer or by the connection itself, once.
    virtual void ConnectionClosed(CConnection* pConn) = 0;

protected:
    ~IConnectionHost() = default;
};

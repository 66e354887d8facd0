// The per-service objects: they make the connections of their kind and hold
// one reference on every registered connection; the chat service also owns
// the channel registry.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/ChannelRegistry.h"
#include "net/IntrusiveList.h"
#include "net/LineSocket.h"
#include "net/NetService.h"
#include "web/Routes.h"

class CDoorSocket;
class CMorvalenDoc;

// A service's registered connections, oldest first; a close unlinks its
// connection in O(1) through the connection's own link.
using CConnectionList = CLineSocket::CServiceList;

class CService : public INetService {
public:
    explicit CService(CMorvalenDoc* pDoc) : m_pDoc(pDoc) {}
    virtual ~CService() = default;
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;

    int AddConnection(CLineSocket* pConn) override = 0;
    virtual void RemoveConnection(CLineSocket* pConn) = 0;
    CLineSocket* CreateConnection() override = 0;
    bool AdmitPeer(const CLineSocket& conn) override;
    // The per-address bound (PerAddress) for an IPv4 address in network
    // order: true when it may open one more connection here.
    bool AdmitsAddress(uint32_t nAddress) const;
    // pConn counts against nAddress until it is unregistered.
    void CountAddress(CLineSocket* pConn, uint32_t nAddress);

    CMorvalenDoc* m_pDoc;

protected:
    int Register(CConnectionList& list, CLineSocket* pConn);
    bool Unregister(CConnectionList& list, CLineSocket* pConn);
    // A peer that holds no share of PerAddress here.
    virtual bool IsExempt(const CLineSocket& /*conn*/) const { return false; }

private:
    std::unordered_map<uint32_t, int> m_perAddress;
    std::unordered_map<const CLineSocket*, uint32_t> m_addressOf;
};

class CWebService : public CService {
public:
    using CService::CService;
    ~CWebService() override;
    int AddConnection(CLineSocket* pConn) override;
    void RemoveConnection(CLineSocket* pConn) override;
    CLineSocket* CreateConnection() override;

    CConnectionList m_connections;

protected:
    // A trusted proxy (net/Forwarded.h) carries the connections of many
    // clients: it is exempt, and a door member behind it counts as the
    // client it names (CMorvalenDoc::CreateDoorMember).
    bool IsExempt(const CLineSocket& conn) const override;

private:
    web::CRouter m_router;  // its connections route through it
};

class CChatService : public CService, public CChannelRegistry {
public:
    explicit CChatService(CMorvalenDoc* pDoc);
    ~CChatService() override;
    int AddConnection(CLineSocket* pConn) override;
    void RemoveConnection(CLineSocket* pConn) override;
    CLineSocket* CreateConnection() override;
    // A member of the WebSocket door, made by the web service's upgrade.
    CDoorSocket* CreateDoorConnection();
    void CloseAllAfterSend();
    // Some open connection still has bytes to send.
    bool HasQueuedOutput() const;

    CConnectionList m_connections;
};

// The per-service objects: they make the connections of their kind and hold
// one reference on every registered connection; the chat service also owns
// the channel registry.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ChannelRegistry.h"
#include "net/Connection.h"
#include "net/IntrusiveList.h"
#include "net/NetService.h"
#include "platform/SettingValue.h"
#include "web/Routes.h"

class CDoorSocket;
class CMorvalenDoc;

// A service's registered connections, oldest first; a close unlinks its
// connection in O(1) through the connection's own link.
using CConnectionList = CConnection::CServiceList;

class CService : public INetService {
public:
    explicit CService(CMorvalenDoc* pDoc) : m_pDoc(pDoc) {}
    virtual ~CService() = default;
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;

    int AddConnection(CConnection* pConn) override = 0;
    virtual void RemoveConnection(CConnection* pConn) = 0;
    CConnection* CreateConnection() override = 0;
    bool AdmitPeer(const sockaddr_in& peer) override;
    // The per-address bound (PerAddress) for a peer (net::PeerKey, or
    // net::ForwardedPeerKey behind a proxy): true when it may open one more
    // connection here.
    bool AdmitsPeer(const std::string& key) const;
    // pConn counts against key until it is unregistered, in place of any
    // peer it counted against before.
    void CountPeer(CConnection* pConn, const std::string& key);

    // The section of the settings file whose keys are this service's (none:
    // nothing of the file restarts it).
    virtual const char* SettingsSection() const { return nullptr; }
    // Whether going from the running values to next must start the service
    // again: one of its section's keys whose change takes effect only then
    // (the keys say so themselves) differs.
    bool NeedsRestart(const platform::CSettingValues& running,
                      const platform::CSettingValues& next) const;

protected:
    // The document its connections are made with.
    CMorvalenDoc* Doc() const { return m_pDoc; }
    int Register(CConnectionList& list, CConnection* pConn);
    bool Unregister(CConnectionList& list, CConnection* pConn);
    // A peer (its address as text) that holds no share of PerAddress here.
    virtual bool IsExempt(const std::string& /*addr*/) const { return false; }

private:
    void Uncount(const CConnection* pConn);

    CMorvalenDoc* const m_pDoc;
    std::unordered_map<std::string, int> m_perAddress;
    std::unordered_map<const CConnection*, std::string> m_addressOf;
};

class CWebService : public CService {
public:
    using CService::CService;
    ~CWebService() override;
    int AddConnection(CConnection* pConn) override;
    void RemoveConnection(CConnection* pConn) override;
    CConnection* CreateConnection() override;
    const char* SettingsSection() const override { return "WebSrv"; }
    // Its registered connections; they come and go through the calls above.
    const CConnectionList& Connections() const { return m_connections; }

protected:
    // A trusted proxy (net/Forwarded.h) carries the connections of many
    // clients: it is exempt at the accept; once a request's head names its
    // client, the connection counts as that client (CountForwardedClient),
    // and so does a door member behind it (CMorvalenDoc::CreateDoorMember).
    bool IsExempt(const std::string& addr) const override;

private:
    web::CRouter m_router;  // its connections route through it
    CConnectionList m_connections;
};

class CChatService : public CService, public CChannelRegistry {
public:
    explicit CChatService(CMorvalenDoc* pDoc);
    ~CChatService() override;
    int AddConnection(CConnection* pConn) override;
    void RemoveConnection(CConnection* pConn) override;
    CConnection* CreateConnection() override;
    const char* SettingsSection() const override { return "ChatSrv"; }
    void CloseAllAfterSend();
    // Some open connection still has bytes to send.
    bool HasQueuedOutput() const;
    // Its registered connections; they come and go through the calls above.
    const CConnectionList& Connections() const { return m_connections; }

private:
    CConnectionList m_connections;
};

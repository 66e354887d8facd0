/*
 * Keeps three things in step for each service: its list of connections, the reference held on each
 * one, and the count of connections per address. Both services add and drop connections through
 * Register and Unregister, where a change in the list decides whether a reference and a count
 * change too. AdmitPeer only asks whether there is room; the count moves in Register, or through
 * CountPeer when a connection is charged to another key.
 */
#include "core/Service.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "chat/ChatSocket.h"
#include "chat/DoorSocket.h"
#include "core/MorvalenDoc.h"
#include "core/Settings.h"
#include "net/Connection.h"
#include "net/Forwarded.h"
#include "web/HttpSocket.h"

namespace {

// Unlinks before releasing, since the release may destroy the connection and its link with it.
void ReleaseAll(CConnectionList& list) {
    while (CConnection* p = list.front()) {
        list.remove(p);
        p->Release();
    }
}

}  // namespace

namespace {

// The key of a peer straight from its client (no proxy between).
bool DirectPeerKey(const sockaddr_in& addr, std::string& key) {
    char text[INET_ADDRSTRLEN];
    if (addr.sin_family != AF_INET || !inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text))
        return false;
    key = text;
    return true;
}

bool DirectPeerKey(const CConnection& conn, std::string& key) {
    sockaddr_in addr{};
    return conn.GetPeerAddress(addr) && DirectPeerKey(addr, key);
}

}  // namespace

bool CService::AdmitsPeer(const std::string& key) const {
    const int limit = core::g_perAddress.Get();
    if (limit <= 0) return true;
    auto it = m_perAddress.find(key);
    // With a limit of 3, an address holding 2 connections is admitted and one holding 3 is
    // refused.
    return it == m_perAddress.end() || it->second < limit;
}

bool CService::AdmitPeer(const sockaddr_in& peer) {
    std::string key;
    // A peer that yields no IPv4 key is admitted, and Register leaves it uncounted as well.
    return !DirectPeerKey(peer, key) || IsExempt(key) || AdmitsPeer(key);
}

void CService::CountPeer(CConnection* pConn, const std::string& key) {
    // Without this, emplace would keep the old key and the new key's count would never be taken
    // back.
    Uncount(pConn);
    m_addressOf.emplace(pConn, key);
    ++m_perAddress[key];
}

void CService::Uncount(const CConnection* pConn) {
    auto at = m_addressOf.find(pConn);
    if (at == m_addressOf.end()) return;
    auto count = m_perAddress.find(at->second);
    // The entry goes with its last connection, so the map holds only addresses in use; at->second
    // is needed here, so at is erased last.
    if (count != m_perAddress.end() && --count->second <= 0) m_perAddress.erase(count);
    m_addressOf.erase(at);
}

bool CService::NeedsRestart(const platform::CSettingValues& running,
                            const platform::CSettingValues& next) const {
    // A null section must not reach strcmp below.
    if (!SettingsSection()) return false;
    for (const platform::CSetting* p : ServerSettings())
        if (p->RestartsService() && strcmp(p->Section(), SettingsSection()) == 0 &&
            p->ValueText(running) != p->ValueText(next))
            return true;
    return false;
}

int CService::Register(CConnectionList& list, CConnection* pConn) {
    // A refused insertion takes neither reference nor count.
    if (!list.push_back(pConn)) return static_cast<int>(list.size());
    pConn->AddRef();
    std::string key;
    if (DirectPeerKey(*pConn, key) && !IsExempt(key)) CountPeer(pConn, key);
    return static_cast<int>(list.size());
}

bool CService::Unregister(CConnectionList& list, CConnection* pConn) {
    if (!list.remove(pConn)) return false;
    // Must precede Release: the pointer is the map key, and a later connection could reuse the
    // address.
    Uncount(pConn);
    pConn->Release();
    return true;
}

CWebService::~CWebService() { ReleaseAll(m_connections); }

int CWebService::AddConnection(CConnection* pConn) { return Register(m_connections, pConn); }

void CWebService::RemoveConnection(CConnection* pConn) { Unregister(m_connections, pConn); }

CConnection* CWebService::CreateConnection() {
    auto* pConn = new CConnection(Doc());
    pConn->SetProtocol(std::make_unique<CHttpSocket>(*pConn, m_router));
    return pConn;
}

bool CWebService::IsExempt(const std::string& addr) const { return net::IsTrustedProxy(addr); }

CChatService::CChatService(CMorvalenDoc* pDoc) : CService(pDoc), CChannelRegistry(pDoc) {}

CChatService::~CChatService() { ReleaseAll(m_connections); }

int CChatService::AddConnection(CConnection* pConn) { return Register(m_connections, pConn); }

void CChatService::RemoveConnection(CConnection* pConn) {
    // Checked here because Leave runs before Unregister makes its own check.
    if (!m_connections.contains(pConn)) return;
    // Only chat connections are registered here. Leaving first tells the
    // other members while the connection still exists.
    CChatSocket* pChat = CChatSocket::Of(pConn);
    if (pChat->Channel()) pChat->Channel()->Leave(pChat);
    Unregister(m_connections, pConn);
}

CConnection* CChatService::CreateConnection() {
    auto* pConn = new CConnection(Doc());
    pConn->SetProtocol(std::make_unique<CChatLineProtocol>(*pConn));
    return pConn;
}

void CChatService::CloseAllAfterSend() {
    for (CConnection* p : m_connections) CChatSocket::Of(p)->OnServiceStop();
}

bool CChatService::HasQueuedOutput() const {
    // Bytes left on a closed connection don't count.
    for (const CConnection* p : m_connections)
        if (!p->Output().Empty() && p->IsOpen()) return true;
    return false;
}

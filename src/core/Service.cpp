#include "core/Service.h"

#include <algorithm>

#include "chat/ChatSocket.h"
#include "chat/DoorSocket.h"
#include "core/MorvalenDoc.h"
#include "net/LineSocket.h"
#include "web/HttpSocket.h"

namespace {

int Register(std::list<CLineSocket*>& list, CLineSocket* pConn) {
    pConn->AddRef();
    list.push_back(pConn);
    return static_cast<int>(list.size());
}

bool Unregister(std::list<CLineSocket*>& list, CLineSocket* pConn) {
    auto it = std::find(list.begin(), list.end(), pConn);
    if (it == list.end()) return false;
    list.erase(it);
    pConn->Release();
    return true;
}

void ReleaseAll(std::list<CLineSocket*>& list) {
    for (CLineSocket* p : list) p->Release();
    list.clear();
}

}  // namespace

CWebService::~CWebService() { ReleaseAll(m_connections); }

int CWebService::AddConnection(CLineSocket* pConn) { return Register(m_connections, pConn); }

void CWebService::RemoveConnection(CLineSocket* pConn) { Unregister(m_connections, pConn); }

CLineSocket* CWebService::CreateConnection() { return new CHttpSocket(m_pDoc); }

CChatService::CChatService(CMorvalenDoc* pDoc) : CService(pDoc), CChannelRegistry(pDoc) {}

CChatService::~CChatService() { ReleaseAll(m_connections); }

int CChatService::AddConnection(CLineSocket* pConn) { return Register(m_connections, pConn); }

void CChatService::RemoveConnection(CLineSocket* pConn) {
    auto it = std::find(m_connections.begin(), m_connections.end(), pConn);
    if (it == m_connections.end()) return;
    // Only chat connections are registered here. Leaving first tells the
    // other members while the connection still exists.
    auto* pChat = static_cast<CChatSocket*>(pConn);
    if (pChat->m_pChannel) pChat->m_pChannel->Leave(pChat);
    m_connections.erase(it);
    pConn->Release();
}

CLineSocket* CChatService::CreateConnection() { return new CChatSocket(m_pDoc); }

CDoorSocket* CChatService::CreateDoorConnection() { return new CDoorSocket(m_pDoc); }

void CChatService::CloseAllAfterSend() {
    for (CLineSocket* p : m_connections) static_cast<CChatSocket*>(p)->OnServiceStop();
}

bool CChatService::HasQueuedOutput() const {
    for (const CLineSocket* p : m_connections)
        if (p->m_nPending > 0 && p->IsOpen()) return true;
    return false;
}

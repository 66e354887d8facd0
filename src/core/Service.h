// The per-service objects: they make the connections of their kind and hold
// one reference on every registered connection.
#pragma once

#include <list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "chat/Channel.h"

class CLineSocket;
class CMorvalenDoc;
namespace platform {
class CIniFile;
}

class CService {
public:
    explicit CService(CMorvalenDoc* pDoc) : m_pDoc(pDoc) {}
    virtual ~CService() = default;
    CService(const CService&) = delete;
    CService& operator=(const CService&) = delete;

    virtual int AddConnection(CLineSocket* pConn) = 0;
    virtual void RemoveConnection(CLineSocket* pConn) = 0;
    virtual CLineSocket* CreateConnection() = 0;

    CMorvalenDoc* m_pDoc;
};

class CWebService : public CService {
public:
    using CService::CService;
    ~CWebService() override;
    int AddConnection(CLineSocket* pConn) override;
    void RemoveConnection(CLineSocket* pConn) override;
    CLineSocket* CreateConnection() override;

    std::list<CLineSocket*> m_connections;
};

class CChatService : public CService {
public:
    using CService::CService;
    ~CChatService() override;
    int AddConnection(CLineSocket* pConn) override;
    void RemoveConnection(CLineSocket* pConn) override;
    CLineSocket* CreateConnection() override;
    void CloseAllAfterSend();

    void LoadChannels(const platform::CIniFile& ini);
    void SaveChannels(platform::CIniFile& ini) const;

    std::list<CLineSocket*> m_connections;
    std::list<CChannel> m_channels;  // by value, in creation order
};

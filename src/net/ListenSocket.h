// The listening socket of one service: for each waiting connection it asks
// the service for a connection object, accepts into it, resolves the peer and
// registers it. It knows nothing of the protocol.
#pragma once

#include "net/NetService.h"
#include "platform/AsyncSocket.h"

class CListenSocket : public platform::CAsyncSocket {
public:
    explicit CListenSocket(INetService* pService) : m_pService(pService) {}
    ~CListenSocket() override { Close(); }

    static constexpr int kAcceptBatch = 16;
    // The backlog the listeners are opened with.
    static constexpr int kBacklog = 5;

    void OnAccept(int err) override;

    INetService* m_pService;
};

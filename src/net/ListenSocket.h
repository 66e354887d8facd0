// The listening socket of one service: for each waiting connection it
// accepts the descriptor, asks the service whether the peer may stay and for
// a connection object around it, resolves the peer and registers it. It knows nothing of the
// protocol.
#pragma once

#include <sys/socket.h>

#include "net/NetService.h"
#include "platform/AsyncSocket.h"

class CListenSocket : public platform::CAsyncSocket {
public:
    explicit CListenSocket(INetService* pService) : m_pService(pService) {}
    ~CListenSocket() override { Close(); }

    static constexpr int kAcceptBatch = 16;
    // The backlog the listeners are opened with: the system's largest. With
    // the classic 5 the kernel drops handshakes whenever a flood of
    // connections (or one busy pass) fills the queue, and every client caught
    // then waits out SYN retries of 1, 3, 7, 15 seconds.
    static constexpr int kBacklog = SOMAXCONN;

    void OnAccept(int err) override;

private:
    INetService* m_pService;
    // One connection per notification while they come one at a time: a
    // second accept would only find the queue empty. A listener that is
    // ready again in the next pass kQueueRun times in a row has a queue,
    // and takes batches again.
    static constexpr int kQueueRun = 3;
    // Each batch that found nobody behind the first doubles the run asked
    // for next time, up to this; a batch that found a queue resets it.
    static constexpr int kMaxQueueRun = 48;
    bool m_bOneAtATime = false;
    int m_nReadyRun = 0;
    int m_nQueueRun = kQueueRun;
    uint64_t m_nLastPass = 0;
};

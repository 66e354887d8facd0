#include "net/ListenSocket.h"

#include "net/LineSocket.h"
#include "platform/Counters.h"
#include "platform/EventLoop.h"

void CListenSocket::OnAccept(int) {
    // A few connections per notification: the queue is emptied in a few
    // goes rather than one connection per loop pass.
    const uint64_t pass = platform::CEventLoop::Instance().PassNumber();
    // Ready again in the very next pass, a few passes in a row: a queue.
    // (A client that closes and connects again at once is ready in the next
    // pass now and then, a flood in every one.)
    m_nReadyRun = pass <= m_nLastPass + 1 ? m_nReadyRun + 1 : 0;
    m_nLastPass = pass;
    if (m_nReadyRun >= kQueueRun) m_bOneAtATime = false;
    const int nBatch = m_bOneAtATime ? 1 : kAcceptBatch;
    for (int i = 0; i < nBatch; ++i) {
        CLineSocket* conn = m_pService->CreateConnection();
        bool bAccepted = Accept(*conn);
        if (bAccepted && !m_pService->AdmitPeer(*conn)) {
            platform::CountRefusal(platform::ERefusal::kPerAddress);
            // Unregistered, the release closes it and tells nobody.
            conn->SetLingerOnClose(false);
            conn->Release();
            continue;
        }
        if (bAccepted) {
            // A peer whose name is still being looked up is registered all
            // the same; its input waits (held) for the name.
            conn->SetAcceptedAlone(m_bOneAtATime);
            conn->ResolvePeer();
            conn->AsyncSelect(FD_READ | FD_CLOSE);
            m_pService->AddConnection(conn);
        }
        conn->Release();
        if (!bAccepted) {
            // Level-triggered: whatever came after this look is told again.
            m_bOneAtATime = i <= 1;
            return;
        }
        conn->ProbeReceive();  // the service's reference keeps it alive
    }
}

#include "net/ListenSocket.h"

#include <unistd.h>

#include <algorithm>

#include "net/Connection.h"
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
    if (m_nReadyRun >= m_nQueueRun) m_bOneAtATime = false;
    const int nBatch = m_bOneAtATime ? 1 : kAcceptBatch;
    for (int i = 0; i < nBatch; ++i) {
        // The connection object is made only for a descriptor in hand: an
        // empty queue costs one accept4, not a connection built and thrown
        // away.
        sockaddr_in peer{};
        const int fd = AcceptDescriptor(peer);
        if (fd < 0) {
            // Level-triggered: whatever came after this look is told again.
            m_bOneAtATime = i <= 1;
            // A batch that found nobody behind the first was a client that
            // connects again at once (one at a time, in every pass): count
            // a longer run before the next try, or every connection of it
            // would cost a second accept4 that finds the queue empty.
            if (!m_bOneAtATime) {
                m_nQueueRun = kQueueRun;
            } else if (nBatch > 1) {
                m_nReadyRun = 0;
                m_nQueueRun = std::min(m_nQueueRun * 2, kMaxQueueRun);
            }
            return;
        }
        if (!m_pService->AdmitPeer(peer)) {
            platform::CountRefusal(platform::ERefusal::kPerAddress);
            close(fd);  // bare: nobody registered it, nobody is told
            continue;
        }
        CConnection* conn = m_pService->CreateConnection();
        conn->AttachAccepted(fd, peer);
        // A peer whose name is still being looked up is registered all the
        // same; its input waits (held) for the name.
        conn->SetAcceptedAlone(m_bOneAtATime);
        conn->ResolvePeer();
        conn->AsyncSelect(FD_READ | FD_CLOSE);
        m_pService->AddConnection(conn);
        conn->Release();
        conn->ProbeReceive();  // the service's reference keeps it alive
    }
}

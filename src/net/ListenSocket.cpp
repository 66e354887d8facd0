#include "net/ListenSocket.h"

#include "net/LineSocket.h"

void CListenSocket::OnAccept(int) {
    // A few connections per notification: the queue is emptied in a few
    // goes rather than one connection per loop pass.
    for (int i = 0; i < kAcceptBatch; ++i) {
        CLineSocket* conn = m_pService->CreateConnection();
        bool bAccepted = Accept(*conn);
        if (bAccepted && !m_pService->AdmitPeer(*conn)) {
            conn->SetLingerOnClose(false);
            conn->Close();
            conn->Release();
            continue;
        }
        if (bAccepted) {
            // A peer whose name is still being looked up is registered all
            // the same; its input waits (held) for the name.
            conn->ResolvePeer();
            conn->AsyncSelect(FD_READ | FD_CLOSE);
            m_pService->AddConnection(conn);
        }
        conn->Release();
        if (!bAccepted) return;
        conn->ProbeReceive();  // the service's reference keeps it alive
    }
}

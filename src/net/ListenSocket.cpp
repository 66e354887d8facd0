#include "net/ListenSocket.h"

#include "core/Service.h"
#include "net/LineSocket.h"

void CListenSocket::OnAccept(int) {
    CLineSocket* conn = m_pService->CreateConnection();
    if (Accept(*conn)) {
        conn->ResolvePeer();
        conn->AsyncSelect(FD_READ | FD_CLOSE);
        m_pService->AddConnection(conn);
    }
    conn->Release();
}

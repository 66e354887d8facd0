// The web service's two time bounds: a request head must be complete within
// HeadTimeout seconds of the accept, and an answer is closed once its client
// has taken no byte of it for SendTimeout seconds. Both close without a
// word: there is nobody reading to tell.
//
// "Taken" is judged at the client's end: the kernel's send buffer holds
// megabytes, and while the client drains it slowly the server may write
// nothing for a long time. So each check also looks at how much the kernel
// still holds; any change is progress.
#include "web/HttpSocket.h"
#include "web/WebSettings.h"

namespace {

// Checks per timeout: the close comes between 1 and 1.25 timeouts after
// the last byte taken.
constexpr int kChecksPerTimeout = 4;

std::chrono::milliseconds CheckInterval() {
    return std::chrono::milliseconds(web::g_sendTimeout.Get() * 1000 / kChecksPerTimeout);
}

}  // namespace

void CHttpSocket::ArmSendTimeout() {
    Queue().NoteTaken();
    m_nKernelUnsent = -1;
    if (web::g_sendTimeout.Get())
        m_deadline.ArmAfter(CheckInterval());
    else
        m_deadline.Cancel();
}

void CHttpSocket::OnDeadline() {
    if (m_ePhase == EPhase::kAwaitingArchive) return;
    if (IsReceiveShut() && web::g_sendTimeout.Get()) {
        auto now = std::chrono::steady_clock::now();
        long unsent = KernelUnsent();
        if (unsent != m_nKernelUnsent) {
            m_nKernelUnsent = unsent;
            Queue().NoteTaken();
        }
        if (now - Output().LastTaken() < std::chrono::seconds(web::g_sendTimeout.Get())) {
            m_deadline.ArmAfter(CheckInterval());
            return;
        }
    }
    // Nobody is reading: nothing to linger for.
    SetLingerOnClose(false);
    End(ECause::kTimeout);
}

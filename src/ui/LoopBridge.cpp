#include "ui/LoopBridge.h"

#include <QAbstractEventDispatcher>

#include "platform/EventLoop.h"

namespace ui {

CLoopBridge::CLoopBridge(platform::CEventLoop& loop, QObject* pParent)
    : QObject(pParent), m_loop(loop), m_notifier(loop.GetFd(), QSocketNotifier::Read) {
    m_timer.setSingleShot(true);
    connect(&m_notifier, &QSocketNotifier::activated, this, &CLoopBridge::RunPass);
    connect(&m_timer, &QTimer::timeout, this, &CLoopBridge::RunPass);
    // Before Qt sleeps, and when a processing round starts (some rounds
    // never sleep: processEvents() calls from a busy caller).
    if (auto* pDispatcher = QAbstractEventDispatcher::instance()) {
        connect(pDispatcher, &QAbstractEventDispatcher::aboutToBlock, this, &CLoopBridge::Schedule);
        connect(pDispatcher, &QAbstractEventDispatcher::awake, this, &CLoopBridge::Schedule);
    }
}

void CLoopBridge::RunPass() {
    // A handler that opened a modal loop must not be re-entered from it.
    if (m_bInPass) return;
    m_bInPass = true;
    m_loop.RunOnce(0);
    m_bInPass = false;
}

void CLoopBridge::Schedule() {
    const int ms = m_loop.NextTimeoutMs();
    if (ms < 0) {
        m_timer.stop();
    } else if (!m_timer.isActive() || m_timer.remainingTime() > ms) {
        m_timer.start(ms);
    }
}

}  // namespace ui

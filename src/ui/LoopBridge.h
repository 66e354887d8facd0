// Runs our event loop inside Qt's. A notifier on the epoll descriptor runs
// one pass whenever a socket (or a posted task, or a signal) has work; before
// Qt sleeps, in the main loop and in every modal dialog's loop alike, the
// end-of-pass work and the timers of our loop are looked at, so that text
// queued by a window action goes out without waiting for the next packet.
#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <QTimer>

namespace platform {
class CEventLoop;
}

namespace ui {

class CLoopBridge : public QObject {
    Q_OBJECT
public:
    explicit CLoopBridge(platform::CEventLoop& loop, QObject* pParent = nullptr);

    // One pass now, unless one is already running further up the stack.
    void RunPass();

private:
    void Schedule();

    platform::CEventLoop& m_loop;
    QSocketNotifier m_notifier;
    QTimer m_timer;
    bool m_bInPass = false;
};

}  // namespace ui

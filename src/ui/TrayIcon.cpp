#include "ui/TrayIcon.h"

#include <QApplication>
#include <QMouseEvent>
#include <QStyleHints>
#include <QWidget>

namespace ui {

CTrayIcon::CTrayIcon() {
    m_pendingClick.setSingleShot(true);
    connect(&m_pendingClick, &QTimer::timeout, this, [this] {
        // A busy desktop may run this late, with the second press still
        // waiting in the queue: that press was a double-click, so it is
        // taken before the menu is.
        m_bDeciding = true;
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        m_bDeciding = false;
        if (m_pendingButton == Qt::NoButton) return;  // it was
        m_pendingButton = Qt::NoButton;
        emit menuRequested();
    });
    connect(&m_icon, &QSystemTrayIcon::activated, this, &CTrayIcon::OnActivated);
}

CTrayIcon::~CTrayIcon() { Remove(); }

bool CTrayIcon::Add(const QIcon& icon) {
    if (m_bAdded) return true;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    m_icon.setIcon(icon);
    m_icon.setToolTip(tr("QuenServer"));
    m_icon.show();
    m_bAdded = m_icon.isVisible();
    if (!m_bAdded) return false;
    // Qt's XEmbed icon is a private top-level widget of this name; trays that
    // speak D-Bus have none and report through activated() alone.
    for (QWidget* pWidget : QApplication::topLevelWidgets()) {
        if (pWidget->objectName() == QLatin1String("QSystemTrayIconSys")) {
            m_pEmbedded = pWidget;
            pWidget->installEventFilter(this);
            break;
        }
    }
    return true;
}

void CTrayIcon::Remove() {
    m_pendingClick.stop();
    m_pendingButton = Qt::NoButton;
    if (m_pEmbedded) m_pEmbedded->removeEventFilter(this);
    m_pEmbedded = nullptr;
    if (!m_bAdded) return;
    m_icon.hide();
    m_bAdded = false;
}

void CTrayIcon::OnActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
            OnPress(Qt::LeftButton);
            break;
        case QSystemTrayIcon::Context:
            OnPress(Qt::RightButton);
            break;
        case QSystemTrayIcon::DoubleClick:
            OnDoubleClick();
            break;
        default:
            break;
    }
}

bool CTrayIcon::eventFilter(QObject* pWatched, QEvent* pEvent) {
    if (pWatched != m_pEmbedded) return false;
    const QEvent::Type type = pEvent->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseButtonDblClick) return false;
    const Qt::MouseButton button = static_cast<QMouseEvent*>(pEvent)->button();
    if (button != Qt::LeftButton && button != Qt::RightButton) return false;
    // Taken here, so that the icon's own handler reports nothing twice.
    if (type == QEvent::MouseButtonDblClick)
        OnDoubleClick();
    else
        OnPress(button);
    return true;
}

void CTrayIcon::OnPress(Qt::MouseButton button) {
    // Two presses of one button within the interval are a double-click,
    // whichever way the tray reports them.
    if ((m_pendingClick.isActive() || m_bDeciding) && m_pendingButton == button) {
        OnDoubleClick();
        return;
    }
    if (m_bDeciding) return;  // another button: the pending one decides first
    m_pendingButton = button;
    m_pendingClick.start(QGuiApplication::styleHints()->mouseDoubleClickInterval());
}

void CTrayIcon::OnDoubleClick() {
    m_pendingClick.stop();
    m_pendingButton = Qt::NoButton;
    emit showRequested();
}

}  // namespace ui

#include "ui/TrayIcon.h"

namespace ui {

CTrayIcon::CTrayIcon() {
    connect(&m_icon, &QSystemTrayIcon::activated, this, &CTrayIcon::OnActivated);
}

CTrayIcon::~CTrayIcon() { Remove(); }

bool CTrayIcon::Add(const QIcon& icon, QMenu* pMenu) {
    if (m_bAdded) return true;
    if (!QSystemTrayIcon::isSystemTrayAvailable()) return false;
    m_icon.setIcon(icon);
    m_icon.setToolTip(QStringLiteral("QuenServer"));
    m_icon.setContextMenu(pMenu);
    m_icon.show();
    m_bAdded = m_icon.isVisible();
    return m_bAdded;
}

void CTrayIcon::Remove() {
    if (!m_bAdded) return;
    m_icon.hide();
    m_icon.setContextMenu(nullptr);
    m_bAdded = false;
}

void CTrayIcon::OnActivated(QSystemTrayIcon::ActivationReason reason) {
    switch (reason) {
        case QSystemTrayIcon::Trigger:
            emit menuRequested();
            break;
        case QSystemTrayIcon::DoubleClick:
            emit showRequested();
            break;
        default:  // the right click's menu is opened by the tray (setContextMenu)
            break;
    }
}

}  // namespace ui

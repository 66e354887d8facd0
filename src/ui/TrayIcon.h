// The notification-area icon. It only turns the tray's mouse actions into
// two requests; the frame decides what they do. Desktops without a tray get
// no icon, and the frame then keeps its window reachable.
#pragma once

#include <QObject>
#include <QSystemTrayIcon>

class QMenu;

namespace ui {

class CTrayIcon : public QObject {
    Q_OBJECT
public:
    CTrayIcon();
    ~CTrayIcon() override;

    // Adds the icon once; false when the desktop has no tray. A right click
    // opens pMenu through the tray itself.
    bool Add(const QIcon& icon, QMenu* pMenu);
    void Remove();
    bool IsAdded() const { return m_bAdded; }

    // The tray's mouse action (the callback message of the tray).
    void OnActivated(QSystemTrayIcon::ActivationReason reason);

signals:
    void menuRequested();  // a single click
    void showRequested();  // a double click

private:
    QSystemTrayIcon m_icon;
    bool m_bAdded = false;
};

}  // namespace ui

// The notification-area icon. It only turns the tray's mouse actions into
// two requests; the frame decides what they do. Desktops without a tray get
// no icon, and the frame then keeps its window reachable.
#pragma once

#include <QObject>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

namespace ui {

class CTrayIcon : public QObject {
    Q_OBJECT
public:
    CTrayIcon();
    ~CTrayIcon() override;

    // Adds the icon once; false when the desktop has no tray.
    bool Add(const QIcon& icon);
    void Remove();
    bool IsAdded() const { return m_bAdded; }
    QString ToolTip() const { return m_icon.toolTip(); }

    // The tray's mouse action (the callback message of the tray).
    void OnActivated(QSystemTrayIcon::ActivationReason reason);

signals:
    // A single click of either button, once the double-click interval has
    // passed without a second one: opening the menu at once would let it grab
    // the pointer and swallow the second click of a double-click.
    void menuRequested();
    void showRequested();  // a double click of either button

protected:
    // On an XEmbed tray: the icon's own mouse presses and double-clicks, of
    // both buttons (QSystemTrayIcon reports no right double-click).
    bool eventFilter(QObject* pWatched, QEvent* pEvent) override;

private:
    void OnPress(Qt::MouseButton button);
    void OnDoubleClick();

    QSystemTrayIcon m_icon;
    QTimer m_pendingClick;  // runs from a first press until it counts as single
    Qt::MouseButton m_pendingButton = Qt::NoButton;
    bool m_bDeciding = false;  // the interval is over; queued input is read
    QPointer<QObject> m_pEmbedded;  // the icon's window on an XEmbed tray
    bool m_bAdded = false;
};

}  // namespace ui

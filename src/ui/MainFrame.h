// The main window: a small fixed frame around the channel list, with the
// main menu, its keys, the tray icon and the operator's message boxes. It is
// the document's window on the operator (IDocumentUI).
#pragma once

#include <QMainWindow>
#include <QPointer>
#include <map>

#include "core/DocumentUI.h"
#include "ui/TrayIcon.h"

class CMorvalenDoc;
class QAction;
class QMenu;

namespace ui {

class CMorvalenView;

// The program's icon (window, tray, about box).
QIcon AppIcon();

class CMainFrame : public QMainWindow, public IDocumentUI {
    Q_OBJECT
public:
    explicit CMainFrame(CMorvalenDoc* pDoc);
    ~CMainFrame() override;

    // Builds the menu, the view and the tray icon (the window creation).
    void Create();

    CMorvalenView* GetView() const { return m_pView; }
    CTrayIcon& GetTrayIcon() { return m_trayIcon; }
    // The fourth pop-up of the main menu, which is also the tray menu.
    QMenu* GetTrayMenu() const { return m_pTrayMenu; }
    QAction* GetCommand(int nId) const;
    // The address the about box shows and opens: the web service's own page.
    QUrl GetHomeUrl() const;

    // IDocumentUI
    void ShowMessage(int nId, const std::string& text, MessageIcon icon) override;
    // After a signal to stop, nobody may have to click: messages go to
    // stderr as one line each, as the headless server writes them.
    void SetMessagesToStderr() { m_bMessagesToStderr = true; }
    void SetCaption(const std::string& text) override;
    void UpdateViews(CChannel* pHint) override;
    void ChannelsChanged() override;
    bool IsEnglish() const override { return m_bEnglish; }

    void OnShowIPAddress();
    void OnAbout();
    void OnTrayMenu();
    void OnTrayShow();

signals:
    // The window was closed: the process is to end.
    void closed();

protected:
    // Whether minimising may hide the window: only with an icon to bring it
    // back by.
    virtual bool CanHideInTray() const { return m_trayIcon.IsAdded(); }
    void changeEvent(QEvent* pEvent) override;
    void closeEvent(QCloseEvent* pEvent) override;

private:
    bool m_bMessagesToStderr = false;
    QAction* AddCommand(QMenu* pMenu, int nId, const QString& text, const QKeySequence& key = {});
    void UpdateCommandStates();

    CMorvalenDoc* m_pDoc;
    CMorvalenView* m_pView = nullptr;
    QMenu* m_pTrayMenu = nullptr;
    std::map<int, QAction*> m_commands;
    CTrayIcon m_trayIcon;
    // The server's messages and the caption in English outside a Japanese
    // locale, as the window's own texts are.
    bool m_bEnglish;
};

}  // namespace ui

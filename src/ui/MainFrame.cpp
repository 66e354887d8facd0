/*
 * Joins the document to its window, menus and tray icon. The constructor makes only the bare
 * frame; Create then adds the commands, the view and the tray icon, in an order where each step
 * relies on the ones before. Commands are actions kept by number, shared by the menu bar and the
 * tray menu, and UpdateCommandStates sets their marks and enabling from the document and the
 * view's selection. Leaving is only announced, through the closed signal; ending the program is up
 * to whoever listens.
 */
#include "ui/MainFrame.h"

#include <QCloseEvent>
#include <QCursor>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMenu>
#include <QMenuBar>
#include <QUrl>
#include <cstdio>

#include "core/AdminTexts.h"
#include "core/Audit.h"
#include "core/MorvalenDoc.h"
#include "core/Settings.h"
#include "core/Strings.h"
#include "ui/AboutDlg.h"
#include "ui/IPAddressDlg.h"
#include "ui/MessageBox.h"
#include "ui/MorvalenView.h"
#include "ui/UiStrings.h"

// Resources of a static library must be registered by hand.
static void InitResources() { Q_INIT_RESOURCE(morvalen); }

namespace ui {

QIcon AppIcon() {
    // Has to run before the first ":/" path is used, since an unregistered resource gives an empty
    // icon and no error. Repeating it on later calls does no harm. The helper stands outside the
    // namespace because Q_INIT_RESOURCE does not work inside one.
    InitResources();
    QIcon icon(QStringLiteral(":/icons/morvalen.png"));
    icon.addFile(QStringLiteral(":/icons/morvalen-256.png"));
    return icon;
}

CMainFrame::CMainFrame(CMorvalenDoc* pDoc) : m_pDoc(pDoc), m_bEnglish(!core::IsJapaneseLocale()) {
    // Caption, system menu and minimise box; no resizing, no maximising.
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowMinimizeButtonHint |
                   Qt::WindowCloseButtonHint);
    setFixedSize(400, 125);
    setWindowTitle(QString::fromUtf8(core::kAppTitle));
    setWindowIcon(AppIcon());
}

CMainFrame::~CMainFrame() { m_trayIcon.Remove(); }

// Files the action under nId so that Create can connect it later; a second action with the same
// number would take the first one's place in the map. A key hint after a tab in the text is only
// for display, so it has to be changed together with key.
QAction* CMainFrame::AddCommand(QMenu* pMenu, int nId, const QString& text,
                                const QKeySequence& key) {
    auto* pAction = new QAction(text, this);
    pAction->setObjectName(QString::number(nId));
    if (!key.isEmpty()) {
        pAction->setShortcut(key);
        // The keys work while the window has the focus, menus open or not.
        addAction(pAction);
    }
    m_commands[nId] = pAction;
    pMenu->addAction(pAction);
    return pAction;
}

// Gives null for a number not added yet. Create uses the result unchecked, so there each command
// must be added before it is looked up.
QAction* CMainFrame::GetCommand(int nId) const {
    auto it = m_commands.find(nId);
    return it == m_commands.end() ? nullptr : it->second;
}

void CMainFrame::Create() {
    QMenuBar* pBar = menuBar();

    QMenu* pProduct = pBar->addMenu(QStringLiteral("&Morvalen"));
    AddCommand(pProduct, ID_CREATE_CHANNEL, tr("チャンネル作成(&N)\tCtrl+N"),
               QKeySequence("Ctrl+N"));
    // What a row's context menu does, for the selected rows (Delete is the
    // list's own key).
    AddCommand(pProduct, ID_EDIT_CHANNEL, UiText(kMenuEditChannel));
    AddCommand(pProduct, ID_DELETE_CHANNEL, UiText(kMenuDeleteChannel));
    pProduct->addSeparator();
    AddCommand(pProduct, ID_CHAT_SERVER, tr("Chatサーバー(&C)\tF1"), QKeySequence(Qt::Key_F1));
    AddCommand(pProduct, ID_WEB_SERVER, tr("Webサーバー(&W)\tF2"), QKeySequence(Qt::Key_F2));
    pProduct->addSeparator();
    AddCommand(pProduct, ID_APP_EXIT, tr("Morvalenの終了(&X)"));

    QMenu* pAddress = pBar->addMenu(tr("&IPアドレス"));
    AddCommand(pAddress, ID_SHOW_IPADDRESS, tr("IPアドレスの表示(&S)\tCtrl+I"),
               QKeySequence("Ctrl+I"));

    QMenu* pVersion = pBar->addMenu(QStringLiteral("&Version"));
    AddCommand(pVersion, ID_APP_ABOUT, tr("ﾊﾞｰｼﾞｮﾝ情報(&A)..."));

    // The tray menu sits in the menu bar too, untitled and shut. Its items
    // are the actions above, so their check marks are the same.
    m_pTrayMenu = pBar->addMenu(QString());
    // Only the entry in the menu bar is disabled; OnTrayMenu still opens the menu itself with
    // popup.
    m_pTrayMenu->menuAction()->setEnabled(false);
    m_pTrayMenu->addAction(GetCommand(ID_CHAT_SERVER));
    m_pTrayMenu->addAction(GetCommand(ID_WEB_SERVER));
    m_pTrayMenu->addSeparator();
    m_pTrayMenu->addAction(GetCommand(ID_APP_EXIT));

    // A checkable action flips its own mark when triggered, whether or not the service followed.
    // The two handlers below therefore finish with UpdateCommandStates, which sets the mark from
    // what is really running.
    for (int nId : {ID_CHAT_SERVER, ID_WEB_SERVER}) GetCommand(nId)->setCheckable(true);
    for (QMenu* pMenu : {pProduct, m_pTrayMenu})
        connect(pMenu, &QMenu::aboutToShow, this, &CMainFrame::UpdateCommandStates);

    m_pView = new CMorvalenView(m_pDoc, this);
    setCentralWidget(m_pView);

    connect(GetCommand(ID_CREATE_CHANNEL), &QAction::triggered, m_pView,
            &CMorvalenView::OnCreateChannel);
    // The selection model belongs to the view, so this can only come after the view is made. It
    // keeps the edit and delete commands enabled exactly while rows are selected.
    connect(m_pView->selectionModel(), &QItemSelectionModel::selectionChanged, this,
            &CMainFrame::UpdateCommandStates);
    connect(GetCommand(ID_EDIT_CHANNEL), &QAction::triggered, m_pView, &CMorvalenView::OnDblClick);
    connect(GetCommand(ID_DELETE_CHANNEL), &QAction::triggered, m_pView, &CMorvalenView::OnDelete);
    connect(GetCommand(ID_CHAT_SERVER), &QAction::triggered, this, [this] {
        // The switch comes first because the audit text is chosen from the state it leaves behind.
        m_pDoc->OnChatServer();
        core::Audit(core::EAudit::kChange, core::kAuditWindow,
                    m_pDoc->IsChatRunning() ? "chat service started" : "chat service stopped");
        UpdateCommandStates();
    });
    connect(GetCommand(ID_WEB_SERVER), &QAction::triggered, this, [this] {
        m_pDoc->OnWebServer();
        core::Audit(core::EAudit::kChange, core::kAuditWindow,
                    m_pDoc->IsWebRunning() ? "web service started" : "web service stopped");
        UpdateCommandStates();
    });
    // Emits the same signal as closeEvent but does not close the window itself.
    connect(GetCommand(ID_APP_EXIT), &QAction::triggered, this, &CMainFrame::closed);
    connect(GetCommand(ID_SHOW_IPADDRESS), &QAction::triggered, this, &CMainFrame::OnShowIPAddress);
    connect(GetCommand(ID_APP_ABOUT), &QAction::triggered, this, &CMainFrame::OnAbout);

    connect(&m_trayIcon, &CTrayIcon::menuRequested, this, &CMainFrame::OnTrayMenu);
    connect(&m_trayIcon, &CTrayIcon::showRequested, this, &CMainFrame::OnTrayShow);
    m_trayIcon.Add(AppIcon());
    UpdateCommandStates();
}

QUrl CMainFrame::GetHomeUrl() const {
    QUrl url(QStringLiteral("http://localhost/"));
    if (core::g_webPort.Get() != 80) url.setPort(core::g_webPort.Get());
    return url;
}

// Tests the view and each action for null, so callers such as SetCaption may run before Create has
// added the commands.
void CMainFrame::UpdateCommandStates() {
    const bool bSelected = m_pView && m_pView->HasSelection();
    for (int nId : {ID_EDIT_CHANNEL, ID_DELETE_CHANNEL})
        if (QAction* pAction = GetCommand(nId)) pAction->setEnabled(bSelected);
    if (QAction* pChat = GetCommand(ID_CHAT_SERVER)) pChat->setChecked(m_pDoc->IsChatRunning());
    if (QAction* pWeb = GetCommand(ID_WEB_SERVER)) pWeb->setChecked(m_pDoc->IsWebRunning());
}

void CMainFrame::ShowMessage(int nId, const std::string& text, MessageIcon icon) {
    // For running without message boxes: each message becomes a single line, so "a", a newline and
    // "b" come out as "Morvalen: a b". The number and the icon are not used on this path.
    if (m_bMessagesToStderr) {
        std::string line = "Morvalen: ";
        for (char c : text) line += c == '\n' ? ' ' : c;
        fprintf(stderr, "%s\n", line.c_str());
        fflush(stderr);
        return;
    }
    QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
    switch (icon) {
        case MessageIcon::Warning:
            boxIcon = QMessageBox::Warning;
            break;
        case MessageIcon::Stop:
            boxIcon = QMessageBox::Critical;
            break;
        case MessageIcon::Information:
            boxIcon = QMessageBox::Information;
            break;
        case MessageIcon::Question:
            boxIcon = QMessageBox::Question;
            break;
        case MessageIcon::None:
            break;
    }
    ShowMessageBox(this, nId, QString::fromStdString(text), boxIcon);
}

void CMainFrame::SetCaption(const std::string& text) {
    setWindowTitle(QString::fromStdString(text));
    UpdateCommandStates();
}

void CMainFrame::UpdateViews(CChannel* pHint) {
    if (m_pView) m_pView->OnUpdate(pHint);
}

void CMainFrame::ChannelsChanged() {
    if (m_pView) m_pView->Rebuild();
}

void CMainFrame::OnShowIPAddress() {
    ShowIPAddressDlg(this, GetHostAddresses, core::g_webPort.Get());
}

void CMainFrame::OnAbout() {
    CAboutDlg dlg(GetHomeUrl(), this);
    dlg.exec();
}

void CMainFrame::OnTrayMenu() {
    // A hidden window stays hidden, and the menu opens alone at the pointer.
    if (isVisible()) activateWindow();
    m_pTrayMenu->popup(QCursor::pos());
}

void CMainFrame::OnTrayShow() {
    // showNormal brings the window back both from hidden and from minimised, which matters because
    // changeEvent hides it after it was minimised.
    showNormal();
    raise();
    activateWindow();
}

void CMainFrame::changeEvent(QEvent* pEvent) {
    QMainWindow::changeEvent(pEvent);
    // The hide is queued so that it runs after Qt has finished with the state change instead of in
    // the middle of it. When CanHideInTray says no, the window stays an ordinary minimised one
    // that can be restored without the tray.
    if (pEvent->type() == QEvent::WindowStateChange && isMinimized() && CanHideInTray()) {
        QMetaObject::invokeMethod(this, &QWidget::hide, Qt::QueuedConnection);
    } else if (pEvent->type() == QEvent::ActivationChange && isActiveWindow() && m_pView) {
        m_pView->OnActivateView();
    }
}

// Accepting lets Qt close the window; the signal then tells the listener, just as the exit command
// does.
void CMainFrame::closeEvent(QCloseEvent* pEvent) {
    pEvent->accept();
    emit closed();
}

}  // namespace ui

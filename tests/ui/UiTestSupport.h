// Support for the operator-interface tests: a real document on free loopback
// ports in a temp folder with the real frame around it, our loop running
// inside Qt's, modal dialogs driven from timers, and a chat client that
// lets the server (on this same thread) run while it waits.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <functional>
#include <memory>
#include <string>

#include "core/MorvalenDoc.h"
#include "platform/EventLoop.h"
#include "support/Daemon.h"
#include "ui/LoopBridge.h"
#include "ui/MainFrame.h"
#include "ui/MorvalenView.h"

namespace uitest {

constexpr int kTimeoutMs = 5000;

// The loop bridge for the whole test program.
inline void StartLoopBridge() {
    static ui::CLoopBridge* pBridge = new ui::CLoopBridge(platform::CEventLoop::Instance(), qApp);
    (void)pBridge;
}

// Lets Qt (and with it the server) run for a while.
inline void Spin(int ms) { QTest::qWait(ms); }

// Waits for the next modal widget of type T (other than skip) and hands it to
// fn from a timer, inside that widget's own modal loop. On timeout every open
// modal widget is rejected, so that no test hangs, and *pFailed is set.
template <class T>
void WhenModal(std::function<void(T*)> fn, bool* pFailed = nullptr, QWidget* skip = nullptr) {
    auto* pTimer = new QTimer(qApp);
    auto deadline = std::make_shared<QDeadlineTimer>(kTimeoutMs);
    QObject::connect(pTimer, &QTimer::timeout, [pTimer, fn, pFailed, skip, deadline] {
        QWidget* pModal = QApplication::activeModalWidget();
        T* pWanted = qobject_cast<T*>(pModal);
        if (pWanted && pModal != skip && pModal->isVisible()) {
            pTimer->stop();
            pTimer->deleteLater();
            fn(pWanted);
            return;
        }
        if (deadline->hasExpired()) {
            pTimer->stop();
            pTimer->deleteLater();
            if (pFailed) *pFailed = true;
            while (QWidget* p = QApplication::activeModalWidget()) {
                if (auto* pDialog = qobject_cast<QDialog*>(p))
                    pDialog->reject();
                else
                    p->close();
                QCoreApplication::processEvents();
            }
        }
    });
    pTimer->start(10);
}

// A message box's text, and pressing one of its buttons.
inline void Press(QMessageBox* pBox, QMessageBox::StandardButton button) {
    pBox->button(button)->click();
}

// A settings file with free ports; extra is appended (channel sections).
struct CSettings {
    support::TempDir dir;
    int nWebPort;
    int nChatPort;

    explicit CSettings(const std::string& extra = "", int nWeb = 0) {
        nWebPort = nWeb ? nWeb : support::FreePort();
        nChatPort = support::FreePort();
        while (nChatPort == nWebPort) nChatPort = support::FreePort();
        support::WriteFile(Path(), "[WebSrv]\nPort=" + std::to_string(nWebPort) +
                                       "\n[ChatSrv]\nPort=" + std::to_string(nChatPort) +
                                       "\n[General]\nGetHostName=0\n" + extra);
    }
    std::string Path() const { return dir / "setting.ini"; }
};

// The start-up of the program without its process-wide steps: document,
// frame and view, settings and services, the window shown and active.
struct CServer {
    using FrameFactory = std::function<std::unique_ptr<ui::CMainFrame>(CMorvalenDoc*)>;
    using Setup = std::function<void(CMorvalenDoc&)>;

    CSettings settings;
    std::unique_ptr<CMorvalenDoc> pDoc;
    std::unique_ptr<ui::CMainFrame> pFrame;
    bool bActive = false;  // the window became active (keys reach it)

    // setup runs after the settings are loaded, before the rows are built.
    explicit CServer(const std::string& extra = "", int nWebPort = 0,
                     const FrameFactory& makeFrame = nullptr, const Setup& setup = nullptr)
        : settings(extra, nWebPort) {
        StartLoopBridge();
        CMorvalenDoc::SetSettingsFile(settings.Path());
        pDoc = std::make_unique<CMorvalenDoc>();
        pFrame = makeFrame ? makeFrame(pDoc.get()) : std::make_unique<ui::CMainFrame>(pDoc.get());
        pFrame->Create();
        pDoc->SetUI(pFrame.get());
        pDoc->Initialize();
        if (setup) setup(*pDoc);
        View()->OnInitialUpdate();
        pFrame->show();
        pFrame->activateWindow();
        bActive = QTest::qWaitForWindowActive(pFrame.get(), kTimeoutMs);
    }
    ~CServer() {
        pDoc->Close();
        pDoc->SetUI(nullptr);
        pFrame.reset();
        pDoc.reset();
        platform::CEventLoop::Instance().RunOnce(0);
    }

    ui::CMorvalenView* View() const { return pFrame->GetView(); }
    QString Cell(int nRow, int nColumn) const {
        QTableWidgetItem* pItem = View()->item(nRow, nColumn);
        return pItem ? pItem->text() : QString("<none>");
    }
    QStringList Column(int nColumn) const {
        QStringList texts;
        for (int i = 0; i < View()->rowCount(); ++i) texts << Cell(i, nColumn);
        return texts;
    }
    QStringList RegistryNames() const {
        std::vector<std::pair<std::string, bool>> list;
        pDoc->GetChannelList(list);
        QStringList names;
        for (const auto& entry : list) names << QString::fromStdString(entry.first);
        return names;
    }
};

// A chat client on this thread: it sends blocking (a few bytes) and waits by
// running Qt's loop, so that the server it talks to can answer.
class CChatClient {
public:
    explicit CChatClient(int nPort) : m_fd(support::Connect(nPort)) {}
    ~CChatClient() { Close(); }
    CChatClient(const CChatClient&) = delete;
    CChatClient& operator=(const CChatClient&) = delete;

    bool ok() const { return m_fd >= 0; }
    void Close() {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }
    // One block; each value gets the two lead bytes the server strips.
    bool Send(std::initializer_list<std::pair<std::string, std::string>> fields) {
        std::string text;
        for (const auto& [key, value] : fields) text += key + ":xx" + value + "\n";
        return support::SendAll(m_fd, text + "\n");
    }
    // Reads until what arrived holds text, or the time is up.
    bool WaitFor(const std::string& text, int timeoutMs = kTimeoutMs) {
        QDeadlineTimer deadline(timeoutMs);
        while (m_received.find(text) == std::string::npos) {
            if (deadline.hasExpired()) return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
            char buf[4096];
            ssize_t n = recv(m_fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) m_received.append(buf, static_cast<size_t>(n));
            if (n == 0) return m_received.find(text) != std::string::npos;
            if (n < 0) QTest::qWait(5);
        }
        return true;
    }
    // Selects the channel and logs in; true when the login was answered OK.
    bool Join(const std::string& channel, const std::string& user,
              const std::string& password = "") {
        return Send({{"CMD", "SRV"}, {"DAT", channel}}) && WaitFor("CMD:SRV\nRES:OK\n") &&
               Send({{"CMD", "LOGIN"}, {"USER", user}, {"PASS", password}}) &&
               WaitFor("CMD:LOGIN\nRES:OK\n");
    }
    const std::string& Received() const { return m_received; }

private:
    int m_fd;
    std::string m_received;
};

}  // namespace uitest

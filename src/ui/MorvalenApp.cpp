#include "ui/MorvalenApp.h"

#include <QApplication>
#include <cstdlib>

#include "core/AdminTexts.h"
#include "core/Audit.h"
#include "core/ControlServer.h"
#include "core/MorvalenDoc.h"
#include "core/ServerProcess.h"
#include "core/SettingsCheck.h"
#include "platform/EventLoop.h"
#include "platform/InstanceLock.h"
#include "ui/LoopBridge.h"
#include "ui/MainFrame.h"
#include "ui/MessageBox.h"
#include "ui/MorvalenView.h"
#include "ui/QtTranslations.h"

namespace ui {

CMorvalenApp::CMorvalenApp() = default;
CMorvalenApp::~CMorvalenApp() = default;

void CMorvalenApp::RequestExit() {
    m_bExitRequested = true;
    // Leaves every running loop, modal dialogs' too; their handlers then see
    // a cancelled dialog.
    QCoreApplication::exit(0);
}

int CMorvalenApp::Run(int argc, char** argv) {
    // --help and --version need no display, so the arguments come first and
    // none of them reaches Qt.
    CCommandLine cmd;
    cmd.Parse(argc, argv, "morvalen");
    if (cmd.nExit >= 0) return cmd.nExit;
    if (cmd.bCheck) return RunSettingsCheck(cmd.strSettings);

    // The messages on stderr in the window's language.
    const bool bEnglish = !core::IsJapaneseLocale();
    platform::CInstanceLock lock;
    if (!PrepareServerProcess(cmd, lock, bEnglish)) {
        // Started from a menu, nobody reads stderr: the reason goes in a box
        // too, when there is a display for one.
        if (!lock.IsHeldByOther() &&
            (getenv("DISPLAY") || getenv("WAYLAND_DISPLAY") || getenv("QT_QPA_PLATFORM"))) {
            int nQtArgc = 1;
            char* qtArgv[] = {argv[0], nullptr};
            QApplication app(nQtArgc, qtArgv);
            InstallQtTranslations();
            ShowMessageBox(nullptr, 0, QString::fromStdString(LockFailureText(cmd, lock, bEnglish)),
                           QMessageBox::Critical);
        }
        return 1;
    }

    // Before Qt starts threads of its own, so that they inherit the blocked
    // signals and the loop alone receives them.
    platform::CEventLoop& loop = platform::CEventLoop::Instance();
    std::unique_ptr<CMorvalenDoc> pDoc;
    CMainFrame* pSignalled = nullptr;  // the frame, once it exists
    loop.HandleTermSignals(
        [this, &pSignalled] {
            m_bSignalled = true;
            if (pSignalled) pSignalled->SetMessagesToStderr();
            RequestExit();
        },
        [&pDoc] {
            // Gone during the last passes of the shutdown. A reload that
            // fails says so in a box; one that works needs no word.
            std::string summary;
            if (!pDoc) return;
            const bool ok = pDoc->Reload(summary);
            core::Audit(ok ? core::EAudit::kChange : core::EAudit::kRefusal, "SIGHUP",
                        "reload: " + summary);
        });

    int nQtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(nQtArgc, qtArgv);
    InstallQtTranslations();
    app.setApplicationName(QStringLiteral("Morvalen"));
    app.setDesktopFileName(QStringLiteral("morvalen"));
    // Hiding the window in the tray, or closing the IP dialog while it is
    // hidden, must not end the program; only the frame's close does.
    app.setQuitOnLastWindowClosed(false);
    CLoopBridge bridge(loop);

    pDoc = std::make_unique<CMorvalenDoc>();
    auto pFrame = std::make_unique<CMainFrame>(pDoc.get());
    pFrame->Create();
    pSignalled = pFrame.get();
    QObject::connect(pFrame.get(), &CMainFrame::closed, [this] { RequestExit(); });
    pDoc->SetUI(pFrame.get());
    StartServerProcess(*pDoc);
    pFrame->GetView()->OnInitialUpdate();
    CControlServer control(*pDoc);
    if (!m_bExitRequested) {
        control.Open(cmd.strControl);
        pFrame->show();
        pDoc->UpdateStatusText();
        app.exec();
    }
    control.Close();
    if (m_bSignalled) pFrame->SetMessagesToStderr();
    return ShutDownServerProcess(pDoc,
                                 [&pFrame, &pSignalled] {
                                     pSignalled = nullptr;
                                     pFrame.reset();
                                 })
               ? 0
               : 1;
}

}  // namespace ui

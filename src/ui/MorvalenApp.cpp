#include "ui/MorvalenApp.h"

#include <QApplication>

#include "app/CommandLine.h"
#include "core/MorvalenDoc.h"
#include "core/Strings.h"
#include "platform/AsyncSocket.h"
#include "platform/EventLoop.h"
#include "platform/InstanceLock.h"
#include "ui/LoopBridge.h"
#include "ui/MainFrame.h"
#include "ui/MorvalenView.h"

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

    platform::CInstanceLock lock;
    if (!PrepareServerProcess(cmd, lock)) return 1;

    // Before Qt starts threads of its own, so that they inherit the blocked
    // signals and the loop alone receives them.
    platform::CEventLoop& loop = platform::CEventLoop::Instance();
    loop.HandleTermSignals([this] { RequestExit(); });

    int nQtArgc = 1;
    char* qtArgv[] = {argv[0], nullptr};
    QApplication app(nQtArgc, qtArgv);
    app.setApplicationName(QStringLiteral("Morvalen"));
    app.setDesktopFileName(QStringLiteral("morvalen"));
    // Hiding the window in the tray, or closing the IP dialog while it is
    // hidden, must not end the program; only the frame's close does.
    app.setQuitOnLastWindowClosed(false);
    CLoopBridge bridge(loop);

    {
        CMorvalenDoc doc;
        {
            CMainFrame frame(&doc);
            frame.Create();
            QObject::connect(&frame, &CMainFrame::closed, [this] { RequestExit(); });
            doc.SetUI(&frame);
            doc.Initialize();
            frame.GetView()->OnInitialUpdate();
            if (!m_bExitRequested) {
                frame.show();
                doc.UpdateStatusText();
                app.exec();
            }
            doc.Close();
            doc.SetUI(nullptr);
        }
    }
    loop.RunOnce(0);  // destructions queued by the document's teardown
    // Answers that just went out still get their lingering close.
    platform::FinishLingeringCloses(loop);
    return 0;
}

}  // namespace ui

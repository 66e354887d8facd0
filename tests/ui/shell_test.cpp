// The application shell on a real document: the menu with its texts and
// keys, the service toggles with their check marks and the caption, the tray
// requests, minimising, the about box, the start-up message of a taken port,
// and the real program's start, single instance and orderly stop.
#include <QDesktopServices>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <csignal>
#include <filesystem>

#include "UiTestSupport.h"
#include "ui/AboutDlg.h"
#include "ui/UiStrings.h"

using uitest::CServer;
using uitest::WhenModal;

namespace {

// A frame on a desktop that has a tray.
class CTrayFrame : public ui::CMainFrame {
public:
    using CMainFrame::CMainFrame;

protected:
    // The offscreen platform of these tests has no tray, so this answer alone lets
    // minimisingHidesInTheTray take the path that hides the window.
    bool CanHideInTray() const override { return true; }
};

// The next message box as "objectName title isWarning text", closed with OK.
void RecordNextBox(QString& message, bool* pFailed) {
    // This only arranges the answer, so it has to be called before the step that opens the box.
    // The text is written through a reference when the box appears, so the caller's string must
    // live until then.
    WhenModal<QMessageBox>(
        [&message](QMessageBox* pBox) {
            // The first arg() fills %1 and %2 together, and the comparison then becomes "1" or "0"
            // in %3. The box's text goes in last, so a percent sign in it is not taken for a place
            // marker.
            message = QString("%1 %2 %3 %4")
                          .arg(pBox->objectName(), pBox->windowTitle())
                          .arg(pBox->icon() == QMessageBox::Warning)
                          .arg(pBox->text());
            uitest::Press(pBox, QMessageBox::Ok);
        },
        pFailed);
}

// What a menu holds, one line per item: "id|text|shortcut", "-" for a separator.
QStringList Items(QMenu* pMenu) {
    QStringList items;
    // The shortcut field comes from the action's real key and not from the text after the tab. An
    // item that only shows a key in its text therefore ends in a bare "|".
    for (QAction* pAction : pMenu->actions()) {
        if (pAction->isSeparator())
            items << "-";
        else
            items << pAction->objectName() + "|" + pAction->text() + "|" +
                         pAction->shortcut().toString();
    }
    return items;
}

// The web state comes first and the chat state second, while the state string in
// keysToggleTheServices lists chat before web after the caption.
QString Caption(const char* web, const char* chat) {
    return QString("Morvalen   Web:%1   Chat:%2").arg(web, chat);
}

// Tries a real TCP connection and drops it at once. The answer is true for whichever process
// listens on the port, so a port that a test itself occupies also counts as accepting.
bool Accepts(int nPort) {
    int fd = support::Connect(nPort);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

// QDesktopServices calls its handler by slot name through the meta-object. That is why this is a
// QObject with Q_OBJECT, and why the slot's name must stay equal to the "open" given in aboutBox.
class CUrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

// Qt Test runs each private slot as a test of its own. They share no members: each one builds the
// server or starts the processes it needs, so none depends on what an earlier one left behind.
class ShellTest : public QObject {
    Q_OBJECT
private slots:
    void menuTree() {
        CServer server;
        ui::CMainFrame* pFrame = server.pFrame.get();
        QList<QAction*> bar = pFrame->menuBar()->actions();
        QCOMPARE(bar.size(), 4);
        QStringList titles;
        for (QAction* p : bar) titles << p->text();
        QCOMPARE(titles, QStringList({"&Morvalen", "&IPアドレス", "&Version", ""}));
        // The delete item shows "Delete" in its text but has an empty shortcut field, whereas F1,
        // F2 and Ctrl+N are bound as real shortcuts.
        QCOMPARE(Items(bar[0]->menu()),
                 QStringList({"32773|チャンネル作成(&N)\tCtrl+N|Ctrl+N",
                              "32774|チャンネルの編集(&E)|", "32775|チャンネルの削除(&D)\tDelete|",
                              "-", "32780|Chatサーバー(&C)\tF1|F1", "32779|Webサーバー(&W)\tF2|F2",
                              "-", "57665|Morvalenの終了(&X)|"}));
        QCOMPARE(Items(bar[1]->menu()), QStringList({"32778|IPアドレスの表示(&S)\tCtrl+I|Ctrl+I"}));
        QCOMPARE(Items(bar[2]->menu()), QStringList({"57664|ﾊﾞｰｼﾞｮﾝ情報(&A)...|"}));
        // The ids 32780, 32779 and 57665 appear here as well as in the first menu. The chat item
        // has to stay first, because trayMenu picks it by position.
        QCOMPARE(Items(bar[3]->menu()),
                 QStringList({"32780|Chatサーバー(&C)\tF1|F1", "32779|Webサーバー(&W)\tF2|F2", "-",
                              "57665|Morvalenの終了(&X)|"}));
        // The fourth is the tray menu, and the bar cannot open it.
        QVERIFY(!bar[3]->isEnabled());
        QCOMPARE(bar[3]->menu(), pFrame->GetTrayMenu());
        for (int i = 0; i < 3; ++i) QVERIFY(bar[i]->isEnabled());
    }

    // F1 is the chat service, F2 the web service; the check marks and the
    // caption follow, and the listener really comes and goes.
    void keysToggleTheServices() {
        CServer server;
        QVERIFY(server.bActive);
        ui::CMainFrame* pFrame = server.pFrame.get();
        QAction* pChat = pFrame->GetCommand(ui::ID_CHAT_SERVER);
        QAction* pWeb = pFrame->GetCommand(ui::ID_WEB_SERVER);
        // Takes a fresh snapshot on each call. The two digits after "accepts:" are the chat port
        // and then the web port, so "accepts:10" means that chat still accepts while web refuses.
        auto state = [&] {
            return QString("%1 chat:%2 web:%3 accepts:%4%5")
                .arg(pFrame->windowTitle())
                .arg(pChat->isChecked())
                .arg(pWeb->isChecked())
                .arg(Accepts(server.settings.nChatPort))
                .arg(Accepts(server.settings.nWebPort));
        };
        QCOMPARE(state(), Caption("稼働中", "稼働中") + " chat:1 web:1 accepts:11");
        QTest::keyClick(pFrame, Qt::Key_F2);
        QCOMPARE(state(), Caption("停止中", "稼働中") + " chat:1 web:0 accepts:10");
        QTest::keyClick(pFrame, Qt::Key_F1);
        // With both services off, F2 comes next and then F1, so the web service is also seen
        // running alone. Together the five states cover all four on/off combinations and end where
        // they began.
        QCOMPARE(state(), Caption("停止中", "停止中") + " chat:0 web:0 accepts:00");
        QTest::keyClick(pFrame, Qt::Key_F2);
        QCOMPARE(state(), Caption("稼働中", "停止中") + " chat:0 web:1 accepts:01");
        QTest::keyClick(pFrame, Qt::Key_F1);
        QCOMPARE(state(), Caption("稼働中", "稼働中") + " chat:1 web:1 accepts:11");
    }

    // A single click opens the tray menu; its chat item toggles the service.
    void trayMenu() {
        CServer server;
        ui::CMainFrame* pFrame = server.pFrame.get();
        QMenu* pMenu = pFrame->GetTrayMenu();
        // The activation is called directly because no real tray is there to send it. The menu
        // need not be open when the call returns, hence the wait.
        pFrame->GetTrayIcon().OnActivated(QSystemTrayIcon::Trigger);
        QTRY_VERIFY_WITH_TIMEOUT(pMenu->isVisible(), uitest::kTimeoutMs);
        QAction* pChat = pMenu->actions().at(0);
        // The item's rectangle is in the menu's own coordinates and is only dependable once the
        // menu is laid out, so the click must follow the wait for visibility.
        QTest::mouseClick(pMenu, Qt::LeftButton, {}, pMenu->actionGeometry(pChat).center());
        QTRY_VERIFY_WITH_TIMEOUT(!pMenu->isVisible(), uitest::kTimeoutMs);
        QVERIFY(!server.pDoc->IsChatRunning());
        QVERIFY(!pChat->isChecked());
        QCOMPARE(pFrame->windowTitle(), Caption("稼働中", "停止中"));
    }

    void minimisingHidesInTheTray() {
        // The third argument builds the frame, which lets the server run with CTrayFrame in place
        // of the ordinary main window.
        CServer server("", 0,
                       [](CMorvalenDoc* pDoc) { return std::make_unique<CTrayFrame>(pDoc); });
        ui::CMainFrame* pFrame = server.pFrame.get();
        pFrame->showMinimized();
        QTRY_VERIFY_WITH_TIMEOUT(!pFrame->isVisible(), uitest::kTimeoutMs);
        pFrame->GetTrayIcon().OnActivated(QSystemTrayIcon::DoubleClick);
        QVERIFY(pFrame->isVisible());
        // A window can count as visible while it is still minimised, so both states are checked to
        // prove that it was really restored.
        QVERIFY(!pFrame->isMinimized());
    }

    // Without a tray there would be no way back: the window stays.
    void minimisingWithoutATrayKeepsTheWindow() {
        CServer server;
        QVERIFY(!server.pFrame->GetTrayIcon().IsAdded());  // offscreen has no tray
        server.pFrame->showMinimized();
        // Nothing signals that a window was not hidden. Events therefore run for 50 ms, to give a
        // late hide the chance to happen before the check.
        uitest::Spin(50);
        QVERIFY(server.pFrame->isVisible());
    }

    void frameShape() {
        CServer server;
        ui::CMainFrame* pFrame = server.pFrame.get();
        QCOMPARE(pFrame->size(), QSize(400, 125));
        // Equal minimum and maximum sizes are what keep the window from being resized.
        QCOMPARE(pFrame->minimumSize(), pFrame->maximumSize());
        const Qt::WindowFlags flags = pFrame->windowFlags();
        QVERIFY(flags & Qt::WindowMinimizeButtonHint);
        QVERIFY(!(flags & Qt::WindowMaximizeButtonHint));
    }

    void aboutBox() {
        CServer server;
        CUrlCatcher catcher;
        // The handler holds for the whole process. While it is set, the click on the link lands in
        // the catcher and no browser is started.
        QDesktopServices::setUrlHandler("http", &catcher, "open");
        bool bFailed = false;
        QStringList seen;
        WhenModal<ui::CAboutDlg>(
            [&](ui::CAboutDlg* d) {
                auto* pVersion = d->findChild<QLabel*>("1047");
                auto* pLink = d->findChild<ui::CLinkLabel*>("1049");
                // The values are only collected here and compared after the box has closed. A
                // failing QCOMPARE inside the lambda would return from the lambda alone, before
                // the button that closes the box is clicked.
                seen << d->windowTitle() << pVersion->text()
                     << QString("%1px bold:%2")
                            .arg(pVersion->font().pixelSize())
                            .arg(pVersion->font().bold())
                     << QString("%1px underline:%2")
                            .arg(pLink->font().pixelSize())
                            .arg(pLink->font().underline())
                     << pLink->palette().color(QPalette::WindowText).name()
                     << QString::number(pLink->cursor().shape() == Qt::PointingHandCursor)
                     << pLink->text();
                QTest::mouseClick(pLink, Qt::LeftButton);
                d->findChild<QPushButton*>("1")->click();
            },
            &bFailed);
        server.pFrame->GetCommand(ui::ID_APP_ABOUT)->trigger();
        // Removed ahead of the first check, since a failing QVERIFY returns from the test and
        // would skip this line.
        QDesktopServices::unsetUrlHandler("http");
        QVERIFY(!bFailed);
        const QString home = QString("http://localhost:%1/").arg(server.settings.nWebPort);
        QCOMPARE(seen, QStringList({"Morvalenのﾊﾞｰｼﾞｮﾝ情報", "Morvalen Ver 1.0.0.2", "15px bold:1",
                                    "12px underline:1", "#0000ff", "1", home}));
        // Comparing the whole list also proves that one click opened the address exactly once.
        QCOMPARE(catcher.urls, QList<QUrl>({QUrl(home)}));
    }

    // A taken web port: message 61205 with the port, the chat service runs.
    void takenPortAtStartUp() {
        const int nTaken = support::FreePort();
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        // Zero initialisation leaves the address at INADDR_ANY, so the port is occupied on all
        // local IPv4 interfaces.
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(nTaken));
        QVERIFY(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        QVERIFY(listen(fd, 1) == 0);

        bool bFailed = false;
        QString message;
        // Must come before the server is built, because the box appears during its construction.
        RecordNextBox(message, &bFailed);
        {
            CServer server("", nTaken);
            QVERIFY(!bFailed);
            QCOMPARE(server.pFrame->windowTitle(), Caption("停止中", "稼働中"));
        }
        ::close(fd);
        QCOMPARE(
            message,
            QString("61205 Morvalen 1 ポート%1番がすでに他のアプリケーションで使われているため、\n"
                    "リスニングを開始できません。使用するポート番号を変更してください。")
                .arg(nTaken));
    }

    // A settings file that cannot be saved at exit is shown in a box.
    void saveFailureAtExit() {
        bool bFailed = false;
        QString message;
        // The box comes when the server is destroyed at the end of the inner block. The answer is
        // arranged before that block, and the string and flag are declared outside it so that they
        // outlive the server.
        RecordNextBox(message, &bFailed);
        QString path;
        {
            CServer server;
            // Copied now, because the settings object is gone by the time the message is compared.
            path = QString::fromStdString(server.settings.Path());
            // The temporary file of the save cannot be made.
            std::filesystem::create_directories(server.settings.Path() + ".tmp/blocker");
        }
        QVERIFY(!bFailed);
        // Only the beginning is compared, as the reason after the colon is not fixed here.
        QVERIFY2(message.startsWith(
                     QString("61216 Morvalen 1 設定ファイル%1を保存できません: ").arg(path)),
                 qPrintable(message));
    }

    // The program itself: one instance per settings file, and SIGTERM is the
    // exit command (the settings file is written).
    void programStartsOnceAndStopsInOrder() {
        uitest::CSettings settings("[lobby]\nMSG=hi\n");
        const QStringList args{"--settings", QString::fromStdString(settings.Path())};
        QProcess first;
        first.setProcessChannelMode(QProcess::ForwardedChannels);
        first.start(MORVALEN_PATH, args);
        QVERIFY(first.waitForStarted(uitest::kTimeoutMs));
        // An open port is the sign that the program is up. It is polled every 20 ms for at most
        // ten seconds, and the checks after the loop tell success from a timeout.
        QDeadlineTimer ready(10000);
        while (!Accepts(settings.nChatPort) && !ready.hasExpired()) QTest::qSleep(20);
        QVERIFY(Accepts(settings.nChatPort));
        QVERIFY(Accepts(settings.nWebPort));

        // A second window program or server on the same file: one line on
        // stderr naming the file, exit 1, no window.
        const QByteArray line = QString("Morvalen: 設定ファイル%1は別のサーバーが使用中です\n")
                                    .arg(QString::fromStdString(settings.Path()))
                                    .toUtf8();
        // The first program is still running and holds the settings file, which is what both of
        // these starts must run into.
        for (const char* program : {MORVALEN_PATH, MORVALEND_PATH}) {
            QProcess second;
            second.start(program, args);
            QVERIFY(second.waitForFinished(10000));
            QCOMPARE(second.exitCode(), 1);
            QCOMPARE(second.readAllStandardOutput(), QByteArray());
            QCOMPARE(second.readAllStandardError(), line);
        }

        ::kill(static_cast<pid_t>(first.processId()), SIGTERM);
        QVERIFY(first.waitForFinished(10000));
        // A process killed by the signal itself would report CrashExit. NormalExit shows that
        // SIGTERM was handled and the program left by its own exit path.
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QCOMPARE(first.exitCode(), 0);
        const std::string saved = support::ReadFile(settings.Path());
        QVERIFY2(saved.find("SrvName=Morvalen") != std::string::npos, saved.c_str());
        // Either line ending is accepted. What matters is that the section given at the start
        // survives the save.
        QVERIFY2(saved.find("[lobby]\r\nMSG=hi") != std::string::npos ||
                     saved.find("[lobby]\nMSG=hi") != std::string::npos,
                 saved.c_str());
    }

    // SIGTERM while a message box waits (the taken chat port's 61205) still
    // runs the orderly exit.
    void sigtermDuringAMessageBox() {
        const int nTaken = support::FreePort();
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(nTaken));
        QVERIFY(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        QVERIFY(listen(fd, 1) == 0);
        uitest::CSettings settings;
        // Replaces the file so that the web port is free and the chat port is the one occupied
        // above. SrvName is left out, so finding it later proves that the program saved the file.
        support::WriteFile(settings.Path(), "[WebSrv]\nPort=" + std::to_string(settings.nWebPort) +
                                                "\n[ChatSrv]\nPort=" + std::to_string(nTaken) +
                                                "\n[quiet]\nMSG=\n");
        QProcess program;
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.start(MORVALEN_PATH, {"--settings", QString::fromStdString(settings.Path())});
        QVERIFY(program.waitForStarted(uitest::kTimeoutMs));
        // Waits on the web port, because the chat port would already answer from this test's own
        // listener and say nothing about the program.
        QDeadlineTimer ready(10000);
        while (!Accepts(settings.nWebPort) && !ready.hasExpired()) QTest::qSleep(20);
        QVERIFY(Accepts(settings.nWebPort));
        QTest::qSleep(300);  // the chat start and its box come right after the web's
        ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
        QVERIFY(program.waitForFinished(10000));
        ::close(fd);
        QCOMPARE(program.exitCode(), 0);
        const std::string saved = support::ReadFile(settings.Path());
        QVERIFY2(saved.find("[quiet]") != std::string::npos &&
                     saved.find("SrvName=Morvalen") != std::string::npos,
                 saved.c_str());
    }

    // SIGTERM never waits on a person: a save at exit that fails (here its
    // temporary file cannot be made) is told on stderr, and the program ends.
    void sigtermNeverWaitsOnABox() {
        uitest::CSettings settings("; by hand\n[lobby]\n");
        // A directory with another one inside stands where the temporary file belongs. It cannot
        // be opened for writing, and a plain remove does not clear it.
        std::filesystem::create_directories(settings.Path() + ".tmp/blocker");
        QProcess program;
        // The channels are not forwarded here, unlike in the other SIGTERM tests, because standard
        // error is read back below.
        program.start(MORVALEN_PATH, {"--settings", QString::fromStdString(settings.Path())});
        QVERIFY(program.waitForStarted(uitest::kTimeoutMs));
        QDeadlineTimer ready(10000);
        while (!Accepts(settings.nChatPort) && !ready.hasExpired()) QTest::qSleep(20);
        QVERIFY(Accepts(settings.nChatPort));
        ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
        // The result is kept so that a hanging program can be killed first. A failing check
        // returns at once and would leave it running.
        const bool bEnded = program.waitForFinished(10000);
        if (!bEnded) program.kill();
        QVERIFY2(bEnded, "still waiting after SIGTERM");
        // The failed save shows in the exit code: 1 here, against 0 where the settings could be
        // written.
        QCOMPARE(program.exitCode(), 1);
        const QString err = QString::fromUtf8(program.readAllStandardError());
        QVERIFY2(err.contains(QString("Morvalen: 設定ファイル%1を保存できません: ")
                                  .arg(QString::fromStdString(settings.Path()))),
                 qPrintable(err));
    }

    void helpAndVersionNeedNoDisplay() {
        // The outputs are prefixes. For --version it is the whole first line, for --help only the
        // start of the usage text.
        const QList<QPair<QString, QByteArray>> cases{{"--version", "Morvalen 1.0.0.2\n"},
                                                      {"--help", "Usage: morvalen [--settings"}};
        for (const auto& [arg, output] : cases) {
            QProcess p;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // No platform plugin has this name, so a program that set up its GUI first would
            // abort. Exit code 0 shows that both options are answered before that.
            env.insert("QT_QPA_PLATFORM", "none-such");
            p.setProcessEnvironment(env);
            p.start(MORVALEN_PATH, {arg});
            QVERIFY(p.waitForFinished(10000));
            QCOMPARE(p.exitCode(), 0);
            QVERIFY(p.readAllStandardOutput().startsWith(output));
        }
    }
};

// Supplies main() with the application object that the widgets need. The moc file is included
// after it because the Q_OBJECT classes are declared in this source file and not in a header.
QTEST_MAIN(ShellTest)
#include "shell_test.moc"

// The window under a locale that is not Japanese: every screen (menus, the
// tray's tip and menu, the list, the row menu, the channel and password
// dialogs with their refusals, the delete question, the IP dialog and its
// message, the about box, a server message) shows English only, Qt's own
// buttons included, and the program's stderr is English too.
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <cstdlib>

#include "UiTestSupport.h"
#include "ui/ChannelDlg.h"
#include "ui/IPAddressDlg.h"
#include "ui/PasswordDlg.h"
#include "ui/QtTranslations.h"
#include "ui/UiStrings.h"

using uitest::CServer;
using uitest::WhenModal;

namespace {

// Kana, CJK ideographs and punctuation, full- and half-width forms.
const QRegularExpression kJapanese(QStringLiteral(
    "[\\x{3000}-\\x{30ff}\\x{3400}-\\x{4dbf}\\x{4e00}-\\x{9fff}\\x{ff00}-\\x{ffef}]"));

// The title always comes first, even when empty, and separators are left out. A menu without a
// title therefore gives "" as its first entry, which the expected lists below contain. Shortcut
// text after the tab stays part of each entry.
QStringList MenuTexts(const QMenu* pMenu) {
    QStringList texts{pMenu->title()};
    for (const QAction* pAction : pMenu->actions())
        if (!pAction->isSeparator()) texts << pAction->text();
    return texts;
}

// What a window shows in words: its caption, labels, buttons and menus.
QStringList Texts(QWidget* pWindow) {
    QStringList texts{pWindow->windowTitle()};
    QList<QWidget*> widgets = pWindow->findChildren<QWidget*>();
    // findChildren leaves out the window itself, so it is put in front; otherwise the text of a
    // message box or the entries of a menu passed as pWindow would be missed.
    widgets.prepend(pWindow);
    for (QWidget* p : widgets) {
        if (auto* pLabel = qobject_cast<QLabel*>(p)) texts << pLabel->text();
        if (auto* pButton = qobject_cast<QAbstractButton*>(p)) texts << pButton->text();
        if (auto* pMenu = qobject_cast<QMenu*>(p)) texts << MenuTexts(pMenu);
        if (auto* pBox = qobject_cast<QMessageBox*>(p))
            texts << pBox->text() << pBox->informativeText();
    }
    // An empty QString equals a null one, so this drops every empty text, including the titles of
    // untitled menus. A text found by two routes may stay in twice, which does not matter for the
    // search for Japanese.
    texts.removeAll(QString());
    return texts;
}

// The next message box: its "id text" (or the text alone) and button texts, answered with button.
void RecordBox(QStringList& seen, QMessageBox::StandardButton button, bool* pFailed) {
    // This only arms a timer and returns, so it must be called before the action that opens the
    // box: that action blocks until the box is answered. seen and pFailed are used later from the
    // timer and must still be alive then.
    WhenModal<QMessageBox>(
        [&seen, button](QMessageBox* pBox) {
            // The id is the box's object name. A box without one records its text alone, which is
            // why "61215 The two passwords..." has a number and "Enter a channel name." has none.
            const QString id = pBox->objectName();
            seen << (id.isEmpty() ? QString() : id + " ") + pBox->text();
            for (QAbstractButton* pButton : pBox->buttons()) seen << pButton->text();
            uitest::Press(pBox, button);
        },
        pFailed);
}

// Controls are found by object name, at any depth below p. The same id can occur in two dialogs
// (1000 is an edit in both the channel and the password dialog), so p must be the dialog meant.
// The id has to exist, since callers use the result directly.
QPushButton* Button(QWidget* p, const char* id) { return p->findChild<QPushButton*>(id); }
QLineEdit* Edit(QWidget* p, const char* id) { return p->findChild<QLineEdit*>(id); }

}  // namespace

// Qt Test runs the private slots in the order they are declared, all on this one object, so m_seen
// grows from screen to screen. A new test of a screen belongs before noJapaneseLeft and must pass
// its texts to See, or they are not checked there.
class EnglishTest : public QObject {
    Q_OBJECT
    QStringList m_seen;  // every text of every screen, for the last check

    // The screen name in front tells which window a text came from when the last check lists it.
    void See(const QString& screen, const QStringList& texts) {
        for (const QString& t : texts) m_seen << screen + ": " + t;
    }

private slots:
    // Qt Test calls this before the other slots, and none of them runs if it fails. The buttons
    // supplied by Qt are compared too, so this has to come before any dialog is made.
    void initTestCase() { QVERIFY(ui::InstallQtTranslations()); }

    void frameMenusTrayAndList() {
        CServer server("[lobby]\nMSG=\nPASS=\n");
        ui::CMainFrame* pFrame = server.pFrame.get();
        QCOMPARE(pFrame->windowTitle(), QString("Morvalen   Web:running   Chat:running"));
        QStringList menus;
        for (QAction* pTop : pFrame->menuBar()->actions())
            if (pTop->menu()) menus << MenuTexts(pTop->menu());
        QCOMPARE(menus, QStringList({"&Morvalen", "&New Channel\tCtrl+N", "&Edit Channel",
                                     "&Delete Channel\tDelete", "&Chat Server\tF1",
                                     "&Web Server\tF2", "E&xit Morvalen", "&IP Address",
                                     "&Show IP Addresses\tCtrl+I", "&Version", "&About Morvalen...",
                                     "", "&Chat Server\tF1", "&Web Server\tF2", "E&xit Morvalen"}));
        See("menus", menus);
        See("tray", {pFrame->GetTrayIcon().ToolTip()});
        QStringList headings;
        for (int c = 0; c < server.View()->columnCount(); ++c)
            headings << server.View()->horizontalHeaderItem(c)->text();
        QCOMPARE(headings, QStringList({"Channel", "P", "Members"}));

        // The row menu, opened from the keyboard on the selected row.
        server.View()->selectRow(0);
        QContextMenuEvent event(QContextMenuEvent::Keyboard, QPoint(5, 5), QPoint(5, 5));
        // sendEvent returns after the view has handled the event, and the popup is looked up at
        // once. This needs a row menu that is shown without a blocking loop of its own.
        QCoreApplication::sendEvent(server.View(), &event);
        auto* pRowMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(pRowMenu);
        QCOMPARE(MenuTexts(pRowMenu),
                 QStringList({"", "&Edit Channel", "&Delete Channel\tDelete"}));
        pRowMenu->close();
    }

    void channelAndPasswordDialogs() {
        CServer server("[lobby]\nMSG=\nPASS=\n[music]\nMSG=\nPASS=\n");
        bool bFailed = false;
        QStringList boxes;
        // The handlers are nested, each armed before the click that opens its window. trigger()
        // further down blocks in the channel dialog's loop, the check box click blocks in the
        // password dialog's, and the button click there blocks until the message box is answered.
        WhenModal<ui::CChannelDlg>(
            [&](ui::CChannelDlg* d) {
                See("channel", Texts(d));
                WhenModal<ui::CPasswordDlg>(
                    [&](ui::CPasswordDlg* p) {
                        See("password", Texts(p));
                        QCOMPARE(p->windowTitle(), QString("Password for lobby"));
                        // Two different passwords bring up the refusal box. The password dialog is
                        // still open after it, so button 2 is needed to leave it.
                        Edit(p, "1000")->setText("one");
                        Edit(p, "1001")->setText("two");
                        RecordBox(boxes, QMessageBox::Ok, &bFailed);
                        Button(p, "1")->click();
                        Button(p, "2")->click();
                    },
                    &bFailed);
                // The click returns after the password dialog has closed, so the renames that
                // follow work on the channel dialog again.
                d->findChild<QCheckBox*>("1003")->click();
                // The refusals of a rename, each in its box.
                for (const char* name : {"", "WebSrv", "music", "a\x01"}) {
                    // Each refusal leaves the channel dialog open for the next name. With the
                    // password box that makes five boxes of one text and one button, hence ten
                    // entries in boxes.
                    Edit(d, "1000")->setText(QString::fromUtf8(name));
                    RecordBox(boxes, QMessageBox::Ok, &bFailed);
                    Button(d, "1")->click();
                }
                Button(d, "2")->click();
            },
            &bFailed);
        server.View()->selectRow(0);
        server.pFrame->GetCommand(ui::ID_EDIT_CHANNEL)->trigger();
        QVERIFY(!bFailed);
        QCOMPARE(
            boxes,
            QStringList({"61215 The two passwords you entered do not match.", "OK",
                         "Enter a channel name.", "OK",
                         "“WebSrv” is the name of a section of the server’s own "
                         "settings.\nEnter another name.",
                         "OK", "The channel name “music” is already in use.\nEnter another name.",
                         "OK",
                         "A channel name cannot contain control characters.\nEnter another "
                         "name.",
                         "OK"}));
        See("boxes", boxes);
    }

    void deleteQuestionWithQtsOwnButtons() {
        CServer server("[lobby]\nMSG=\nPASS=\n[music]\nMSG=\nPASS=\n[talk]\nMSG=\nPASS=\n");
        bool bFailed = false;
        QStringList seen;
        // One row gives the singular question and three rows the plural one with all the names.
        for (int nRows : {1, 3}) {
            server.View()->clearSelection();
            for (int i = 0; i < nRows; ++i)
                server.View()->selectionModel()->select(
                    server.View()->model()->index(i, 0),
                    QItemSelectionModel::Select | QItemSelectionModel::Rows);
            // Cancel keeps the channels, so the second pass still finds its three rows; the row
            // count at the end confirms it.
            RecordBox(seen, QMessageBox::Cancel, &bFailed);
            server.View()->OnDelete();
        }
        QVERIFY(!bFailed);
        QCOMPARE(seen, QStringList({"61214 Delete the selected channel “lobby”?\n(Users logged in "
                                    "to it will be disconnected.)",
                                    "OK", "Cancel",
                                    "61214 Delete the selected channels “lobby”, “music”, "
                                    "“talk”?\n(Users logged in to them will be disconnected.)",
                                    "OK", "Cancel"}));
        QCOMPARE(server.View()->rowCount(), 3);
        See("delete", seen);
    }

    void ipAddressDialogAndAboutBox() {
        CServer server;
        bool bFailed = false;
        // This dialog is not modal: the call returns with it open, so no WhenModal is needed. The
        // fixed address keeps the expected text independent of the machine's own network.
        ui::ShowIPAddressDlg(server.pFrame.get(),
                             [] { return std::vector<std::string>{"192.168.1.10"}; });
        QVERIFY(ui::g_pIPAddressDlg);
        See("ip", Texts(ui::g_pIPAddressDlg));
        QStringList boxes;
        RecordBox(boxes, QMessageBox::Ok, &bFailed);
        Button(ui::g_pIPAddressDlg, "1012")->click();
        QVERIFY(!bFailed);
        QCOMPARE(boxes, QStringList({"61212 Copied [192.168.1.10] to the clipboard.", "OK"}));
        See("ip", boxes);
        // Nothing above closes the dialog, so it is deleted here while the frame it was opened
        // with still exists.
        delete ui::g_pIPAddressDlg;

        QStringList about;
        // QDialog matches any modal dialog, message boxes included, so the title check below is
        // what proves that the about box was caught. The title is entry 0 because Texts starts
        // with the caption.
        WhenModal<QDialog>(
            [&](QDialog* d) {
                about = Texts(d);
                Button(d, "1")->click();
            },
            &bFailed);
        server.pFrame->OnAbout();
        QVERIFY(!bFailed);
        QCOMPARE(about.value(0), QString("About Morvalen"));
        See("about", about);
    }

    // The server's own messages in the window are its English ones.
    void serverMessage() {
        CServer server;
        // OnChatServer toggles the service: this call stops it and the one further down tries to
        // start it again.
        server.pDoc->OnChatServer();  // stop
        QVERIFY(!server.pDoc->IsChatRunning());
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(server.settings.nChatPort));
        // The test takes the chat port itself, on all addresses, so that the start fails. The stop
        // above must have released the port first.
        QVERIFY(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        QVERIFY(listen(fd, 1) == 0);
        bool bFailed = false;
        QStringList boxes;
        RecordBox(boxes, QMessageBox::Ok, &bFailed);
        server.pDoc->OnChatServer();
        ::close(fd);
        QVERIFY(!bFailed);
        QCOMPARE(boxes.value(0),
                 QString("61205 the chat service cannot start: port %1 is already used by another "
                         "program (free it or change [ChatSrv] Port); then retry with "
                         "`morvalenctl chat start`")
                     .arg(server.settings.nChatPort));
        QCOMPARE(server.pFrame->windowTitle(), QString("Morvalen   Web:running   Chat:stopped"));
        See("server", boxes);
    }

    // The window program's stderr: a second instance says so in English.
    void stderrIsEnglish() {
        uitest::CSettings settings;
        const QStringList args{"--settings", QString::fromStdString(settings.Path())};
        // Both programs inherit the English locale set in main. They get the same settings file,
        // which is what makes the second one refuse to run.
        QProcess first;
        first.start(MORVALEND_PATH, args);
        QVERIFY(first.waitForStarted(uitest::kTimeoutMs));
        // The lock is taken before the listeners start.
        QDeadlineTimer ready(10000);
        int fd = -1;
        while (fd < 0 && !ready.hasExpired()) {
            fd = support::Connect(settings.nWebPort);
            if (fd < 0) QTest::qWait(20);
        }
        QVERIFY(fd >= 0);
        ::close(fd);
        QProcess second;
        second.start(MORVALEN_PATH, args);
        QVERIFY(second.waitForFinished(10000));
        QCOMPARE(second.exitCode(), 1);
        // The whole of stderr is compared, so one extra line of output fails the test as well.
        const QByteArray line = second.readAllStandardError();
        QCOMPARE(line,
                 ("Morvalen: another server runs on the settings file " + settings.Path() + "\n")
                     .c_str());
        first.terminate();
        QVERIFY(first.waitForFinished(10000));
    }

    // Last: nothing Japanese on any screen seen.
    void noJapaneseLeft() {
        // Qt Test can run single functions by name; with nothing collected the check below would
        // pass without having looked at any text.
        if (m_seen.isEmpty()) QSKIP("no screen was seen (run with the other functions)");
        QStringList left;
        for (const QString& t : m_seen)
            if (t.contains(kJapanese)) left << t;
        // The typographic quotes in the English messages (U+201C, U+201D, U+2019) lie below the
        // first range, which starts at U+3000, so they do not count as Japanese.
        QVERIFY2(left.isEmpty(), qPrintable(left.join("\n")));
    }
};

int main(int argc, char** argv) {
    // After the test support chose Japanese for the programs it starts.
    unsetenv("LC_ALL");
    unsetenv("LC_MESSAGES");
    // This replaces the ja_JP.UTF-8 that kJapaneseMessages set before main began. LC_ALL and
    // LC_MESSAGES take precedence over LANG, so they are cleared first. It has to happen before
    // QApplication is made, which takes up the locale from the environment.
    setenv("LANG", "en_US.UTF-8", 1);
    QApplication app(argc, argv);
    EnglishTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "english_test.moc"

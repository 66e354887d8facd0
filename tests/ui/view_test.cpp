// The channel list on a real document: rows and columns, the members column
// following real chat clients over loopback, and creating, editing and
// deleting channels through the real dialogs.
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <memory>
#include <vector>

#include "UiTestSupport.h"
#include "chat/Channel.h"
#include "chat/ChatSettings.h"
#include "core/ControlServer.h"
#include "platform/CodePage.h"
#include "platform/ControlSocket.h"
#include "platform/Files.h"
#include "text/PasswordDigest.h"
#include "ui/ChannelDlg.h"
#include "ui/PasswordDlg.h"
#include "ui/QtTranslations.h"
#include "ui/UiStrings.h"

using ui::CChannelDlg;
using ui::CMorvalenView;
using ui::CPasswordDlg;
using uitest::CChatClient;
using uitest::CServer;
using uitest::WhenModal;

namespace {

// Made during static initialisation, before QTEST_MAIN builds the application. Channels hold this
// digest while clients are given the plain word, so the tests compare Password() with a digest
// made the same way, which needs equal input to give an equal digest.
const std::string kSecret = MakePasswordDigest("secret");

// The exit status a control reply carries (its first field).
std::string ReplyStatus(const std::string& reply) {
    // A reply that cannot be decoded, or that has no fields, gives "?". That equals neither "0"
    // nor "1", so a broken reply fails the status comparisons below instead of passing for an
    // answer.
    std::vector<std::string> fields;
    return platform::DecodeFields(reply, fields) && !fields.empty() ? fields[0] : "?";
}

// Lobby, lobby (password "secret"), music. "Lobby" stands before "lobby", so
// that a search that ignores letter case would land on the wrong row. The
// settings file cannot hold both (its section names ignore case), so the
// second is added once the file is read.
class CChannelServer : public CServer {
public:
    // The tests address rows by fixed numbers that follow from this order: 0 is "Lobby" from the
    // settings text, 1 is "lobby", 2 is "music". Adding or reordering channels here shifts the row
    // arguments throughout the class.
    CChannelServer()
        : CServer("[Lobby]\nMSG=\nPASS=\n", 0, nullptr, [](CMorvalenDoc& doc) {
              // Message and password are set before AddChannel receives the channel. This local
              // object ends with the lambda, so tests that need the document's own channel look it
              // up with FindChannel.
              CChannel lobby("lobby", &doc);
              lobby.SetMessage("Hello\r\nWelcome");
              lobby.SetPassword(kSecret);
              doc.AddChannel(lobby);
              doc.AddChannel(CChannel("music", &doc));
          }) {}
};

// The document looks channels up by CP932 bytes and clients send names the same way, while the
// view shows QString text. Tests with Japanese names pass them through here before FindChannel,
// Send or Join; plain ASCII names need no conversion.
std::string Sjis(const QString& text) {
    std::string bytes;
    Utf8ToCp932(text.toStdString(), bytes);
    return bytes;
}

// Children are found by object name, which here is a number in text form. In the channel dialog
// "1000" is the name, "1002" the message, "1003" the password check box, "1005" a button enabled
// while a password is set, "1" accepts and "2" cancels. The password dialog reuses "1000" and adds
// "1001" for its two entries, so the parent passed in decides which field is meant.
QLineEdit* Edit(QWidget* p, const char* id) { return p->findChild<QLineEdit*>(id); }
QPushButton* Button(QWidget* p, const char* id) { return p->findChild<QPushButton*>(id); }

// Double-clicks the given row, or the empty area below the rows with -1.
void DoubleClick(CMorvalenView* pView, int nRow) {
    // visualRect answers in viewport coordinates, and the click below goes to the viewport too, so
    // no mapping is needed. The point for -1 lies 3 pixels above the lower edge, which is empty
    // only while the rows do not fill the view.
    QPoint at = nRow >= 0 ? pView->visualRect(pView->model()->index(nRow, 0)).center()
                          : QPoint(5, pView->viewport()->height() - 3);
    // A dialog opened by the double click runs its modal loop inside this call. The callers
    // therefore set up WhenModal first, and can check the results as soon as the call returns.
    QTest::mouseDClick(pView->viewport(), Qt::LeftButton, {}, at);
}

// Counts every modal widget that shows up, closing it at once.
struct CModalWatch {
    // For tests that expect no dialog at all. The timer also fires inside a nested modal loop, so
    // an unexpected box is closed and counted rather than left blocking the test.
    int nSeen = 0;
    QTimer timer;
    CModalWatch() {
        // The lambda holds this without a context object. That works because the timer is a
        // member: the connection ends with the timer, and so no later than the watch it points to.
        QObject::connect(&timer, &QTimer::timeout, [this] {
            // A widget still modal at the next tick is counted again, so nSeen is compared with 0
            // and not read as an exact number of dialogs.
            if (QWidget* p = QApplication::activeModalWidget()) {
                ++nSeen;
                p->close();
            }
        });
        // With a tick each 5 ms, the Spin(50) calls before the checks leave room for several
        // ticks, enough to catch a box that opens a little late.
        timer.start(5);
    }
};

}  // namespace

// Qt Test runs each private slot as a test of its own, with initTestCase once before them and a
// _data slot feeding the test of the same name. Each test builds its own server, so channels, rows
// and settings file do not carry over; process-wide settings do, and aMutedMemberIsMarked puts its
// one back.
class ViewTest : public QObject {
    Q_OBJECT
private slots:
    // As the program does at its start: Qt's own buttons in Japanese.
    void initTestCase() { QVERIFY(ui::InstallQtTranslations()); }

    void rowsAndColumnsAtStart() {
        CChannelServer server;
        CMorvalenView* pView = server.View();
        QStringList headings;
        QList<int> widths;
        for (int c = 0; c < pView->columnCount(); ++c) {
            headings << pView->horizontalHeaderItem(c)->text();
            widths << pView->columnWidth(c);
        }
        QCOMPARE(headings, QStringList({"チャンネル", "P", "参加者"}));
        QCOMPARE(widths, QList<int>({110, 25, 250}));
        QCOMPARE(server.Column(0), QStringList({"Lobby", "lobby", "music"}));
        // The ring marks a channel with a password, so only "lobby", the one given kSecret, has
        // it.
        QCOMPARE(server.Column(1), QStringList({"", "○", ""}));
        QCOMPARE(server.Column(2), QStringList({"", "", ""}));
        QCOMPARE(pView->item(0, 1)->textAlignment(), int(Qt::AlignCenter));
        QCOMPARE(pView->selectionMode(), QAbstractItemView::ExtendedSelection);
    }

    // Logged-in members only, in the order they selected the channel, on the
    // row whose name is exactly the channel's.
    void membersFollowTheChatClients() {
        CChannelServer server;
        const int nPort = server.settings.nChatPort;
        // The lurker connects between alice and bob and selects a channel but never logs in. It
        // gives the members column a connection to leave out.
        CChatClient alice(nPort), lurker(nPort), bob(nPort), carol(nPort);
        QVERIFY(lurker.Send({{"CMD", "SRV"}, {"DAT", "lobby"}}));
        QVERIFY(lurker.WaitFor("RES:OK"));
        QVERIFY(alice.Join("lobby", "alice", "secret"));
        QVERIFY(bob.Join("lobby", "bob", "secret"));
        QVERIFY(carol.Join("Lobby", "carol"));
        // The column changes only once the server has handled the clients' traffic, so the
        // comparison is retried while events run. Each name carries its own comma, the last one
        // too, and carol lands in row 0 because "Lobby" and "lobby" are told apart by case.
        QTRY_COMPARE_WITH_TIMEOUT(server.Column(2), QStringList({"carol,", "alice,bob,", ""}),
                                  uitest::kTimeoutMs);

        // Two ways of leaving are covered: alice just drops the connection, while bob sends LOGOFF
        // and stays connected. Either must take the name out of the row, and carol's row must not
        // change.
        alice.Close();
        QTRY_COMPARE_WITH_TIMEOUT(server.Cell(1, 2), QString("bob,"), uitest::kTimeoutMs);
        QVERIFY(bob.Send({{"CMD", "LOGOFF"}}));
        QTRY_COMPARE_WITH_TIMEOUT(server.Cell(1, 2), QString(""), uitest::kTimeoutMs);
        QCOMPARE(server.Cell(0, 2), QString("carol,"));
    }

    // Names are at most 128 bytes, so three long ones make the long text.
    void memberTextIsCutTo255Bytes_data() {
        QTest::addColumn<QStringList>("users");
        QTest::addColumn<QString>("shown");
        const QString a(100, 'a');
        // The pieces are 101, 102 and 102 bytes with their commas, 305 in all. The first two take
        // 203, so 52 letters of the third name remain and its comma is lost.
        QTest::newRow("single-byte")
            << QStringList{a, a + "b", a + "c"} << (a + "," + a + "b," + a + "c").left(255);
        // 50 double-byte characters each: the third is cut after 25 of them
        // (254 bytes), never in half a character.
        const QString j(50, QChar(0x3042));
        // In CP932 the first two names take 101 and 103 bytes with their commas, 204 together.
        // That leaves 51 bytes, room for 25 characters of two bytes; the odd byte stays unused.
        QTest::newRow("double-byte")
            << QStringList{j, j + QChar(0x3044), j + QChar(0x3046)}
            << j + "," + j + QChar(0x3044) + "," + QString(25, QChar(0x3042));
        QTest::newRow("short") << QStringList{"bob"} << "bob,";
    }
    void memberTextIsCutTo255Bytes() {
        QFETCH(QStringList, users);
        QFETCH(QString, shown);
        CChannelServer server;
        // The clients are held until the comparison is done, since destroying one would end its
        // connection and take its name out of the row. The unique_ptr keeps each client at a fixed
        // address while the vector grows.
        std::vector<std::unique_ptr<CChatClient>> clients;
        for (const QString& user : users) {
            clients.push_back(std::make_unique<CChatClient>(server.settings.nChatPort));
            QVERIFY(clients.back()->Join("music", Sjis(user)));
        }
        QTRY_COMPARE_WITH_TIMEOUT(server.Cell(2, 2), shown, uitest::kTimeoutMs);
    }

    void createChannel() {
        CChannelServer server;
        bool bFailed = false;
        // WhenModal only sets up the handler; the dialog opens when the command is triggered
        // further down. A failed QCOMPARE or QVERIFY inside a handler leaves just the lambda, so
        // bFailed has to be checked again in the test body.
        WhenModal<CChannelDlg>(
            [&](CChannelDlg* d) {
                QCOMPARE(d->windowTitle(), QString("チャンネルの設定"));
                QCOMPARE(Edit(d, "1000")->text(), QString());
                // The password button stays disabled as long as the new channel has no password.
                QVERIFY(!Button(d, "1005")->isEnabled());
                Edit(d, "1000")->setText("新館");
                d->findChild<QPlainTextEdit*>("1002")->setPlainText("one\ntwo");
                // Set up before the check box is clicked, because ticking "1003" opens the
                // password dialog from within that click. Swapping the two steps would leave the
                // inner dialog without a handler.
                WhenModal<CPasswordDlg>(
                    [&](CPasswordDlg* p) {
                        Edit(p, "1000")->setText("pw");
                        Edit(p, "1001")->setText("pw");
                        Button(p, "1")->click();
                    },
                    &bFailed);
                d->findChild<QCheckBox*>("1003")->click();
                Button(d, "1")->click();
            },
            &bFailed);
        // trigger returns once the dialog has closed, so the new row and the channel can be
        // compared directly, without retrying.
        server.pFrame->GetCommand(ui::ID_CREATE_CHANNEL)->trigger();
        QVERIFY(!bFailed);
        QCOMPARE(server.Column(0), QStringList({"Lobby", "lobby", "music", "新館"}));
        QCOMPARE(server.Cell(3, 1), QString("○"));
        QCOMPARE(server.Cell(3, 2), QString(""));
        CChannel* pChannel = server.pDoc->FindChannel(Sjis("新館"));
        QVERIFY(pChannel);
        // The editor separates lines with a line feed, while the channel stores CR LF. Clients get
        // the message as numbered DAT lines followed by their count, as the reply checked below
        // shows.
        QCOMPARE(pChannel->Message(), std::string("one\r\ntwo"));
        QCOMPARE(pChannel->Password(), MakePasswordDigest("pw"));

        // A client finds it under its Shift_JIS name and needs the password.
        CChatClient client(server.settings.nChatPort);
        QVERIFY(client.Send({{"CMD", "SRV"}, {"DAT", Sjis("新館")}}));
        QVERIFY(client.WaitFor("CMD:SRV\nRES:OK\nPASS:NEED\nDAT0:one\nDAT1:two\nLINE:2\n"));
    }

    // Cancel, a name that exists (nothing happens), and the refused names
    // (the dialog stays open until cancelled).
    void createChannelCancelledOrRefused() {
        CChannelServer server;
        // Snapshots taken before any attempt. The same two lists are compared after the cancelled,
        // the duplicate and the refused creation, so a leftover row or registry entry from any of
        // them shows.
        const QStringList rows = server.Column(0);
        const QStringList registry = server.RegistryNames();
        QAction* pCreate = server.pFrame->GetCommand(ui::ID_CREATE_CHANNEL);
        bool bFailed = false;

        WhenModal<CChannelDlg>([](CChannelDlg* d) { Button(d, "2")->click(); }, &bFailed);
        pCreate->trigger();
        // "music" exists in exactly this spelling. The dialog closes without a box, and the
        // existing channel keeps its empty message instead of taking "other".
        WhenModal<CChannelDlg>(
            [](CChannelDlg* d) {
                Edit(d, "1000")->setText("music");
                d->findChild<QPlainTextEdit*>("1002")->setPlainText("other");
                Button(d, "1")->click();
            },
            &bFailed);
        pCreate->trigger();
        QVERIFY(!bFailed);
        QCOMPARE(server.Column(0), rows);
        QCOMPARE(server.RegistryNames(), registry);
        QCOMPARE(server.pDoc->FindChannel("music")->Message(), std::string());

        // Names and expected texts are parallel lists: entry i of one belongs to entry i of the
        // other, so a new refused name needs its message added at the same place.
        const QStringList names{""};
        const QStringList refusals{ui::kMsgNameEmpty};
        for (int i = 0; i < names.size(); ++i) {
            QString refusal;
            bool bStillOpen = false;
            WhenModal<CChannelDlg>(
                [&](CChannelDlg* d) {
                    Edit(d, "1000")->setText(names[i]);
                    WhenModal<QMessageBox>(
                        [&](QMessageBox* pBox) {
                            refusal = pBox->text();
                            uitest::Press(pBox, QMessageBox::Ok);
                        },
                        &bFailed);
                    Button(d, "1")->click();
                    // Read after the click on "1" has returned, when the message box is already
                    // dismissed. The dialog must still be visible with the typed name in it; only
                    // then does "2" close it.
                    bStillOpen = d->isVisible() && Edit(d, "1000")->text() == names[i];
                    Button(d, "2")->click();
                },
                &bFailed);
            pCreate->trigger();
            QVERIFY(!bFailed);
            QCOMPARE(refusal, refusals[i]);
            QVERIFY(bStillOpen);
        }
        QCOMPARE(server.Column(0), rows);
        QCOMPARE(server.RegistryNames(), registry);

        // Any character: what CP932 lacks is kept as its reference, as
        // browsers' and morvalenctl's texts are, and shown as itself.
        WhenModal<CChannelDlg>(
            [&](CChannelDlg* d) {
                Edit(d, "1000")->setText(QString::fromUtf8("café 한국"));
                d->findChild<QPlainTextEdit*>("1002")->setPlainText(QString::fromUtf8("😀"));
                Button(d, "1")->click();
            },
            &bFailed);
        pCreate->trigger();
        QVERIFY(!bFailed);
        // The references are decimal code points: é is U+00E9, 233, and the two Korean letters are
        // 54620 and 44397. The emoji in the message becomes the single number 128512, not one for
        // each half of its surrogate pair.
        const CChannel* pCafe = server.pDoc->FindChannel("caf&#233; &#54620;&#44397;");
        QVERIFY(pCafe);
        QCOMPARE(pCafe->Message(), std::string("&#128512;"));
        QVERIFY(server.Column(0).contains(QString::fromUtf8("café 한국")));
    }

    // Changing only the message keeps the digest; clearing the box drops it.
    void editChannel() {
        CChannelServer server;
        CMorvalenView* pView = server.View();
        // Kept across the three dialogs below. The test relies on an edit changing this channel
        // object in place, not replacing it by a new one.
        CChannel* pLobby = server.pDoc->FindChannel("lobby");
        bool bFailed = false;
        QStringList shown;
        WhenModal<CChannelDlg>(
            [&](CChannelDlg* d) {
                // Values are collected here and compared after the dialog has closed. The flags
                // become text so that one list holds them: "1" and "1" mean the box is ticked and
                // the password button enabled.
                shown << Edit(d, "1000")->text()
                      << d->findChild<QPlainTextEdit*>("1002")->toPlainText()
                      << QString::number(d->findChild<QCheckBox*>("1003")->isChecked())
                      << QString::number(Button(d, "1005")->isEnabled());
                d->findChild<QPlainTextEdit*>("1002")->setPlainText("Changed\nthree\nlines");
                Button(d, "1")->click();
            },
            &bFailed);
        pView->selectRow(1);
        DoubleClick(pView, 1);
        QVERIFY(!bFailed);
        QCOMPARE(shown, QStringList({"lobby", "Hello\nWelcome", "1", "1"}));
        QCOMPARE(pLobby->Message(), std::string("Changed\r\nthree\r\nlines"));
        // The dialog gets no plain password back, so accepting it with the box left ticked must
        // leave the stored digest as it was.
        QCOMPARE(pLobby->Password(), kSecret);
        QCOMPARE(server.Cell(1, 1), QString("○"));

        WhenModal<CChannelDlg>(
            [](CChannelDlg* d) {
                // The box starts ticked for this channel, so one click clears it. Accepting then
                // empties the password, and the ring leaves the row.
                d->findChild<QCheckBox*>("1003")->click();
                Button(d, "1")->click();
            },
            &bFailed);
        DoubleClick(pView, 1);
        QVERIFY(!bFailed);
        QCOMPARE(pLobby->Password(), std::string());
        QCOMPARE(server.Cell(1, 1), QString(""));

        // Cancel changes nothing.
        WhenModal<CChannelDlg>(
            [](CChannelDlg* d) {
                Edit(d, "1000")->setText("renamed");
                Button(d, "2")->click();
            },
            &bFailed);
        DoubleClick(pView, 1);
        QVERIFY(!bFailed);
        QCOMPARE(pLobby->Name(), std::string("lobby"));
    }

    // A rename onto another channel's name, in any letter case (the file's
    // sections ignore it), is refused and the dialog stays open; a free name
    // renames in place, members kept.
    void renameRefusesTakenNames() {
        CChannelServer server;
        CMorvalenView* pView = server.View();
        CChatClient member(server.settings.nChatPort);
        // Logs in step by step: SRV selects the channel, which has no password, and LOGIN follows
        // once the selection is confirmed. The member has to be present before the rename to show
        // that it is kept.
        QVERIFY(member.Send({{"CMD", "SRV"}, {"DAT", "music"}}));
        QVERIFY(member.WaitFor("RES:OK"));
        QVERIFY(member.Send({{"CMD", "LOGIN"}, {"USER", "zoe"}}));
        QTRY_COMPARE_WITH_TIMEOUT(server.Cell(2, 2), QString("zoe,"), uitest::kTimeoutMs);
        CChannel* pMusic = server.pDoc->FindChannel("music");

        bool bFailed = false;
        QStringList refusals;
        WhenModal<CChannelDlg>(
            [&](CChannelDlg* d) {
                // "lobby" and "Lobby" both exist as written. "LOBBY" matches no channel exactly,
                // so it is the case that needs the comparison without regard to letter case.
                for (const char* taken : {"lobby", "Lobby", "LOBBY"}) {
                    Edit(d, "1000")->setText(taken);
                    WhenModal<QMessageBox>(
                        [&](QMessageBox* pBox) {
                            refusals << pBox->text();
                            uitest::Press(pBox, QMessageBox::Ok);
                        },
                        &bFailed);
                    Button(d, "1")->click();
                    // Had a taken name been accepted, the dialog would be closed and the later
                    // steps would work on a finished one. Returning early leaves the refusals list
                    // short, and the comparison below reports it.
                    if (!d->isVisible()) return;
                }
                Edit(d, "1000")->setText("jazz");
                Button(d, "1")->click();
            },
            &bFailed);
        pView->selectRow(2);
        DoubleClick(pView, 2);
        QVERIFY(!bFailed);
        QCOMPARE(refusals, QStringList({QString(ui::kMsgNameTaken).arg("lobby"),
                                        QString(ui::kMsgNameTaken).arg("Lobby"),
                                        QString(ui::kMsgNameTaken).arg("LOBBY")}));
        QCOMPARE(server.Column(0), QStringList({"Lobby", "lobby", "jazz"}));
        // The same pointer under the new name shows that the channel was renamed, not removed and
        // added again; this is how zoe stays listed in row 2.
        QCOMPARE(server.pDoc->FindChannel("jazz"), pMusic);
        QVERIFY(!server.pDoc->FindChannel("music"));
        QCOMPARE(server.Cell(2, 2), QString("zoe,"));
        // Its members hear the new row from now on.
        member.Close();
        QTRY_COMPARE_WITH_TIMEOUT(server.Cell(2, 2), QString(""), uitest::kTimeoutMs);
    }

    // The window's dialogs and morvalenctl go through one path: a channel
    // that morvalenctl adds, renames or removes shows here at once, and a
    // name one refuses the other refuses too. A rename in the dialog keeps
    // the chat log's file.
    void dialogsAndMorvalenctlAgree() {
        CChannelServer server;
        // Runs the request in this process on the server's document, with no socket between, and
        // keeps only the status: "0" for done, "1" for refused. The rows are compared straight
        // after it, so the view must have followed by the time the call returns.
        auto ctl = [&](std::vector<std::string> args) {
            return ReplyStatus(RunControlRequest(*server.pDoc, args));
        };
        QCOMPARE(ctl({"channel-add", "name=ctl"}), std::string("0"));
        QCOMPARE(server.Column(0), QStringList({"Lobby", "lobby", "music", "ctl"}));
        QCOMPARE(ctl({"channel-set", "name=ctl", "newname=ctl2", "password=pw"}), std::string("0"));
        QCOMPARE(server.Column(0), QStringList({"Lobby", "lobby", "music", "ctl2"}));
        QCOMPARE(server.Cell(3, 1), QString("○"));
        QCOMPARE(server.pDoc->FindChannel("ctl2")->Password(), MakePasswordDigest("pw"));
        QCOMPARE(ctl({"channel-remove", "name=ctl2"}), std::string("0"));
        QCOMPARE(server.Column(0), QStringList({"Lobby", "lobby", "music"}));

        // Among these are a clash by letter case, spaces at either end, and brackets, which
        // delimit section names in the settings file. None may be accepted by either way in, so
        // "music" stays in row 2 for the whole loop.
        const QStringList names{"General", "LOBBY", " lobby", "music2 ", " General", "a[b", "x]"};
        for (const QString& name : names) {
            QCOMPARE(ctl({"channel-set", "name=music", "newname=" + name.toStdString()}),
                     std::string("1"));
            QString refusal;
            bool bFailed = false;
            WhenModal<CChannelDlg>(
                [&](CChannelDlg* d) {
                    Edit(d, "1000")->setText(name);
                    WhenModal<QMessageBox>(
                        [&](QMessageBox* pBox) {
                            refusal = pBox->text();
                            uitest::Press(pBox, QMessageBox::Ok);
                        },
                        &bFailed);
                    Button(d, "1")->click();
                    // The refusal leaves the dialog open, so it is cancelled here; otherwise its
                    // modal loop would keep DoubleClick from returning.
                    Button(d, "2")->click();
                },
                &bFailed);
            server.View()->selectRow(2);
            DoubleClick(server.View(), 2);
            QVERIFY(!bFailed);
            QVERIFY2(!refusal.isEmpty(), qPrintable(name));
        }
        CChannel* pMusic = server.pDoc->FindChannel("music");
        QVERIFY(pMusic->LogPath().find("/music_") != std::string::npos);
        bool bFailed = false;
        WhenModal<CChannelDlg>(
            [&](CChannelDlg* d) {
                Edit(d, "1000")->setText("hall");
                Button(d, "1")->click();
            },
            &bFailed);
        server.View()->selectRow(2);
        DoubleClick(server.View(), 2);
        QVERIFY(!bFailed);
        QCOMPARE(server.pDoc->FindChannel("hall"), pMusic);
        // The log file keeps the name it had from "music" although the channel is now "hall". The
        // settings file, read next, must already have the section under the new name.
        QVERIFY2(pMusic->LogPath().find("/music_") != std::string::npos, pMusic->LogPath().c_str());
        std::string saved;
        QVERIFY(platform::ReadWholeFile(server.pDoc->GetSettingsFile(), saved));
        QVERIFY(saved.find("[hall]") != std::string::npos);
    }

    // A change made while a hand edit waits for its reload goes into the
    // file beside the edit, with no box asking for a reload; the reload
    // afterwards keeps both, and the admin's comment too.
    void aChangeGoesBesideAnEditOnDisk() {
        CChannelServer server;
        const std::string path = server.pDoc->GetSettingsFile();
        std::string edited;
        QVERIFY(platform::ReadWholeFile(path, edited));
        // Appended behind the document's back, as an admin with an editor would do: a comment line
        // and a whole section the running server has not read yet.
        edited += "; note\n[byhand]\nMSG=typed\n";
        QVERIFY(platform::WriteFileAtomic(path, edited, 0600));

        // Stays alive to the end of the test, so it covers both the added channel and the reload.
        // A box asking about the changed file would be counted at either step.
        CModalWatch watch;
        const std::string reply = RunControlRequest(*server.pDoc, {"channel-add", "name=second"});
        QCOMPARE(ReplyStatus(reply), std::string("0"));
        std::string now;
        QVERIFY(platform::ReadWholeFile(path, now));
        const size_t nEdit = now.find("; note\n[byhand]\nMSG=typed\n");
        QVERIFY2(nEdit != std::string::npos, now.c_str());
        // The search starts at the hand edit, so the new section must come after it. Both pieces
        // of text have to be in the file before any reload takes place.
        QVERIFY2(now.find("\n[second]\nMSG=\nPASS=\n", nEdit) != std::string::npos, now.c_str());

        std::string summary;
        QVERIFY(server.pDoc->Reload(summary));
        QVERIFY(server.Column(0).contains("byhand"));
        QVERIFY(server.Column(0).contains("second"));
        uitest::Spin(50);
        QCOMPARE(watch.nSeen, 0);
        // Read once more because a reload could also rewrite the file; the comment line must still
        // be there afterwards.
        QVERIFY(platform::ReadWholeFile(path, now));
        QVERIFY2(now.find("; note\n") != std::string::npos, now.c_str());
    }

    void doubleClickWithoutAChannel() {
        CChannelServer server;
        CMorvalenView* pView = server.View();
        CModalWatch watch;
        // With nothing selected and the click below the rows, there is no channel to edit, so no
        // dialog may open.
        pView->clearSelection();
        DoubleClick(pView, -1);
        // A row whose channel is gone goes itself.
        pView->selectRow(2);
        // Removed through the document, not through the view. The double click at the old row must
        // open no dialog, and only the two other rows may be left.
        server.pDoc->RemoveChannel("music");
        DoubleClick(pView, 2);
        uitest::Spin(50);
        QCOMPARE(watch.nSeen, 0);
        QCOMPARE(server.Column(0), QStringList({"Lobby", "lobby"}));
    }

    void deleteChannels() {
        CChannelServer server;
        CMorvalenView* pView = server.View();
        CChatClient member(server.settings.nChatPort);
        QVERIFY(member.Join("music", "zoe"));
        {
            // The watch lives in its own block so that its timer is gone before the next step.
            // Left running, it would close the question box that the WhenModal handler below has
            // to answer.
            CModalWatch watch;
            pView->clearSelection();
            QTest::keyClick(pView, Qt::Key_Delete);
            uitest::Spin(50);
            QCOMPARE(watch.nSeen, 0);
        }

        bool bFailed = false;
        QString question;
        QMessageBox::Icon icon = QMessageBox::NoIcon;
        WhenModal<QMessageBox>(
            [&](QMessageBox* pBox) {
                question = pBox->objectName() + " " + pBox->text();
                icon = pBox->icon();
                QCOMPARE(pBox->standardButtons(), QMessageBox::Ok | QMessageBox::Cancel);
                QCOMPARE(pBox->button(QMessageBox::Ok)->text(), QString("OK"));
                QCOMPARE(pBox->button(QMessageBox::Cancel)->text(), QString("キャンセル"));
                // A caption and a close box, as every dialog.
                const Qt::WindowFlags flags = pBox->windowFlags();
                // CustomizeWindowHint makes the title bar buttons follow the individual flags. The
                // box must ask for a close button and for neither minimise nor maximise.
                QVERIFY((flags & Qt::CustomizeWindowHint) && (flags & Qt::WindowCloseButtonHint));
                QVERIFY(!(flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint)));
                uitest::Press(pBox, QMessageBox::Cancel);
            },
            &bFailed);
        pView->selectAll();
        QTest::keyClick(pView, Qt::Key_Delete);
        QVERIFY(!bFailed);
        // The number in front is the box's object name, joined with the text so that one
        // comparison covers both. The channels are named in row order, each in its own brackets.
        QCOMPARE(question, QString("61214 ") +
                               QString(ui::kMsgDeleteChannels).arg("「Lobby」「lobby」「music」"));
        QCOMPARE(icon, QMessageBox::Question);
        QCOMPARE(server.Column(0).size(), 3);
        QCOMPARE(server.RegistryNames().size(), 3);

        WhenModal<QMessageBox>([](QMessageBox* pBox) { uitest::Press(pBox, QMessageBox::Ok); },
                               &bFailed);
        // The rows are not selected again: cancelling must leave the selection as it was, so this
        // second key press asks about the same three channels.
        QTest::keyClick(pView, Qt::Key_Delete);
        QVERIFY(!bFailed);
        QCOMPARE(server.View()->rowCount(), 0);
        QCOMPARE(server.RegistryNames(), QStringList());
        // Deleting a channel with someone in it logs that member off, and the client sees the
        // notice with the blank line that ends it.
        QVERIFY(member.WaitFor("CMD:LOGOFF\n\n"));
    }

    // Past five names the question counts the rest.
    void deleteQuestionNamesAtMostFiveChannels() {
        // Seven sections without any keys. The question lists the first five and counts the other
        // 7 - 5 = 2.
        CServer server("[c1]\n[c2]\n[c3]\n[c4]\n[c5]\n[c6]\n[c7]\n");
        bool bFailed = false;
        QString question;
        WhenModal<QMessageBox>(
            [&](QMessageBox* pBox) {
                question = pBox->text();
                uitest::Press(pBox, QMessageBox::Cancel);
            },
            &bFailed);
        server.View()->selectAll();
        QTest::keyClick(server.View(), Qt::Key_Delete);
        QVERIFY(!bFailed);
        QCOMPARE(question,
                 QString(ui::kMsgDeleteChannels).arg("「c1」「c2」「c3」「c4」「c5」ほか2件"));
    }

    // A right click on a row selects it and offers edit and delete; the
    // Morvalen menu has both, for the selected rows.
    void rowContextMenuAndTheMenuItems() {
        CChannelServer server;
        CMorvalenView* pView = server.View();
        QAction* pEdit = server.pFrame->GetCommand(ui::ID_EDIT_CHANNEL);
        QAction* pDelete = server.pFrame->GetCommand(ui::ID_DELETE_CHANNEL);
        QVERIFY(pEdit && pDelete);
        QMenu* pProduct = server.pFrame->menuBar()->actions().first()->menu();
        QVERIFY(pProduct->actions().contains(pEdit) && pProduct->actions().contains(pDelete));
        QCOMPARE(pEdit->text(), QString(ui::kMenuEditChannel));
        QCOMPARE(pDelete->text(), QString(ui::kMenuDeleteChannel));
        pView->clearSelection();
        // Both commands depend on the selection: off when it is empty, on once a row is selected.
        QVERIFY(!pEdit->isEnabled() && !pDelete->isEnabled());

        // Row 0 is selected first so that the right click on row 2 has to move the selection.
        // Exactly one selected row, number 2, proves that it was replaced and not extended.
        pView->selectRow(0);
        const QPoint at = pView->visualRect(pView->model()->index(2, 0)).center();
        QContextMenuEvent click(QContextMenuEvent::Mouse, at, pView->viewport()->mapToGlobal(at));
        // sendEvent delivers the event before it returns, and the menu must still be open
        // afterwards to be found as the active popup. The menu is therefore shown without waiting
        // for a choice.
        QApplication::sendEvent(pView->viewport(), &click);
        auto* pMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(pMenu);
        QStringList items;
        for (QAction* pAction : pMenu->actions()) items << pAction->text();
        QCOMPARE(items, QStringList({ui::kMenuEditChannel, ui::kMenuDeleteChannel}));
        QCOMPARE(pView->selectionModel()->selectedRows().size(), 1);
        QCOMPARE(pView->selectionModel()->selectedRows().first().row(), 2);
        QVERIFY(pEdit->isEnabled() && pDelete->isEnabled());

        bool bFailed = false;
        QString edited;
        WhenModal<CChannelDlg>(
            [&](CChannelDlg* d) {
                edited = Edit(d, "1000")->text();
                Button(d, "2")->click();
            },
            &bFailed);
        // The action is fetched first and triggered only after the menu is hidden, so the dialog
        // does not open under an active popup. Hiding the menu must not destroy its actions, as
        // this one is used right after.
        QAction* pRowEdit = pMenu->actions().first();
        pMenu->hide();
        pRowEdit->trigger();
        QVERIFY(!bFailed);
        QCOMPARE(edited, QString("music"));

        QString question;
        WhenModal<QMessageBox>(
            [&](QMessageBox* pBox) {
                question = pBox->text();
                uitest::Press(pBox, QMessageBox::Ok);
            },
            &bFailed);
        // Deletes through the menu bar's command, while the edit above went through the row's
        // menu. Both act on the row that the right click selected.
        pDelete->trigger();
        QVERIFY(!bFailed);
        QCOMPARE(question, QString(ui::kMsgDeleteChannels).arg("「music」"));
        QCOMPARE(server.Column(0), QStringList({"Lobby", "lobby"}));
        // The selected row went with its channel, so nothing is selected any more and the command
        // turns off again.
        QVERIFY(!pEdit->isEnabled());
    }

    // A row's menu offers its logged-in members; the one chosen is logged
    // off as a channel's removal logs members off, and the row follows.
    void rowMenuRemovesAMember() {
        CChannelServer server;
        CMorvalenView* pView = server.View();
        const int nPort = server.settings.nChatPort;
        CChatClient alice(nPort), bob(nPort), lurker(nPort);
        QVERIFY(alice.Join("music", "alice"));
        QVERIFY(bob.Join("music", "bob"));
        QVERIFY(lurker.Send({{"CMD", "SRV"}, {"DAT", "music"}}));
        QVERIFY(lurker.WaitFor("RES:OK"));
        // Waits until both logins have reached the row, so that the menu opened next can list both
        // names.
        QTRY_COMPARE_WITH_TIMEOUT(server.Cell(2, 2), QString("alice,bob,"), uitest::kTimeoutMs);

        const QPoint at = pView->visualRect(pView->model()->index(2, 0)).center();
        QContextMenuEvent click(QContextMenuEvent::Mouse, at, pView->viewport()->mapToGlobal(at));
        QApplication::sendEvent(pView->viewport(), &click);
        auto* pMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(pMenu);
        // Edit, delete and the member item. The last one holds a submenu with one entry per
        // logged-in member in joining order, without the lurker, so its last entry is bob.
        QCOMPARE(pMenu->actions().size(), 3);
        QAction* pRemove = pMenu->actions().last();
        QCOMPARE(pRemove->text(), QString(ui::kMenuRemoveMember));
        QVERIFY(pRemove->menu());
        QStringList names;
        for (QAction* pAction : pRemove->menu()->actions()) names << pAction->text();
        QCOMPARE(names, QStringList({"alice", "bob"}));
        QAction* pBob = pRemove->menu()->actions().last();
        pMenu->hide();
        pBob->trigger();
        QVERIFY(bob.WaitFor("CMD:LOGOFF\n\n"));
        QVERIFY(alice.WaitFor("CMD:USR\nMODE:DEL\nUSER:bob\n\n"));
        QTRY_COMPARE_WITH_TIMEOUT(server.Cell(2, 2), QString("alice,"), uitest::kTimeoutMs);
        // Checked once alice has her notice and the row has changed. The lurker has selected the
        // channel but not logged in, so it must not be told of bob's removal.
        QCOMPARE(lurker.Received().find("MODE:DEL"), std::string::npos);

        // A channel without members has no such item.
        const QPoint first = pView->visualRect(pView->model()->index(0, 0)).center();
        QContextMenuEvent other(QContextMenuEvent::Mouse, first,
                                pView->viewport()->mapToGlobal(first));
        QApplication::sendEvent(pView->viewport(), &other);
        pMenu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
        QVERIFY(pMenu);
        QCOMPARE(pMenu->actions().size(), 2);
        pMenu->hide();
    }

    // A member past the flood bound is marked in its row while muted.
    void aMutedMemberIsMarked() {
        CChannelServer server;
        // The settings in force are shared by the whole process, so a rate of 2 would also apply
        // to tests that run later in the same program.
        platform::CSettingValues::PutInForce(
            platform::CSettingValues::InForce().With(chat::g_messageRate, 2));
        struct CRestore {
            // Puts the rate back to 0 in a destructor because a failed QVERIFY returns from the
            // test at once, which would skip a plain statement at the end.
            ~CRestore() {
                platform::CSettingValues::PutInForce(
                    platform::CSettingValues::InForce().With(chat::g_messageRate, 0));
            }
        } restore;
        CChatClient alice(server.settings.nChatPort), bob(server.settings.nChatPort);
        QVERIFY(alice.Join("music", "alice"));
        QVERIFY(bob.Join("music", "bob"));
        // Three messages against a rate of 2 take bob past the bound. Alice sends none, so the
        // mark may appear behind bob's name only, ahead of its comma.
        for (int i = 0; i < 3; ++i) QVERIFY(bob.Send({{"CMD", "MSG"}, {"DAT", "x"}}));
        QTRY_COMPARE_WITH_TIMEOUT(server.Cell(2, 2), QString("alice,bob") + ui::kMemberMuted + ",",
                                  uitest::kTimeoutMs);
    }
};

// Supplies main with the application object that widgets need and runs the slots of ViewTest. The
// moc output is included below because a Q_OBJECT class defined in a source file needs its
// generated code in the same unit.
QTEST_MAIN(ViewTest)
#include "view_test.moc"

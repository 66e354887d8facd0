// The channel settings and password dialogs on their own: the check box
// logic, the password dialog's caption and its refusal of two different
// entries, and the refusal hook that keeps the dialog open.
#include "ui/ChannelDlg.h"

#include <QCheckBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "UiTestSupport.h"
#include "ui/AboutDlg.h"
#include "ui/IPAddressDlg.h"
#include "ui/PasswordDlg.h"

using ui::CChannelDlg;
using ui::CPasswordDlg;
using uitest::WhenModal;

namespace {

// The ids are Qt object names, and the same one can mean different widgets: "1000" is the first
// password in CPasswordDlg but the channel name in CChannelDlg. findChild gives null when nothing
// matches, and the tests use the result directly, so the names must agree with the dialogs'.
QLineEdit* Edit(QWidget* p, const char* id) { return p->findChild<QLineEdit*>(id); }
QPushButton* Button(QWidget* p, const char* id) { return p->findChild<QPushButton*>(id); }
QCheckBox* Box(QWidget* p) { return p->findChild<QCheckBox*>("1003"); }

// Schedules the password dialog's answer: the two entries, then OK, or
// Cancel when bOk is false.
void AnswerPassword(const QString& first, const QString& second, bool bOk, bool* pFailed,
                    QString* pCaption = nullptr) {
    // WhenModal only starts a timer and returns, so this must be called before the click or exec()
    // that opens the dialog. The lambda runs after this function has returned, hence the capture
    // by value; pFailed and pCaption must outlive the dialog.
    WhenModal<CPasswordDlg>(
        [=](CPasswordDlg* p) {
            if (pCaption) *pCaption = p->windowTitle();
            Edit(p, "1000")->setText(first);
            Edit(p, "1001")->setText(second);
            if (bOk)
                Button(p, "1")->click();
            else
                Button(p, "2")->click();
        },
        pFailed);
}

// Why a dialog's frame is wrong, or "" when it is right: a caption and a close
// box only, and wide enough for the whole caption as a title bar draws it
// (bold, with an icon and a close box beside it).
QString FrameFault(QDialog* d) {
    const Qt::WindowFlags flags = d->windowFlags();
    // Without this hint Qt adds its own default title bar buttons for a dialog, so the flags
    // tested below would not settle what is shown.
    if (!(flags & Qt::CustomizeWindowHint)) return "the window manager's default buttons";
    if (flags & (Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint))
        return "a minimise or maximise box";
    if (!(flags & Qt::WindowTitleHint) || !(flags & Qt::WindowCloseButtonHint))
        return "no caption or no close box";
    QFont bold = QApplication::font();
    bold.setBold(true);
    // A caption 150 px wide in bold needs a dialog of at least 222 px, the 72 px being the room
    // for icon and close box. A width exactly equal to the need passes.
    const int nNeed = QFontMetrics(bold).horizontalAdvance(d->windowTitle()) + 72;
    if (d->width() < nNeed)
        return QString("%1 px wide, the caption needs %2").arg(d->width()).arg(nNeed);
    return {};
}

}  // namespace

// Each test schedules its callbacks first and then blocks in exec(), where they run. What they see
// goes into locals that are compared after exec() returns, because a failing QCOMPARE leaves only
// the function it stands in, which in a callback is the lambda.
class ChannelDialogTest : public QObject {
    Q_OBJECT
private slots:
    // Under a plain window manager a caption was cut ("新チャン… ード設定").
    void dialogsHaveACaptionAndACloseBoxAndRoomForTheCaption() {
        // Faults are gathered instead of failing at the first, so one run names every dialog that
        // is wrong.
        QStringList faults;
        auto check = [&](QDialog* d) {
            const QString fault = FrameFault(d);
            if (!fault.isEmpty()) faults << d->windowTitle() + ": " + fault;
        };
        CChannelDlg channel;
        // The width is measured on a shown dialog, since the layout has not sized it before that.
        channel.show();
        check(&channel);
        channel.hide();
        CPasswordDlg password;
        password.m_strChannelName = QStringLiteral("新チャンネル");
        bool bFailed = false;
        // The channel name is set after construction and ends up in the caption, so this dialog is
        // checked while exec() has it open.
        WhenModal<CPasswordDlg>(
            [&](CPasswordDlg* p) {
                check(p);
                p->reject();
            },
            &bFailed);
        password.exec();
        QVERIFY(!bFailed);
        ui::CAboutDlg about(QUrl("http://localhost/"));
        about.show();
        check(&about);
        ui::ShowIPAddressDlg(nullptr, [] { return std::vector<std::string>{"10.0.0.7"}; });
        check(ui::g_pIPAddressDlg);
        // ShowIPAddressDlg returns with its dialog still open and reachable through the global, so
        // the test has to remove it itself.
        delete ui::g_pIPAddressDlg;
        QVERIFY2(faults.isEmpty(), qPrintable(faults.join("; ")));
    }

    // The typing starts in the first password edit.
    void passwordDialogOpensInTheFirstEdit() {
        CPasswordDlg dlg;
        bool bFailed = false;
        bool bInFirst = false;
        WhenModal<CPasswordDlg>(
            [&](CPasswordDlg* p) {
                // The dialog's own focusWidget() is asked, not the application's, so the answer
                // does not depend on the window manager having made the window active.
                bInFirst = p->focusWidget() == Edit(p, "1000");
                Button(p, "2")->click();
            },
            &bFailed);
        dlg.exec();
        QVERIFY(!bFailed);
        QVERIFY(bInFirst);
    }

    // Qt Test pairs this with the slot of the same name without _data and runs that slot once for
    // each row.
    void passwordCaptionNamesTheTypedChannel_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("ascii") << "lobby";
        QTest::newRow("japanese") << "ロビー";
        QTest::newRow("empty") << "";
    }
    // Ticking the box asks at once; cancelling leaves it clear and 1005 off.
    void passwordCaptionNamesTheTypedChannel() {
        QFETCH(QString, name);
        CChannelDlg dlg;
        bool bFailed = false;
        QString caption;
        // Both start as true, the opposite of what is expected, so the test cannot pass unless the
        // callback has really read them.
        bool bBoxAfter = true, bSetEnabled = true;
        WhenModal<CChannelDlg>(
            [&](CChannelDlg* d) {
                Edit(d, "1000")->setText(name);
                // The two entries agree, so Cancel alone is the reason the box stays clear.
                AnswerPassword("x", "x", false, &bFailed, &caption);
                // click() opens the password dialog and returns only when that has closed, so the
                // next lines already see the outcome.
                Box(d)->click();
                bBoxAfter = Box(d)->isChecked();
                bSetEnabled = Button(d, "1005")->isEnabled();
                d->reject();
            },
            &bFailed);
        QCOMPARE(dlg.exec(), int(QDialog::Rejected));
        QVERIFY(!bFailed);
        QCOMPARE(caption, name + "のパスワード設定");
        QVERIFY(!bBoxAfter);
        QVERIFY(!bSetEnabled);
        QVERIFY(!dlg.m_bPasswordConfirmed);
    }

    // Confirm, clear (password emptied, 1005 off), tick again (asked again).
    void clearingTheBoxForgetsThePassword() {
        CChannelDlg dlg;
        bool bFailed = false;
        QStringList steps;
        WhenModal<CChannelDlg>(
            [&](CChannelDlg* d) {
                QVERIFY(!Button(d, "1005")->isEnabled());
                AnswerPassword("pw", "pw", true, &bFailed);
                Box(d)->click();
                steps << QString("%1 %2 %3")
                             .arg(Box(d)->isChecked())
                             .arg(d->m_strNewPassword)
                             .arg(Button(d, "1005")->isEnabled());
                // No answer is scheduled for this click, because clearing the box opens no dialog.
                Box(d)->click();
                steps << QString("%1 [%2] %3")
                             .arg(Box(d)->isChecked())
                             .arg(d->m_strNewPassword)
                             .arg(Button(d, "1005")->isEnabled());
                bool bAsked = false;
                // AnswerPassword would not tell whether the dialog came, so this callback records
                // it before rejecting.
                WhenModal<CPasswordDlg>(
                    [&](CPasswordDlg* p) {
                        bAsked = true;
                        p->reject();
                    },
                    &bFailed);
                Box(d)->click();
                steps << QString("asked %1, box %2").arg(bAsked).arg(Box(d)->isChecked());
                Button(d, "1")->click();
            },
            &bFailed);
        QCOMPARE(dlg.exec(), int(QDialog::Accepted));
        QVERIFY(!bFailed);
        // First tick: box on, password "pw", 1005 on. Cleared: box off, password empty, 1005 off.
        // Second tick, cancelled: the dialog came, but the box stayed off.
        QCOMPARE(steps, QStringList({"1 pw 1", "0 [] 0", "asked 1, box 0"}));
        QVERIFY(!dlg.m_bPassword);
    }

    // Two empty entries are equal: a confirmed, empty password.
    void emptyPasswordsAreAccepted() {
        CChannelDlg dlg;
        bool bFailed = false;
        WhenModal<CChannelDlg>(
            [&](CChannelDlg* d) {
                AnswerPassword("", "", true, &bFailed);
                Box(d)->click();
                Button(d, "1")->click();
            },
            &bFailed);
        QCOMPARE(dlg.exec(), int(QDialog::Accepted));
        QVERIFY(!bFailed);
        // With an empty password the string cannot tell "set" from "none"; the two flags carry
        // that.
        QVERIFY(dlg.m_bPassword);
        QVERIFY(dlg.m_bPasswordConfirmed);
        QCOMPARE(dlg.m_strNewPassword, QString());
        // The channel dialog itself takes an empty name and message.
        QCOMPARE(dlg.m_strName, QString());
        QCOMPARE(dlg.m_strMessage, QString());
    }

    // Different entries: message 61215, both edits emptied, still open.
    void differentPasswordsAreRefused() {
        CPasswordDlg dlg;
        dlg.m_strChannelName = "lobby";
        bool bFailed = false;
        QString boxText, boxTitle;
        // Starts as an icon other than the expected one, so that a box that never came cannot
        // match.
        QMessageBox::Icon boxIcon = QMessageBox::NoIcon;
        QStringList afterRefusal;
        WhenModal<CPasswordDlg>(
            [&](CPasswordDlg* p) {
                Edit(p, "1000")->setText("abc");
                Edit(p, "1001")->setText("abd");
                // Scheduled before OK is clicked, as the message box runs its loop inside that
                // click. The timer passes over the password dialog, also modal, until a
                // QMessageBox is the active one.
                WhenModal<QMessageBox>(
                    [&](QMessageBox* pBox) {
                        boxText = pBox->objectName() + " " + pBox->text();
                        boxTitle = pBox->windowTitle();
                        boxIcon = pBox->icon();
                        uitest::Press(pBox, QMessageBox::Ok);
                    },
                    &bFailed);
                Button(p, "1")->click();
                afterRefusal << Edit(p, "1000")->text() << Edit(p, "1001")->text()
                             << QString::number(p->isVisible());
                // A second try in the same dialog, now with equal entries, shows that a refusal
                // does not block a later OK.
                Edit(p, "1000")->setText("abc");
                Edit(p, "1001")->setText("abc");
                Button(p, "1")->click();
            },
            &bFailed);
        QCOMPARE(dlg.exec(), int(QDialog::Accepted));
        QVERIFY(!bFailed);
        QCOMPARE(boxText, QString("61215 入力された二つのパスワードが一致しません"));
        QCOMPARE(boxTitle, QString("Morvalen"));
        QCOMPARE(boxIcon, QMessageBox::Information);
        QCOMPARE(afterRefusal, QStringList({"", "", "1"}));
        QCOMPARE(dlg.m_strPassword1, QString("abc"));
    }

    // With a password already set, 1005 is on; its Cancel changes nothing.
    void setPasswordButton() {
        CChannelDlg dlg;
        // Set before exec(), so the dialog opens with the box ticked and 1005 on.
        dlg.m_bPassword = true;
        bool bFailed = false;
        QStringList steps;
        WhenModal<CChannelDlg>(
            [&](CChannelDlg* d) {
                steps << QString::number(Button(d, "1005")->isEnabled());
                AnswerPassword("new", "new", false, &bFailed);
                Button(d, "1005")->click();
                steps << QString("%1 %2").arg(d->m_bPasswordConfirmed).arg(Box(d)->isChecked());
                AnswerPassword("new", "new", true, &bFailed);
                Button(d, "1005")->click();
                Button(d, "1")->click();
            },
            &bFailed);
        QCOMPARE(dlg.exec(), int(QDialog::Accepted));
        QVERIFY(!bFailed);
        // "1" is 1005 enabled at the start; "0 1" is the state after Cancel: nothing confirmed,
        // box still ticked.
        QCOMPARE(steps, QStringList({"1", "0 1"}));
        QVERIFY(dlg.m_bPasswordConfirmed);
        QCOMPARE(dlg.m_strNewPassword, QString("new"));
    }

    // A refusal is shown and the dialog stays open with what was typed.
    void refusalKeepsTheTypedValues() {
        CChannelDlg dlg;
        // The text returned is the refusal, and an empty one lets OK through. The hook reads
        // m_strName, so the typed values must be in the members before it is called.
        dlg.m_fnCheck = [](const CChannelDlg& d) {
            return d.m_strName == "bad" ? QString("no good") : QString();
        };
        bool bFailed = false;
        QString refusal;
        QStringList kept;
        WhenModal<CChannelDlg>(
            [&](CChannelDlg* d) {
                Edit(d, "1000")->setText("bad");
                d->findChild<QPlainTextEdit*>("1002")->setPlainText("line 1\nline 2");
                WhenModal<QMessageBox>(
                    [&](QMessageBox* pBox) {
                        refusal = pBox->text();
                        uitest::Press(pBox, QMessageBox::Ok);
                    },
                    &bFailed);
                Button(d, "1")->click();
                kept << QString::number(d->isVisible()) << Edit(d, "1000")->text()
                     << d->findChild<QPlainTextEdit*>("1002")->toPlainText();
                // Only the name is corrected; the message is left alone, so its final value shows
                // that it survived the refusal.
                Edit(d, "1000")->setText("good");
                Button(d, "1")->click();
            },
            &bFailed);
        QCOMPARE(dlg.exec(), int(QDialog::Accepted));
        QVERIFY(!bFailed);
        QCOMPARE(refusal, QString("no good"));
        QCOMPARE(kept, QStringList({"1", "bad", "line 1\nline 2"}));
        QCOMPARE(dlg.m_strName, QString("good"));
        QCOMPARE(dlg.m_strMessage, QString("line 1\nline 2"));
    }
};

// Creates the QApplication that the widgets and WhenModal's timers need. The moc output is
// included below it because the Q_OBJECT class is declared in a .cpp.
QTEST_MAIN(ChannelDialogTest)
#include "channeldlg_test.moc"

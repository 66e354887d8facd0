// The IP address dialog: at most one, the addresses in the reverse of the
// lookup's order with the first selected, both copy forms through the
// clipboard with message 61212, and the empty list.
#include <arpa/inet.h>

#include <QClipboard>
#include <QComboBox>
#include <QPushButton>

#include "UiTestSupport.h"
#include "ui/HostAddresses.h"
#include "ui/IPAddressDlg.h"
#include "ui/UiStrings.h"

using ui::g_pIPAddressDlg;
using uitest::WhenModal;

namespace {

std::vector<std::string> TwoAddresses() { return {"192.168.1.10", "10.0.0.7"}; }

QComboBox* List() { return g_pIPAddressDlg->findChild<QComboBox*>("1011"); }

QStringList Entries() {
    QStringList entries;
    for (int i = 0; i < List()->count(); ++i) entries << List()->itemText(i);
    return entries;
}

// Presses a button of the open dialog and answers the message box; returns
// "id icon text" of that box ("" when none came).
QString CopyWith(QWidget* pButton) {
    QString seen;
    bool bFailed = false;
    WhenModal<QMessageBox>(
        [&](QMessageBox* pBox) {
            seen = QString("%1 %2 %3")
                       .arg(pBox->objectName())
                       .arg(pBox->icon() == QMessageBox::Information)
                       .arg(pBox->text());
            uitest::Press(pBox, QMessageBox::Ok);
        },
        &bFailed);
    if (pButton) {
        static_cast<QPushButton*>(pButton)->click();
    } else {
        QTest::keyClick(g_pIPAddressDlg, Qt::Key_Return);
    }
    return bFailed ? QString() : seen;
}

}  // namespace

class IPAddressTest : public QObject {
    Q_OBJECT
private slots:
    void cleanup() { delete g_pIPAddressDlg; }

    void listOrderAndSelection() {
        ui::ShowIPAddressDlg(nullptr, TwoAddresses);
        QVERIFY(g_pIPAddressDlg);
        QCOMPARE(g_pIPAddressDlg->windowTitle(), QString("IPアドレスの表示"));
        QCOMPARE(Entries(), QStringList({"10.0.0.7", "192.168.1.10"}));
        QCOMPARE(List()->currentIndex(), 0);
        QVERIFY(!List()->isEditable());
        // A second request leaves the open dialog as it is.
        ui::CIPAddressDlg* pOpen = g_pIPAddressDlg;
        ui::ShowIPAddressDlg(nullptr, [] { return std::vector<std::string>{"1.2.3.4"}; });
        QCOMPARE(g_pIPAddressDlg, pOpen);
        QCOMPARE(Entries().size(), 2);
    }

    // Enter is the web-address form; the dialog closes after the message.
    void enterCopiesTheWebAddress() {
        ui::ShowIPAddressDlg(nullptr, TwoAddresses);
        QPointer<ui::CIPAddressDlg> pDlg = g_pIPAddressDlg;
        QCOMPARE(CopyWith(nullptr),
                 QString("61212 1 [http://10.0.0.7/]をクリップボードにコピーしました。"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("http://10.0.0.7/"));
        QTRY_VERIFY_WITH_TIMEOUT(pDlg.isNull(), uitest::kTimeoutMs);
        QVERIFY(!g_pIPAddressDlg);
    }

    // The web service on another port than 80: the web address names it,
    // from the main window the document's port.
    void webAddressCarriesAPortOtherThan80() {
        ui::ShowIPAddressDlg(nullptr, TwoAddresses, 8080);
        QCOMPARE(CopyWith(nullptr),
                 QString("61212 1 [http://10.0.0.7:8080/]をクリップボードにコピーしました。"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("http://10.0.0.7:8080/"));
        QTRY_VERIFY_WITH_TIMEOUT(!g_pIPAddressDlg, uitest::kTimeoutMs);

        uitest::CServer server;
        QVERIFY(server.bActive);
        QTest::keyClick(server.pFrame.get(), Qt::Key_I, Qt::ControlModifier);
        QVERIFY(g_pIPAddressDlg);
        const QString want = QString("http://%1:%2/")
                                 .arg(List()->currentText())
                                 .arg(server.settings.nWebPort);
        QVERIFY(CopyWith(g_pIPAddressDlg->findChild<QPushButton*>("1013")).contains(want));
        QCOMPARE(QGuiApplication::clipboard()->text(), want);
        QTRY_VERIFY_WITH_TIMEOUT(!g_pIPAddressDlg, uitest::kTimeoutMs);
    }

    void copyCopiesTheSelectedAddress() {
        ui::ShowIPAddressDlg(nullptr, TwoAddresses);
        List()->setCurrentIndex(1);
        QCOMPARE(CopyWith(g_pIPAddressDlg->findChild<QPushButton*>("1012")),
                 QString("61212 1 [192.168.1.10]をクリップボードにコピーしました。"));
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("192.168.1.10"));
        QTRY_VERIFY_WITH_TIMEOUT(!g_pIPAddressDlg, uitest::kTimeoutMs);
    }

    // No addresses: both buttons do nothing, the dialog stays.
    void emptyListCopiesNothing() {
        QGuiApplication::clipboard()->setText("before");
        ui::ShowIPAddressDlg(nullptr, [] { return std::vector<std::string>{}; });
        QCOMPARE(List()->currentIndex(), -1);
        QTimer guard;  // a message box here would be a fault
        int nBoxes = 0;
        QObject::connect(&guard, &QTimer::timeout, [&] {
            if (QWidget* p = QApplication::activeModalWidget()) {
                ++nBoxes;
                p->close();
            }
        });
        guard.start(5);
        for (const char* id : {"1012", "1013"})
            g_pIPAddressDlg->findChild<QPushButton*>(id)->click();
        uitest::Spin(30);
        QCOMPARE(nBoxes, 0);
        QVERIFY(g_pIPAddressDlg);
        QCOMPARE(QGuiApplication::clipboard()->text(), QString("before"));
    }

    // Ctrl+I opens one dialog; while it is open, Ctrl+I does nothing.
    void controlIFromTheMainWindow() {
        uitest::CServer server;
        QVERIFY(server.bActive);
        QTest::keyClick(server.pFrame.get(), Qt::Key_I, Qt::ControlModifier);
        QVERIFY(g_pIPAddressDlg);
        ui::CIPAddressDlg* pFirst = g_pIPAddressDlg;
        QCOMPARE(pFirst->parentWidget(), server.pFrame.get());
        server.pFrame->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(server.pFrame.get(), uitest::kTimeoutMs));
        QTest::keyClick(server.pFrame.get(), Qt::Key_I, Qt::ControlModifier);
        QCOMPARE(g_pIPAddressDlg, pFirst);
        QTest::keyClick(pFirst, Qt::Key_Escape);
        QTRY_VERIFY_WITH_TIMEOUT(!g_pIPAddressDlg, uitest::kTimeoutMs);
    }

    // The machine's own list: IPv4, no loopback unless it stands alone.
    void hostAddresses() {
        const std::vector<std::string> addresses = ui::GetHostAddresses();
        QVERIFY(!addresses.empty());
        for (const std::string& a : addresses) {
            in_addr address{};
            QVERIFY2(inet_pton(AF_INET, a.c_str(), &address) == 1, a.c_str());
            if ((ntohl(address.s_addr) >> 24) == 127)
                QVERIFY(addresses == std::vector<std::string>{"127.0.0.1"});
        }
    }
};

QTEST_MAIN(IPAddressTest)
#include "ipaddress_test.moc"

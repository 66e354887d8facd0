/*
 * Runs a modeless dialog that owns itself: ShowIPAddressDlg creates it on the heap, closing it
 * deletes it, and the destructor clears the global pointer so that the next call can open a new
 * one. The list is filled once, during construction, so addresses that change later show up only
 * after reopening. Both copy buttons end in CopyAndClose, which closes the dialog only when the
 * clipboard took the text.
 */
#include "ui/IPAddressDlg.h"

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>

#include "ui/DialogFonts.h"
#include "ui/DialogFrame.h"
#include "ui/MessageBox.h"
#include "ui/UiStrings.h"

namespace ui {

CIPAddressDlg* g_pIPAddressDlg = nullptr;

CIPAddressDlg::CIPAddressDlg(QWidget* pParent, const AddressLookup& lookup, int nWebPort)
    : QDialog(pParent), m_nWebPort(nWebPort) {
    // Closing deletes the object, so it must be created with new and never on the stack.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(tr("IPアドレスの表示"));
    SetDialogFrame(this);
    setFont(DialogFont(kGothic, 9));

    m_pList = new QComboBox(this);
    m_pList->setObjectName(QStringLiteral("1011"));
    m_pList->setEditable(false);
    auto* pCopy = new QPushButton(tr("コピー"), this);
    pCopy->setObjectName(QStringLiteral("1012"));
    pCopy->setAutoDefault(false);
    auto* pCopyUrl = new QPushButton(tr("「http://～/」形式でコピー"), this);
    pCopyUrl->setObjectName(QStringLiteral("1013"));
    pCopyUrl->setDefault(true);
    auto* pNote = new QLabel(tr("10.0.0.0 - 10.255.255.255\n"
                                "172.16.0.0 - 172.31.255.255\n"
                                "192.168.0.0 - 192.168.255.255\n"
                                "↑はインターネットに通じるIPアドレス\n"
                                "ではありません。"),
                             this);
    pNote->setFrameStyle(QFrame::Panel | QFrame::Sunken);

    auto* pGrid = new QGridLayout(this);
    pGrid->addWidget(m_pList, 0, 0);
    pGrid->addWidget(pCopy, 0, 1);
    pGrid->addWidget(pCopyUrl, 1, 0, 1, 2);
    pGrid->addWidget(pNote, 2, 0, 1, 2);
    pGrid->setSizeConstraint(QLayout::SetFixedSize);
    FitCaption(this);
    setTabOrder(m_pList, pCopy);
    setTabOrder(pCopy, pCopyUrl);

    connect(pCopy, &QPushButton::clicked, this, &CIPAddressDlg::OnCopy);
    connect(pCopyUrl, &QPushButton::clicked, this, &CIPAddressDlg::OnCopyUrl);
    OnInitDialog(lookup);
}

// Clearing the pointer is what lets ShowIPAddressDlg open a dialog again; the comparison keeps
// another instance from resetting it.
CIPAddressDlg::~CIPAddressDlg() {
    if (g_pIPAddressDlg == this) g_pIPAddressDlg = nullptr;
}

void CIPAddressDlg::OnInitDialog(const AddressLookup& lookup) {
    // Each address goes in at index 0, so the list shows them in reverse: a lookup of A, B, C
    // gives C, B, A with C selected. An empty lookup leaves the index at -1, and both copy
    // handlers then do nothing.
    for (const std::string& address : lookup())
        m_pList->insertItem(0, QString::fromStdString(address));
    m_pList->setCurrentIndex(m_pList->count() > 0 ? 0 : -1);

    // The size has to be settled before centring, which uses rect(). A parent that is hidden or
    // minimised gives no useful position, so the primary screen stands in for it.
    adjustSize();
    QWidget* pParent = parentWidget();
    QRect area;
    if (pParent && pParent->isVisible() && !pParent->isMinimized())
        area = pParent->frameGeometry();
    else if (QScreen* pScreen = QGuiApplication::primaryScreen())
        area = pScreen->availableGeometry();
    // With an area of 1000 by 600 at the origin and a dialog of 300 by 200, the centres are (499,
    // 299) and (149, 99), which puts the corner at (350, 200).
    if (area.isValid()) move(area.center() - rect().center());
}

void CIPAddressDlg::OnCopy() {
    if (m_pList->currentIndex() < 0) return;
    CopyAndClose(m_pList->currentText());
}

void CIPAddressDlg::OnCopyUrl() {
    if (m_pList->currentIndex() < 0) return;
    // The address alone would reach port 80, where nothing may answer.
    const QString port = m_nWebPort == 80 ? QString() : QStringLiteral(":%1").arg(m_nWebPort);
    CopyAndClose(QStringLiteral("http://") + m_pList->currentText() + port + QStringLiteral("/"));
}

void CIPAddressDlg::CopyAndClose(const QString& text) {
    // On failure the dialog stays open, so the user can try again or pick another address.
    if (!CopyToClipboard(text)) {
        ShowMessageBox(this, IDS_COPY_FAILED, UiText(kMsgCopyFailed), QMessageBox::NoIcon);
        return;
    }
    ShowMessageBox(this, IDS_COPIED, UiText(kMsgCopied).arg(text), QMessageBox::Information);
    accept();
}

bool CopyToClipboard(const QString& text) {
    QClipboard* pClipboard = QGuiApplication::clipboard();
    if (!pClipboard) return false;
    pClipboard->setText(text);
    // Qt reports no failure; a clipboard that did not take the text shows it.
    return pClipboard->text() == text;
}

void ShowIPAddressDlg(QWidget* pParent, const AddressLookup& lookup, int nWebPort) {
    if (g_pIPAddressDlg) return;
    g_pIPAddressDlg = new CIPAddressDlg(pParent, lookup, nWebPort);
    g_pIPAddressDlg->show();
}

}  // namespace ui

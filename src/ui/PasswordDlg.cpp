/*
 * Runs the modal password prompt. The caller fills m_strChannelName, and may preset the passwords,
 * before exec(), which copies the fields into the edits. OK leads to accept(), which copies the
 * edits back and closes the dialog only on a match, so the caller reads the passwords from the
 * fields afterwards.
 */
#include "ui/PasswordDlg.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/DialogFonts.h"
#include "ui/DialogFrame.h"
#include "ui/MessageBox.h"
#include "ui/UiStrings.h"

namespace ui {

QString CPasswordDlg::Caption(const QString& channelName) {
    //: %1 is the channel's name.
    return tr("%1のパスワード設定").arg(channelName);
}

CPasswordDlg::CPasswordDlg(QWidget* pParent) : QDialog(pParent) {
    // No channel is known during construction; exec() sets the caption again with the name.
    setWindowTitle(Caption(QString()));
    SetDialogFrame(this);
    setFont(DialogFont(kPGothic, 9));

    auto* pOk = new QPushButton(QStringLiteral("OK"), this);
    pOk->setObjectName(QStringLiteral("1"));
    // Enter in either edit presses OK.
    pOk->setDefault(true);
    auto* pCancel = new QPushButton(tr("ｷｬﾝｾﾙ"), this);
    pCancel->setObjectName(QStringLiteral("2"));
    auto* pPrompt = new QLabel(tr("同じパスワードを二度入力してください"), this);
    m_pEdit1 = new QLineEdit(this);
    m_pEdit1->setObjectName(QStringLiteral("1000"));
    m_pEdit1->setEchoMode(QLineEdit::Password);
    m_pEdit2 = new QLineEdit(this);
    m_pEdit2->setObjectName(QStringLiteral("1001"));
    m_pEdit2->setEchoMode(QLineEdit::Password);

    auto* pButtons = new QHBoxLayout;
    pButtons->addStretch();
    pButtons->addWidget(pOk);
    pButtons->addWidget(pCancel);
    pButtons->addStretch();
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addWidget(pPrompt);
    pLayout->addWidget(m_pEdit1);
    pLayout->addWidget(m_pEdit2);
    pLayout->addLayout(pButtons);
    // Ties the dialog to its layout's size hint, so the user cannot resize it.
    pLayout->setSizeConstraint(QLayout::SetFixedSize);

    // The resource's tab order: OK, Cancel, then the two edits; the typing
    // starts in the first edit all the same.
    setTabOrder(pOk, pCancel);
    setTabOrder(pCancel, m_pEdit1);
    setTabOrder(m_pEdit1, m_pEdit2);
    m_pEdit1->setFocus();

    connect(pOk, &QPushButton::clicked, this, &CPasswordDlg::accept);
    connect(pCancel, &QPushButton::clicked, this, &CPasswordDlg::reject);
}

int CPasswordDlg::exec() {
    // OnInitDialog: the controls get the fields, the caption names the channel.
    UpdateData(false);
    setWindowTitle(Caption(m_strChannelName));
    FitCaption(this);
    return QDialog::exec();
}

void CPasswordDlg::accept() {
    // Must come first: the comparison reads the fields, not the edits.
    UpdateData(true);
    // The match is exact and case-sensitive; two empty entries are equal and pass.
    if (m_strPassword1 == m_strPassword2) {
        QDialog::accept();
        return;
    }
    ShowMessageBox(this, IDS_PASSWORD_MISMATCH, UiText(kMsgPasswordMismatch),
                   QMessageBox::Information);
    // Without QDialog::accept() the dialog stays open for another try. Emptying the fields first
    // makes UpdateData(false) blank both edits, and a later Cancel leaves the passwords empty.
    m_strPassword1.clear();
    m_strPassword2.clear();
    UpdateData(false);
}

// True copies the edits into the fields, false the fields into the edits.
void CPasswordDlg::UpdateData(bool bSaveAndValidate) {
    if (bSaveAndValidate) {
        m_strPassword1 = m_pEdit1->text();
        m_strPassword2 = m_pEdit2->text();
    } else {
        m_pEdit1->setText(m_strPassword1);
        m_pEdit2->setText(m_strPassword2);
    }
}

}  // namespace ui

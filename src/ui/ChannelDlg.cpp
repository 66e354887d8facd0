/*
 * Moves one channel's settings between public fields and widgets and decides when they may be
 * accepted. exec copies the fields into the widgets; the handlers first copy the widgets back,
 * then work on the fields, and rewrite the widgets only to undo a tick. The password has no widget
 * here: it comes from a second dialog and waits in a field for the caller.
 */
#include "ui/ChannelDlg.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include "ui/DialogFonts.h"
#include "ui/DialogFrame.h"
#include "ui/MessageBox.h"
#include "ui/PasswordDlg.h"

namespace ui {

CChannelDlg::CChannelDlg(QWidget* pParent) : QDialog(pParent) {
    setWindowTitle(tr("チャンネルの設定"));
    SetDialogFrame(this);
    setFont(DialogFont(kPGothic, 9));

    m_pName = new QLineEdit(this);
    m_pName->setObjectName(QStringLiteral("1000"));
    m_pMessage = new QPlainTextEdit(this);
    m_pMessage->setObjectName(QStringLiteral("1002"));
    m_pMessage->setLineWrapMode(QPlainTextEdit::NoWrap);
    m_pMessage->setTabChangesFocus(true);
    // Four lines of text plus 12 pixels: a line spacing of 15 gives 72. The dialog's font has to
    // be set before this, because the edit inherits it.
    m_pMessage->setFixedHeight(m_pMessage->fontMetrics().lineSpacing() * 4 + 12);
    m_pPassword = new QCheckBox(tr("パスワード"), this);
    m_pPassword->setObjectName(QStringLiteral("1003"));
    m_pSetPassword = new QPushButton(tr("パスワードの設定"), this);
    m_pSetPassword->setObjectName(QStringLiteral("1005"));
    m_pSetPassword->setAutoDefault(false);
    auto* pOk = new QPushButton(QStringLiteral("OK"), this);
    pOk->setObjectName(QStringLiteral("1"));
    pOk->setDefault(true);
    auto* pCancel = new QPushButton(tr("ｷｬﾝｾﾙ"), this);
    pCancel->setObjectName(QStringLiteral("2"));
    pCancel->setAutoDefault(false);

    auto* pGrid = new QGridLayout(this);
    pGrid->addWidget(new QLabel(tr("チャンネル名："), this), 0, 0);
    pGrid->addWidget(m_pName, 0, 1);
    pGrid->addWidget(new QLabel(tr("メッセージ："), this), 1, 0, Qt::AlignTop);
    pGrid->addWidget(m_pMessage, 1, 1);
    auto* pPasswordRow = new QHBoxLayout;
    pPasswordRow->addWidget(m_pPassword);
    pPasswordRow->addWidget(m_pSetPassword);
    pPasswordRow->addStretch();
    pGrid->addLayout(pPasswordRow, 2, 1);
    auto* pButtons = new QHBoxLayout;
    pButtons->addStretch();
    pButtons->addWidget(pOk);
    pButtons->addWidget(pCancel);
    pGrid->addLayout(pButtons, 3, 0, 1, 2);
    pGrid->setSizeConstraint(QLayout::SetFixedSize);
    FitCaption(this);

    setTabOrder(m_pName, m_pMessage);
    setTabOrder(m_pMessage, m_pPassword);
    setTabOrder(m_pPassword, m_pSetPassword);
    setTabOrder(m_pSetPassword, pOk);
    setTabOrder(pOk, pCancel);
    m_pName->setFocus();

    connect(m_pPassword, &QCheckBox::clicked, this, &CChannelDlg::OnPasswordCheck);
    connect(m_pSetPassword, &QPushButton::clicked, this, &CChannelDlg::OnSetPassword);
    connect(pOk, &QPushButton::clicked, this, &CChannelDlg::accept);
    connect(pCancel, &QPushButton::clicked, this, &CChannelDlg::reject);
}

// The fields are loaded here and not in the constructor because the caller fills them between the
// two. Opening the dialog with show() would skip this step.
int CChannelDlg::exec() {
    UpdateData(false);
    m_pSetPassword->setEnabled(m_bPassword);
    return QDialog::exec();
}

void CChannelDlg::UpdateData(bool bSaveAndValidate) {
    if (bSaveAndValidate) {
        m_bPassword = m_pPassword->isChecked();
        m_strMessage = m_pMessage->toPlainText();
        m_strName = m_pName->text();
    } else {
        m_pPassword->setChecked(m_bPassword);
        m_pMessage->setPlainText(m_strMessage);
        m_pName->setText(m_strName);
    }
}

// Callers run UpdateData(true) first, so the password dialog gets the name as typed so far.
// Cancelling returns false and leaves an earlier confirmed password and its flag as they were.
bool CChannelDlg::AskPassword() {
    CPasswordDlg dlg(this);
    dlg.m_strChannelName = m_strName;
    if (dlg.exec() != QDialog::Accepted) return false;
    m_strNewPassword = dlg.m_strPassword1;
    m_bPasswordConfirmed = true;
    return true;
}

// Connected to clicked, which setChecked does not emit, so taking the tick back through
// UpdateData(false) cannot call this again.
void CChannelDlg::OnPasswordCheck() {
    // Has to be read before UpdateData overwrites the field with the new tick.
    const bool bWasSet = m_bPassword;
    UpdateData(true);
    if (m_bPassword) {
        if (!AskPassword() && !bWasSet) {
            m_bPassword = false;
            UpdateData(false);
        }
    } else {
        // Drops a password confirmed earlier in this dialog, so that none is left over when the
        // switch ends up off.
        m_strNewPassword.clear();
        m_bPasswordConfirmed = false;
    }
    m_pSetPassword->setEnabled(m_bPassword);
}

void CChannelDlg::OnSetPassword() {
    UpdateData(true);
    AskPassword();
}

// The check sees the fields as just read. A refusal returns before QDialog::accept, so the dialog
// keeps running with the name selected for retyping, whatever the refusal was about. With no
// m_fnCheck set, OK closes at once.
void CChannelDlg::accept() {
    UpdateData(true);
    if (m_fnCheck) {
        const QString refusal = m_fnCheck(*this);
        if (!refusal.isEmpty()) {
            ShowMessageBox(this, 0, refusal, QMessageBox::Warning);
            m_pName->setFocus();
            m_pName->selectAll();
            return;
        }
    }
    QDialog::accept();
}

}  // namespace ui

// Edits one channel's name, message and password switch. The caller fills
// the fields, shows the dialog and, after OK, writes the values into the
// channel; the new password stays in clear text here until then.
#pragma once

#include <QDialog>
#include <QString>
#include <functional>

class QCheckBox;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;

namespace ui {

class CChannelDlg : public QDialog {
    Q_OBJECT
public:
    explicit CChannelDlg(QWidget* pParent = nullptr);

    int exec() override;

    bool m_bPassword = false;
    QString m_strMessage;  // lines separated by LF here
    QString m_strName;
    QString m_strNewPassword;
    // A password was confirmed in a password dialog opened from this one.
    bool m_bPasswordConfirmed = false;

    // Asked at OK with the fields read; a non-empty answer is shown and the
    // dialog stays open with what was typed.
    std::function<QString(const CChannelDlg&)> m_fnCheck;

public slots:
    void accept() override;

private:
    void UpdateData(bool bSaveAndValidate);
    void OnPasswordCheck();
    void OnSetPassword();
    bool AskPassword();

    QLineEdit* m_pName;
    QPlainTextEdit* m_pMessage;
    QCheckBox* m_pPassword;
    QPushButton* m_pSetPassword;
};

}  // namespace ui

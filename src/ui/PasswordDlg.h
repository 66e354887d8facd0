// Asks for a channel's new password twice and accepts only two equal
// entries. The clear text lives in this object only while it exists.
#pragma once

#include <QDialog>
#include <QString>

class QLineEdit;

namespace ui {

class CPasswordDlg : public QDialog {
    Q_OBJECT
public:
    explicit CPasswordDlg(QWidget* pParent = nullptr);

    int exec() override;

    QString m_strPassword1;
    QString m_strPassword2;
    QString m_strChannelName;

public slots:
    void accept() override;  // OnOK

private:
    void UpdateData(bool bSaveAndValidate);
    // The caption that names the channel.
    static QString Caption(const QString& channelName);

    QLineEdit* m_pEdit1;
    QLineEdit* m_pEdit2;
};

}  // namespace ui

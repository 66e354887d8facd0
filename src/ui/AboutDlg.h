// The about box: version line, the maker's notice and a link that opens the
// local web service's start page in the desktop's browser.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QUrl>

namespace ui {

// A static text that reports clicks (control 1049).
class CLinkLabel : public QLabel {
    Q_OBJECT
public:
    using QLabel::QLabel;
signals:
    void clicked();

protected:
    void mouseReleaseEvent(QMouseEvent* pEvent) override;
};

class CAboutDlg : public QDialog {
    Q_OBJECT
public:
    // url is the address shown and opened.
    explicit CAboutDlg(const QUrl& url, QWidget* pParent = nullptr);

private:
    QUrl m_url;
};

}  // namespace ui

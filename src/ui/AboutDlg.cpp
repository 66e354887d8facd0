/*
 * Lays out the about box as a fixed-size stack of labels above an OK button and makes one of the
 * labels act as a link. CLinkLabel only reports that it was clicked; the dialog decides what that
 * means and hands its own copy of the URL to the desktop. The dialog gives nothing back, so a
 * caller only has to construct it and run it.
 */
#include "ui/AboutDlg.h"

#include <QDesktopServices>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "ui/DialogFonts.h"
#include "ui/DialogFrame.h"
#include "ui/MainFrame.h"

namespace ui {

// A click counts when the left button is let go over the label, so a press dragged off it before
// the release opens nothing.
void CLinkLabel::mouseReleaseEvent(QMouseEvent* pEvent) {
    QLabel::mouseReleaseEvent(pEvent);
    if (pEvent->button() == Qt::LeftButton && rect().contains(pEvent->position().toPoint()))
        emit clicked();
}

CAboutDlg::CAboutDlg(const QUrl& url, QWidget* pParent) : QDialog(pParent), m_url(url) {
    setWindowTitle(tr("Morvalenのﾊﾞｰｼﾞｮﾝ情報"));
    SetDialogFrame(this);
    setFont(DialogFont(kPGothic, 9));

    auto* pIcon = new QLabel(this);
    pIcon->setPixmap(AppIcon().pixmap(32, 32));

    auto* pVersion = new QLabel(QStringLiteral("Morvalen Ver " MORVALEN_VERSION), this);
    pVersion->setObjectName(QStringLiteral("1047"));
    pVersion->setAlignment(Qt::AlignCenter);
    QFont bold = DialogPixelFont(kGothic, 15);
    bold.setWeight(QFont::Bold);
    pVersion->setFont(bold);

    auto* pLink = new CLinkLabel(url.toString(), this);
    pLink->setObjectName(QStringLiteral("1049"));
    pLink->setAlignment(Qt::AlignCenter);
    QFont underlined = DialogPixelFont(kGothic, 12);
    underlined.setUnderline(true);
    pLink->setFont(underlined);
    QPalette palette = pLink->palette();
    palette.setColor(QPalette::WindowText, QColor(0, 0, 255));
    pLink->setPalette(palette);
    pLink->setCursor(Qt::PointingHandCursor);

    auto* pNotice = new QLabel(QStringLiteral("Morvalen project"), this);

    auto* pOk = new QPushButton(QStringLiteral("OK"), this);
    pOk->setObjectName(QStringLiteral("1"));
    pOk->setDefault(true);

    auto* pTop = new QHBoxLayout;
    pTop->addWidget(pIcon, 0, Qt::AlignTop);
    pTop->addWidget(pVersion, 1);
    auto* pBottom = new QHBoxLayout;
    pBottom->addStretch();
    pBottom->addWidget(pNotice);
    auto* pButtons = new QHBoxLayout;
    pButtons->addStretch();
    pButtons->addWidget(pOk);
    auto* pLayout = new QVBoxLayout(this);
    pLayout->addLayout(pTop);
    pLayout->addLayout(pBottom);
    pLayout->addWidget(pLink);
    pLayout->addLayout(pButtons);
    pLayout->setSizeConstraint(QLayout::SetFixedSize);
    // Has to follow the title and the layout: FitCaption measures the window title and returns at
    // once if the dialog has no layout.
    FitCaption(this);

    // Opens m_url and not the label's text, so a change to how the link reads cannot change where
    // it leads.
    connect(pLink, &CLinkLabel::clicked, this, [this] { QDesktopServices::openUrl(m_url); });
    connect(pOk, &QPushButton::clicked, this, &CAboutDlg::accept);
}

}  // namespace ui

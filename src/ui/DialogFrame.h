// The frame of every dialog: a caption, the system menu and a close box,
// nothing to minimise or maximise; and room for the whole caption, which a
// plain window manager would cut to the width the controls need.
#pragma once

#include <QApplication>
#include <QBoxLayout>
#include <QDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QSpacerItem>

namespace ui {

// Besides the caption's text, a title bar holds the window icon, the boxes
// (some window managers add minimise and maximise whatever the hints say),
// the label's padding and the frame's edges.
inline constexpr int kCaptionRoom = 144;

// The width a title bar needs to show caption whole (window managers draw
// it in a bold face of about the application's size).
inline int CaptionWidth(const QString& caption) {
    QFont font = QApplication::font();
    font.setBold(true);
    return QFontMetrics(font).horizontalAdvance(caption) + kCaptionRoom;
}

inline void SetDialogFrame(QDialog* pDialog) {
    pDialog->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                            Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
}

// Once the caption is final: the dialog's layout gets at least the width
// the caption needs (an empty strut, so no spacing is added).
inline void FitCaption(QDialog* pDialog) {
    QLayout* pLayout = pDialog->layout();
    if (!pLayout) return;
    const QMargins margins = pLayout->contentsMargins();
    const int nWidth = CaptionWidth(pDialog->windowTitle()) - margins.left() - margins.right();
    auto* pStrut = new QSpacerItem(nWidth, 0, QSizePolicy::Fixed, QSizePolicy::Fixed);
    if (auto* pGrid = qobject_cast<QGridLayout*>(pLayout))
        pGrid->addItem(pStrut, pGrid->rowCount(), 0, 1, pGrid->columnCount());
    else
        pLayout->addItem(pStrut);
    pLayout->invalidate();
}

}  // namespace ui

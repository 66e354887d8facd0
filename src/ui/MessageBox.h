// Message boxes of the operator program: caption "Morvalen", the icon the
// message asks for, shown modally (the server keeps serving meanwhile).
#pragma once

#include <QMessageBox>
#include <QString>

namespace ui {

// nId, when not 0, becomes the box's objectName so that tests can find it.
QMessageBox::StandardButton ShowMessageBox(
    QWidget* pParent, int nId, const QString& text, QMessageBox::Icon icon,
    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

}  // namespace ui

#include "ui/MessageBox.h"

#include "core/Strings.h"
#include "ui/DialogFrame.h"

namespace ui {

QMessageBox::StandardButton ShowMessageBox(QWidget* pParent, int nId, const QString& text,
                                           QMessageBox::Icon icon,
                                           QMessageBox::StandardButtons buttons,
                                           QMessageBox::StandardButton defaultButton) {
    // A hidden owner (the window sits in the tray) would hide the box too.
    if (pParent && !pParent->isVisible()) pParent = nullptr;
    QMessageBox box(icon, QString::fromUtf8(core::kAppTitle), text, buttons, pParent);
    SetDialogFrame(&box);
    if (nId) box.setObjectName(QString::number(nId));
    if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
    return static_cast<QMessageBox::StandardButton>(box.exec());
}

}  // namespace ui

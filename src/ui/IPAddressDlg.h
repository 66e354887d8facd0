// Lists the machine's IPv4 addresses and copies one to the clipboard, plain
// or as "http://address/". Modeless, and at most one at a time.
#pragma once

#include <QDialog>
#include <functional>
#include <string>
#include <vector>

#include "ui/HostAddresses.h"

class QComboBox;

namespace ui {

using AddressLookup = std::function<std::vector<std::string>()>;

class CIPAddressDlg : public QDialog {
    Q_OBJECT
public:
    CIPAddressDlg(QWidget* pParent, const AddressLookup& lookup);
    ~CIPAddressDlg() override;

    void OnCopy();
    void OnCopyUrl();

private:
    void OnInitDialog(const AddressLookup& lookup);
    void CopyAndClose(const QString& text);

    QComboBox* m_pList;
};

// The open dialog, or null.
extern CIPAddressDlg* g_pIPAddressDlg;

// Opens the dialog unless one is open already (which is left as it is).
// The addresses come from lookup, in its order.
void ShowIPAddressDlg(QWidget* pParent, const AddressLookup& lookup = GetHostAddresses);

bool CopyToClipboard(const QString& text);

}  // namespace ui

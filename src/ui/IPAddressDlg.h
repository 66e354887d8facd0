// Lists the machine's IPv4 addresses and copies one to the clipboard, plain
// or as a web address ("http://address/", with ":port" before the slash
// when the web service is not on port 80). Modeless, and at most one at a
// time.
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
    CIPAddressDlg(QWidget* pParent, const AddressLookup& lookup, int nWebPort = 80);
    ~CIPAddressDlg() override;

    void OnCopy();
    void OnCopyUrl();

private:
    void OnInitDialog(const AddressLookup& lookup);
    void CopyAndClose(const QString& text);

    QComboBox* m_pList;
    int m_nWebPort;
};

// The open dialog, or null.
extern CIPAddressDlg* g_pIPAddressDlg;

// Opens the dialog unless one is open already (which is left as it is).
// The addresses come from lookup, in its order; nWebPort is the web
// service's port, which the web address carries unless it is 80.
void ShowIPAddressDlg(QWidget* pParent, const AddressLookup& lookup = GetHostAddresses,
                      int nWebPort = 80);

bool CopyToClipboard(const QString& text);

}  // namespace ui

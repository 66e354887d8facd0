// The channel list that fills the main window: one row per channel with its
// name, a mark for a password and the names logged in to it. The operator
// creates, edits and deletes channels here; the registry is reached only
// through the document.
//
// A row keeps its channel's name as the exact Shift_JIS bytes: the shown
// text is a conversion, and two names that differ only in letter case are
// two channels.
#pragma once

#include <QTableWidget>
#include <string>

class CChannel;
class QMenu;
class CMorvalenDoc;

namespace ui {

class CChannelDlg;

class CMorvalenView : public QTableWidget {
    Q_OBJECT
public:
    enum { kColumnName, kColumnPassword, kColumnMembers };
    static constexpr size_t kMaxMemberBytes = 255;

    CMorvalenView(CMorvalenDoc* pDoc, QWidget* pParent = nullptr);

    void OnInitialUpdate();
    void OnActivateView();
    // pHint: the channel whose members changed; any other update does nothing.
    void OnUpdate(CChannel* pHint);

    void OnCreateChannel();
    void OnDblClick();
    void OnDelete();
    // The window's remove item: logs the logged-in member off the channel.
    void OnRemoveMember(const std::string& channel, const std::string& member);

    bool HasSelection() const { return FirstSelectedRow() >= 0; }
    // The rows again from the registry, in its order (a reload, the control
    // socket, or an edit here); the selected channels stay selected.
    void Rebuild();

    // The row of the channel with exactly this name, or -1.
    int FindRow(const std::string& name) const;
    std::string RowName(int nRow) const;

protected:
    void contextMenuEvent(QContextMenuEvent* pEvent) override;
    void keyPressEvent(QKeyEvent* pEvent) override;
    void mouseDoubleClickEvent(QMouseEvent* pEvent) override;

private:
    void SetRow(int nRow, const std::string& name, bool bPassword);
    int FirstSelectedRow() const;
    // The selected rows' names for the delete question.
    QString SelectedNames() const;
    // The refusals of the channel dialog; pEdited is the channel being edited.
    void GuardDialog(CChannelDlg& dlg, const CChannel* pEdited);

    CMorvalenDoc* m_pDoc;
    bool m_bBuilt = false;
    QMenu* m_pRowMenu = nullptr;  // a row's context menu, made when first asked for
};

}  // namespace ui

/*
 * Shows the document's channels as table rows and turns the operator's clicks and keys into
 * checked changes of the registry. Each edit runs the same path: a dialog or question, texts
 * converted from the window's Unicode to Shift_JIS bytes, one checked call on the document, an
 * audit line, then the rows read again. A row is tied to its channel only by the name bytes stored
 * in its first cell, so channels are looked up afresh for each action. Modal dialogs leave the
 * server running, so a channel found before one opens may be gone when it closes. OnInitialUpdate
 * has to run before Rebuild has any effect.
 */
#include "ui/MorvalenView.h"

#include <QContextMenuEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMenu>
#include <algorithm>
#include <utility>
#include <vector>

#include "chat/Channel.h"
#include "chat/ChatSocket.h"
#include "core/Audit.h"
#include "core/ChannelEdit.h"
#include "core/Moderation.h"
#include "core/MorvalenDoc.h"
#include "ui/ChannelDlg.h"
#include "ui/MessageBox.h"
#include "ui/TextCodec.h"
#include "ui/UiStrings.h"

namespace ui {

namespace {
constexpr int kNameRole = Qt::UserRole;  // the channel name's exact bytes

QString PasswordMark(bool bPassword) { return bPassword ? QStringLiteral("○") : QString(); }

// The logged-in names as the channel gives them, a muted one (the flood
// bound) marked.
std::string MemberText(const CChannel& channel) {
    std::string text;
    // Each name is followed by a comma, the last one too: "a" and "b" logged in give "a,b,". With
    // nobody logged in the text is empty.
    for (const CChatSocket* p : channel.Members()) {
        if (!p->IsLoggedIn()) continue;
        text += p->User();
        if (p->IsMuted()) text += ToCp932Lossy(UiText(kMemberMuted));
        text += ',';
    }
    return text;
}

// Names are kept in Shift_JIS, while the audit lines built here are UTF-8.
std::string Utf8(const std::string& sjis) { return FromCp932(sjis).toStdString(); }

// The audit line of a window action on channels: done or refused.
void AuditChannels(EChannelRefusal r, const std::string& done) {
    // Three outcomes: None is logged as a change, NotSaved as a failure, everything else as a
    // refusal. Any refusal other than NoSuchChannel is put down to the name.
    if (r == EChannelRefusal::None)
        core::Audit(core::EAudit::kChange, core::kAuditWindow, done);
    else
        core::Audit(
            r == EChannelRefusal::NotSaved ? core::EAudit::kFailure : core::EAudit::kRefusal,
            core::kAuditWindow,
            done + (r == EChannelRefusal::NotSaved        ? ": not saved, nothing changed"
                    : r == EChannelRefusal::NoSuchChannel ? ": refused: no such channel"
                                                          : ": refused: the name"));
}
}  // namespace

// Sets up only the look and the selection rules. Columns and rows come with OnInitialUpdate, which
// CMorvalenApp::Run calls after StartServerProcess.
CMorvalenView::CMorvalenView(CMorvalenDoc* pDoc, QWidget* pParent)
    : QTableWidget(pParent), m_pDoc(pDoc) {
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(true);
    setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
    setWordWrap(false);
    verticalHeader()->hide();
    // Keeps a style's larger minimum from widening the narrow password column.
    horizontalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 4);
    horizontalHeader()->setHighlightSections(false);
    horizontalHeader()->setStretchLastSection(false);
    // Tab then moves the focus on instead of stepping from cell to cell.
    setTabKeyNavigation(false);
}

// Takes effect once; later refreshes go through Rebuild. The member cells start empty and are
// filled by OnUpdate or Rebuild.
void CMorvalenView::OnInitialUpdate() {
    if (m_bBuilt) return;
    setColumnCount(3);
    const QStringList headings{tr("チャンネル"), QStringLiteral("P"), tr("参加者")};
    // Creates the header items; before this call horizontalHeaderItem would return null in the
    // lines below.
    setHorizontalHeaderLabels(headings);
    horizontalHeaderItem(kColumnPassword)->setTextAlignment(Qt::AlignCenter);
    horizontalHeaderItem(kColumnName)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    horizontalHeaderItem(kColumnMembers)->setTextAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    setColumnWidth(kColumnName, 110);
    setColumnWidth(kColumnPassword, 25);
    setColumnWidth(kColumnMembers, 250);

    std::vector<std::pair<std::string, bool>> channels;
    m_pDoc->GetChannelList(channels);
    for (const auto& [name, bPassword] : channels) {
        const int nRow = rowCount();
        insertRow(nRow);
        SetRow(nRow, name, bPassword);
    }
    // Set last, because Rebuild returns early until the columns exist.
    m_bBuilt = true;
}

void CMorvalenView::OnActivateView() { m_pDoc->UpdateStatusText(); }

// The row must already exist. setItem deletes the item it replaces, so calling this again on a
// filled row refreshes it without a leak.
void CMorvalenView::SetRow(int nRow, const std::string& name, bool bPassword) {
    auto* pName = new QTableWidgetItem(FromCp932(name));
    // The length is passed explicitly, so the bytes are copied whole and do not end at a zero
    // byte.
    pName->setData(kNameRole, QByteArray(name.data(), static_cast<qsizetype>(name.size())));
    setItem(nRow, kColumnName, pName);
    auto* pMark = new QTableWidgetItem(PasswordMark(bPassword));
    pMark->setTextAlignment(Qt::AlignCenter);
    setItem(nRow, kColumnPassword, pMark);
    // An existing member cell keeps its text. Since every row gets one here, OnUpdate and Rebuild
    // can use the cell without a null check.
    if (!item(nRow, kColumnMembers)) setItem(nRow, kColumnMembers, new QTableWidgetItem);
}

std::string CMorvalenView::RowName(int nRow) const {
    const QTableWidgetItem* pItem = item(nRow, kColumnName);
    // A row out of range or without a name cell gives an empty name.
    if (!pItem) return {};
    const QByteArray bytes = pItem->data(kNameRole).toByteArray();
    return std::string(bytes.constData(), static_cast<size_t>(bytes.size()));
}

// Compares the stored bytes, not the shown text, so "Chat" and "chat" are found as different rows.
int CMorvalenView::FindRow(const std::string& name) const {
    for (int nRow = 0; nRow < rowCount(); ++nRow)
        if (RowName(nRow) == name) return nRow;
    return -1;
}

// selectedRows() promises no order, so the smallest row number is sought: 5, 2, 7 gives 2. With
// nothing selected the result is -1.
int CMorvalenView::FirstSelectedRow() const {
    int nFirst = -1;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        if (nFirst < 0 || index.row() < nFirst) nFirst = index.row();
    return nFirst;
}

void CMorvalenView::OnUpdate(CChannel* pHint) {
    if (!pHint) return;
    const int nRow = FindRow(pHint->Name());
    if (nRow < 0) return;
    const std::string members = MemberText(*pHint);
    // The cut comes before the conversion, so the limit of 255 counts Shift_JIS bytes and not
    // characters.
    item(nRow, kColumnMembers)->setText(FromCp932(CutCp932(members, kMaxMemberBytes)));
}

void CMorvalenView::Rebuild() {
    if (!m_bBuilt) return;
    // The selection is remembered by name, because after a reload the same row number may belong
    // to another channel.
    std::vector<std::string> selected;
    for (const QModelIndex& index : selectionModel()->selectedRows())
        selected.push_back(RowName(index.row()));
    clearSelection();
    std::vector<const CChannel*> channels;
    m_pDoc->GetChannels(channels);
    // Adds or drops rows at the end only; the loop then rewrites the ones that stay.
    setRowCount(static_cast<int>(channels.size()));
    for (int nRow = 0; nRow < static_cast<int>(channels.size()); ++nRow) {
        const CChannel* pChannel = channels[static_cast<size_t>(nRow)];
        SetRow(nRow, pChannel->Name(), !pChannel->Password().empty());
        item(nRow, kColumnMembers)
            ->setText(FromCp932(CutCp932(MemberText(*pChannel), kMaxMemberBytes)));
    }
    // A name that is no longer in the list is passed over, so a removed channel simply loses its
    // selection. The Select flag adds each row to those already chosen.
    for (const std::string& name : selected)
        if (int nRow = FindRow(name); nRow >= 0)
            selectionModel()->select(model()->index(nRow, 0),
                                     QItemSelectionModel::Select | QItemSelectionModel::Rows);
}

// The refusals are the server's own (ChannelEdit.h), worded for the window.
void CMorvalenView::GuardDialog(CChannelDlg& dlg, const CChannel* pEdited) {
    // Copied now as the text to compare with later, so the dialog's name must be filled in before
    // this is called. An empty string from the check means no objection.
    const QString shownName = dlg.m_strName;
    dlg.m_fnCheck = [this, pEdited, shownName](const CChannelDlg& d) -> QString {
        if (d.m_strName.isEmpty()) return UiText(kMsgNameEmpty);
        // A reload or morvalenctl may have removed the channel meanwhile.
        std::vector<const CChannel*> channels;
        m_pDoc->GetChannels(channels);
        // The pointer is only compared here, not followed, as the channel may have been destroyed.
        // If it is gone the check raises no objection, and OnDblClick finds the same after the
        // dialog and only rebuilds the list.
        if (pEdited && std::find(channels.begin(), channels.end(), pEdited) == channels.end())
            return {};
        // An unchanged name keeps its bytes, whatever they convert to.
        if (pEdited && d.m_strName == shownName) return {};
        std::string name;
        if (!ToCp932(d.m_strName, name)) return UiText(kMsgNameNotSjis);
        switch (CheckChannelName(*m_pDoc, name, pEdited)) {
            case EChannelRefusal::None:
                return {};
            case EChannelRefusal::NameEmpty:
                return UiText(kMsgNameEmpty);
            case EChannelRefusal::NameReserved:
                return UiText(kMsgNameReserved).arg(d.m_strName);
            case EChannelRefusal::NameControl:
                return UiText(kMsgNameControl);
            case EChannelRefusal::NameBlank:
                return UiText(kMsgNameBlank);
            case EChannelRefusal::NameBracket:
                return UiText(kMsgNameBracket);
            case EChannelRefusal::NameUnreadable:
                return UiText(kMsgNameUnreadable).arg(d.m_strName);
            case EChannelRefusal::NameTaken:
                // A new channel under a taken name: the dialog closes and
                // nothing is added, as the create command always did.
                if (!pEdited) return {};
                break;
            case EChannelRefusal::NoSuchChannel:
            case EChannelRefusal::NotSaved:
                break;
        }
        return UiText(kMsgNameTaken).arg(d.m_strName);
    };
}

void CMorvalenView::OnCreateChannel() {
    CChannelDlg dlg(window());
    GuardDialog(dlg, nullptr);
    if (dlg.exec() != QDialog::Accepted) return;

    CChannelChange change;
    ToCp932(dlg.m_strName, change.strName);  // the dialog made sure it converts
    change.bMessage = true;
    change.strMessage = MessageToCp932(dlg.m_strMessage);
    if (dlg.m_bPassword) {
        change.password = CChannelChange::EPassword::Set;
        change.strPassword = ToCp932Lossy(dlg.m_strNewPassword);
    }
    // A refused addition still gets its audit line; the rows are then left as they are.
    const EChannelRefusal r = AddChannelChecked(*m_pDoc, change);
    AuditChannels(
        r, "added channel " + Utf8(change.strName) + (dlg.m_bPassword ? " with a password" : ""));
    if (r == EChannelRefusal::None) Rebuild();
}

// Also serves the edit item of the context menu. With several rows selected it edits the topmost
// one.
void CMorvalenView::OnDblClick() {
    const int nRow = FirstSelectedRow();
    if (nRow < 0) return;
    CChannel* pChannel = m_pDoc->FindChannel(RowName(nRow));
    if (!pChannel) {
        // The row outlived its channel, so it is dropped and no dialog opens.
        removeRow(nRow);
        return;
    }

    CChannelDlg dlg(window());
    dlg.m_strName = FromCp932(pChannel->Name());
    dlg.m_strMessage = MessageFromCp932(pChannel->Message());
    dlg.m_bPassword = !pChannel->Password().empty();
    GuardDialog(dlg, pChannel);
    // Kept in converted form, so that what the operator left alone compares equal and is not
    // written back through a conversion that might alter its bytes.
    const QString shownName = dlg.m_strName;
    const QString shownMessage = dlg.m_strMessage;
    if (dlg.exec() != QDialog::Accepted) return;
    // The channel may have gone while the dialog was open (a reload, the
    // control socket).
    std::vector<const CChannel*> channels;
    m_pDoc->GetChannels(channels);
    if (std::find(channels.begin(), channels.end(), pChannel) == channels.end()) return Rebuild();

    // A rename goes through the registry: its chat log follows the name.
    CChannelChange change;
    // The current name says which channel to change; strNewName is filled only for a rename.
    change.strName = pChannel->Name();
    if (dlg.m_strName != shownName) ToCp932(dlg.m_strName, change.strNewName);
    change.bMessage = dlg.m_strMessage != shownMessage;
    if (change.bMessage) change.strMessage = MessageToCp932(dlg.m_strMessage);
    // Box cleared: the password is removed. Box ticked and a new one confirmed: it is set. Box
    // ticked without confirmation: change.password is left as it was constructed.
    if (!dlg.m_bPassword) {
        change.password = CChannelChange::EPassword::Clear;
    } else if (dlg.m_bPasswordConfirmed) {
        change.password = CChannelChange::EPassword::Set;
        change.strPassword = ToCp932Lossy(dlg.m_strNewPassword);
    }
    const EChannelRefusal r = ChangeChannelChecked(*m_pDoc, change);
    std::string what = "changed channel " + Utf8(change.strName);
    if (!change.strNewName.empty()) what += ": name " + Utf8(change.strNewName);
    if (change.bMessage) what += ": message";
    if (change.password == CChannelChange::EPassword::Set) what += ": password set";
    if (change.password == CChannelChange::EPassword::Clear) what += ": password removed";
    AuditChannels(r, what);
    // Done after a refusal too, so the rows show what the registry really holds.
    Rebuild();
}

QString CMorvalenView::SelectedNames() const {
    std::vector<int> rows;
    for (const QModelIndex& index : selectionModel()->selectedRows()) rows.push_back(index.row());
    // Sorted so that the question lists the names from top to bottom, whatever order they were
    // selected in.
    std::sort(rows.begin(), rows.end());
    QString names;
    for (size_t i = 0; i < rows.size() && i < kDeleteNamesShown; ++i)
        names += (i == 0 ? UiText(kQuotedName) : UiText(kQuotedNextName))
                     .arg(item(rows[i], kColumnName)->text());
    // The remainder is given as a number: two rows beyond kDeleteNamesShown add a text with 2.
    if (rows.size() > kDeleteNamesShown)
        names += UiText(kMsgMoreChannels).arg(rows.size() - kDeleteNamesShown);
    return names;
}

void CMorvalenView::OnDelete() {
    if (FirstSelectedRow() < 0) return;
    // Built before any row goes, since both the count and the names come from the selection.
    const QString question =
        UiText(kMsgDeleteChannels, selectionModel()->selectedRows().size()).arg(SelectedNames());
    if (ShowMessageBox(window(), IDS_DELETE_CHANNELS, question, QMessageBox::Question,
                       QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok) != QMessageBox::Ok)
        return;
    std::vector<std::string> names;
    // Removing a row shifts those below it, so the first selected row is asked for anew each time:
    // with 1 and 3 selected, 1 goes and the old 3 is then found at 2. The name has to be read
    // before its row is removed.
    for (int nRow = FirstSelectedRow(); nRow >= 0; nRow = FirstSelectedRow()) {
        names.push_back(RowName(nRow));
        removeRow(nRow);
    }
    const EChannelRefusal r = RemoveChannelsChecked(*m_pDoc, names);
    std::string what = "removed channel";
    for (const std::string& name : names) what += " " + Utf8(name);
    AuditChannels(r, what);
    // Brings back the rows taken out above if the registry still has their channels.
    Rebuild();
}

void CMorvalenView::OnRemoveMember(const std::string& channel, const std::string& member) {
    const EModeration r = KickMember(*m_pDoc, channel, member, "");
    const std::string what = "logged " + Utf8(member) + " off " + Utf8(channel);
    // Gone meanwhile (logged off, renamed, the channel removed): nothing to do.
    core::Audit(r == EModeration::None ? core::EAudit::kChange : core::EAudit::kRefusal,
                core::kAuditWindow, r == EModeration::None ? what : what + ": not logged in");
}

void CMorvalenView::contextMenuEvent(QContextMenuEvent* pEvent) {
    // The row under the pointer is what the menu acts on; a click into a
    // selection keeps it. The position is the viewport's.
    const int nRow = rowAt(pEvent->pos().y());
    if (pEvent->reason() == QContextMenuEvent::Mouse) {
        if (nRow < 0) return;
        // A click outside the selection replaces it with the clicked row, so edit and delete do
        // not reach rows selected earlier.
        if (!selectionModel()->isRowSelected(nRow, QModelIndex())) selectRow(nRow);
    }
    if (FirstSelectedRow() < 0) return;
    if (!m_pRowMenu) m_pRowMenu = new QMenu(this);
    // The menu object is reused, so the previous row's items must go first.
    m_pRowMenu->clear();
    m_pRowMenu->addAction(UiText(kMenuEditChannel), this, &CMorvalenView::OnDblClick);
    m_pRowMenu->addAction(UiText(kMenuDeleteChannel), this, &CMorvalenView::OnDelete);
    // The members of the row the menu is for, as they are now.
    const std::string channel = RowName(nRow >= 0 ? nRow : FirstSelectedRow());
    if (const CChannel* pChannel = m_pDoc->FindChannel(channel)) {
        QMenu* pMembers = nullptr;
        for (const CChatSocket* p : pChannel->Members()) {
            if (!p->IsLoggedIn()) continue;
            // Made at the first logged-in member, so a channel without any gets no empty submenu.
            if (!pMembers) pMembers = m_pRowMenu->addMenu(UiText(kMenuRemoveMember));
            const std::string member = p->User();
            // The action holds copies of both names and no pointers: the member may log off or the
            // channel vanish while the menu is open.
            pMembers->addAction(FromCp932(member), this,
                                [this, channel, member] { OnRemoveMember(channel, member); });
        }
    }
    // Returns at once, unlike exec(), which is why the menu is a member and not a local object.
    m_pRowMenu->popup(pEvent->globalPos());
}

void CMorvalenView::keyPressEvent(QKeyEvent* pEvent) {
    if (pEvent->key() == Qt::Key_Delete) {
        OnDelete();
        return;
    }
    // Other keys keep the table's own handling, such as moving with the arrows.
    QTableWidget::keyPressEvent(pEvent);
}

void CMorvalenView::mouseDoubleClickEvent(QMouseEvent* pEvent) {
    QTableWidget::mouseDoubleClickEvent(pEvent);
    // Acts on the selection and not on the pointer's position; with nothing selected it does
    // nothing.
    OnDblClick();
}

}  // namespace ui

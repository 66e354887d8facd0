/*
 * Applies channel adds, edits and removals to the document. Adds and edits are checked before
 * anything is changed, and CheckChannelName judges the name for both. Each function that changed
 * something reports it through one SettingsChanged call at its end; a call that is refused
 * outright never gets that far.
 */
#include "core/ChannelEdit.h"

#include "chat/Channel.h"
#include "core/MorvalenDoc.h"
#include "core/Service.h"
#include "core/Settings.h"
#include "platform/Ascii.h"
#include "text/PasswordDigest.h"

EChannelRefusal CheckChannelName(CMorvalenDoc& doc, const std::string& name,
                                 const CChannel* pEdited) {
    // Only the exact old name passes here. A change of letter case, "lobby" to "Lobby", runs
    // through the checks and succeeds because the loop below skips pEdited.
    if (pEdited && pEdited->m_strName == name) return EChannelRefusal::None;
    if (name.empty()) return EChannelRefusal::NameEmpty;
    // Control bytes are never trail bytes of a double-byte character.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return EChannelRefusal::NameControl;
    if (IsServerSection(name)) return EChannelRefusal::NameReserved;
    // The file's section names ignore letter case: two channels that differ
    // only in it would become one section at the next save.
    std::vector<const CChannel*> channels;
    doc.GetChannels(channels);
    for (const CChannel* pOther : channels)
        if (pOther != pEdited && platform::EqualNoCase(pOther->m_strName, name))
            return EChannelRefusal::NameTaken;
    return EChannelRefusal::None;
}

EChannelRefusal AddChannelChecked(CMorvalenDoc& doc, const CChannelChange& change) {
    EChannelRefusal refusal = CheckChannelName(doc, change.strName, nullptr);
    if (refusal != EChannelRefusal::None) return refusal;
    CChannel channel(change.strName, &doc);
    if (change.bMessage) channel.m_strMessage = change.strMessage;
    if (change.password == CChannelChange::EPassword::Set)
        channel.m_strPassword = MakePasswordDigest(change.strPassword);
    if (!doc.AddChannel(channel)) return EChannelRefusal::NameTaken;
    doc.SettingsChanged(true);
    return EChannelRefusal::None;
}

EChannelRefusal ChangeChannelChecked(CMorvalenDoc& doc, const CChannelChange& change) {
    CChannel* pChannel = doc.FindChannel(change.strName);
    if (!pChannel) return EChannelRefusal::NoSuchChannel;
    // The rename comes first because it is the only step that can be refused; message and password
    // are then untouched after a refusal. pChannel stays usable, since the registry changes the
    // name in place.
    if (!change.strNewName.empty()) {
        EChannelRefusal refusal = CheckChannelName(doc, change.strNewName, pChannel);
        if (refusal != EChannelRefusal::None) return refusal;
        if (!doc.m_pChatService->RenameChannel(change.strName, change.strNewName))
            return EChannelRefusal::NameTaken;
    }
    if (change.bMessage) pChannel->m_strMessage = change.strMessage;
    if (change.password == CChannelChange::EPassword::Set)
        pChannel->m_strPassword = MakePasswordDigest(change.strPassword);
    else if (change.password == CChannelChange::EPassword::Clear)
        pChannel->m_strPassword.clear();
    doc.SettingsChanged(true);
    return EChannelRefusal::None;
}

EChannelRefusal RemoveChannelsChecked(CMorvalenDoc& doc, const std::vector<std::string>& names) {
    EChannelRefusal result = EChannelRefusal::None;
    bool bRemoved = false;
    for (const std::string& name : names) {
        if (!doc.FindChannel(name)) {
            result = EChannelRefusal::NoSuchChannel;
            continue;
        }
        doc.RemoveChannel(name);
        bRemoved = true;
    }
    // One report covers the whole batch. With names {a, x} where only a exists, a is removed and
    // reported here, and the result is still NoSuchChannel.
    if (bRemoved) doc.SettingsChanged(true);
    return result;
}

/*
 * Checks, adds, changes and removes chat channels, treating the change in memory and the save of
 * the settings file as one step. The name checks come before anything is touched, so a refused
 * name needs no undoing. Adding and changing alter the document first, then save, and reverse
 * their own steps when the save fails; removing saves first and drops the channels afterwards.
 * Both paths tell the user interface, if there is one, when the save has failed.
 */
#include "core/ChannelEdit.h"

#include "chat/Channel.h"
#include "chat/ShareStore.h"
#include "core/MorvalenDoc.h"
#include "core/Service.h"
#include "core/Settings.h"
#include "platform/Ascii.h"
#include "platform/IniFile.h"
#include "text/PasswordDigest.h"

EChannelRefusal CheckChannelNameText(const std::string& name) {
    if (name.empty()) return EChannelRefusal::NameEmpty;
    // Control bytes are never trail bytes of a double-byte character.
    for (char c : name)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return EChannelRefusal::NameControl;
    // front() and back() need a non-empty string, which the first test of this function
    // guarantees.
    if (name.front() == ' ' || name.back() == ' ') return EChannelRefusal::NameBlank;
    // A trail byte may be 0x5B or 0x5D: only whole single-byte characters count.
    for (size_t i = 0; i < name.size(); i += platform::IsShiftJisLead(name[i]) ? 2 : 1)
        if (name[i] == '[' || name[i] == ']') return EChannelRefusal::NameBracket;
    // The reader itself is the judge of the rest.
    platform::CIniFile ini;
    // The name is wrapped in a section line and must come back as the one and only section, byte
    // for byte. Whatever the parser trims, splits or drops therefore fails here without a rule of
    // its own.
    ini.Parse("[" + name + "]\n");
    if (ini.SectionNames() != std::vector<std::string>{name})
        return EChannelRefusal::NameUnreadable;
    if (IsServerSection(name)) return EChannelRefusal::NameReserved;
    return EChannelRefusal::None;
}

EChannelRefusal CheckChannelName(CMorvalenDoc& doc, const std::string& name,
                                 const CChannel* pEdited) {
    // An unchanged name skips the text rules too, so a channel can be edited even if its present
    // name would be refused for a new one.
    if (pEdited && pEdited->Name() == name) return EChannelRefusal::None;
    if (EChannelRefusal r = CheckChannelNameText(name); r != EChannelRefusal::None) return r;
    // The file's section names ignore letter case: two channels that differ
    // only in it would become one section at the next save.
    std::vector<const CChannel*> channels;
    doc.GetChannels(channels);
    for (const CChannel* pOther : channels)
        if (pOther != pEdited && platform::EqualNoCase(pOther->Name(), name))
            return EChannelRefusal::NameTaken;
    return EChannelRefusal::None;
}

EChannelRefusal AddChannelChecked(CMorvalenDoc& doc, const CChannelChange& change) {
    EChannelRefusal refusal = CheckChannelName(doc, change.strName, nullptr);
    if (refusal != EChannelRefusal::None) return refusal;
    CChannel channel(change.strName, &doc);
    if (change.bMessage) channel.SetMessage(change.strMessage);
    if (change.password == CChannelChange::EPassword::Set)
        channel.SetPassword(MakePasswordDigest(change.strPassword));
    if (!doc.AddChannel(channel)) return EChannelRefusal::NameTaken;
    if (doc.SettingsChanged(true)) return EChannelRefusal::None;
    // Nobody can have joined it yet: all of this runs in one pass of the loop.
    doc.RemoveChannel(change.strName);
    if (IDocumentUI* pUI = doc.GetUI()) pUI->ChannelsChanged();
    return EChannelRefusal::NotSaved;
}

EChannelRefusal ChangeChannelChecked(CMorvalenDoc& doc, const CChannelChange& change) {
    CChannel* pChannel = doc.FindChannel(change.strName);
    if (!pChannel) return EChannelRefusal::NoSuchChannel;
    // Taken before the first change, for the undo below. The password is the stored digest, so it
    // goes back as it is, without being digested again.
    const std::string oldMessage = pChannel->Message(), oldPassword = pChannel->Password();
    if (!change.strNewName.empty()) {
        EChannelRefusal refusal = CheckChannelName(doc, change.strNewName, pChannel);
        if (refusal != EChannelRefusal::None) return refusal;
        // The rename goes first because it can still be refused, and at this point there is
        // nothing else to undo.
        if (!doc.ChatService()->RenameChannel(change.strName, change.strNewName))
            return EChannelRefusal::NameTaken;
    }
    if (change.bMessage) pChannel->SetMessage(change.strMessage);
    if (change.password == CChannelChange::EPassword::Set)
        pChannel->SetPassword(MakePasswordDigest(change.strPassword));
    else if (change.password == CChannelChange::EPassword::Clear)
        pChannel->SetPassword({});
    if (doc.SettingsChanged(true)) {
        // The shares follow only once the new name is saved, so the undo below never has to move
        // them back.
        if (!change.strNewName.empty() && change.strNewName != change.strName)
            chat::RenameChannelShares(change.strName, change.strNewName);
        return EChannelRefusal::None;
    }
    pChannel->SetMessage(oldMessage);
    pChannel->SetPassword(oldPassword);
    // The arguments are swapped because the channel is registered under the new name by now.
    if (!change.strNewName.empty())
        doc.ChatService()->RenameChannel(change.strNewName, change.strName);
    if (IDocumentUI* pUI = doc.GetUI()) pUI->ChannelsChanged();
    return EChannelRefusal::NotSaved;
}

EChannelRefusal RemoveChannelsChecked(CMorvalenDoc& doc, const std::vector<std::string>& names) {
    EChannelRefusal result = EChannelRefusal::None;
    std::vector<std::string> found;
    // An unknown name is remembered but does not stop the rest: given "a" and "x" where only "a"
    // exists, "a" is removed and the result is NoSuchChannel.
    for (const std::string& name : names) {
        if (!doc.FindChannel(name))
            result = EChannelRefusal::NoSuchChannel;
        else
            found.push_back(name);
    }
    if (found.empty()) return result;
    // Saved first: logging the members off cannot be undone.
    if (!doc.SaveSettings(true, found)) {
        if (IDocumentUI* pUI = doc.GetUI()) pUI->ChannelsChanged();
        return EChannelRefusal::NotSaved;
    }
    for (const std::string& name : found) doc.RemoveChannel(name);
    if (IDocumentUI* pUI = doc.GetUI()) pUI->ChannelsChanged();
    return result;
}

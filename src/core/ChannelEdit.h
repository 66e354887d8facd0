// The one way an operator changes channels, shared by the window's dialogs
// and the control socket (morvalenctl), so that both refuse the same names
// and store the same digest. Texts here are the server's bytes (CP932);
// each front end converts what its operator typed and words the refusals in
// its own language. A change is made only together with its save: when the
// settings file cannot be written, it is undone (a removal is never begun)
// and the result is NotSaved, after the document's message.
#pragma once

#include <string>
#include <vector>

class CChannel;
class CMorvalenDoc;

enum class EChannelRefusal {
    None,
    NameEmpty,
    NameTaken,       // another channel has the name (in any letter case)
    NameReserved,    // a server section (WebSrv, ChatSrv, General in any case)
    NameControl,     // a control character: it would break the file's line
    NameBlank,       // a blank at either end: the file's reader trims it
    NameBracket,     // '[' or ']': they end the file's section line
    NameUnreadable,  // anything else the file would read back differently
    NoSuchChannel,
    NotSaved,  // the settings file could not be saved: nothing changed
};

// Whether name may be a channel's; pEdited is the channel being edited
// (its own name is always fine), null for a new one. A name is refused
// unless the settings file reads it back byte for byte.
EChannelRefusal CheckChannelName(CMorvalenDoc& doc, const std::string& name,
                                 const CChannel* pEdited);
// The part of that check that needs no document: what the file can hold.
EChannelRefusal CheckChannelNameText(const std::string& name);

struct CChannelChange {
    enum class EPassword { Keep, Set, Clear };
    std::string strName;     // the channel (for an add: the new one)
    std::string strNewName;  // empty: the name stays
    bool bMessage = false;   // strMessage replaces the message
    std::string strMessage;  // lines separated by CR LF
    EPassword password = EPassword::Keep;
    std::string strPassword;  // clear text when Set; only its digest is kept
};

// Adds strName with the message (when bMessage) and the password (when Set).
EChannelRefusal AddChannelChecked(CMorvalenDoc& doc, const CChannelChange& change);
// Renames (through the registry: the chat log follows), sets the message,
// sets or clears the password of an existing channel.
EChannelRefusal ChangeChannelChecked(CMorvalenDoc& doc, const CChannelChange& change);
// Removes each named channel (its members are logged off and told); the
// names that match none are NoSuchChannel, the others are removed all the same.
EChannelRefusal RemoveChannelsChecked(CMorvalenDoc& doc, const std::vector<std::string>& names);

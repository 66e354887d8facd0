// The one way an operator changes channels, shared by the window's dialogs
// and the control socket (morvalenctl), so that both refuse the same names
// and store the same digest. Texts here are the server's bytes (CP932);
// each front end converts what its operator typed and words the refusals in
// its own language. Every change that is made is saved at once.
#pragma once

#include <string>
#include <vector>

class CChannel;
class CMorvalenDoc;

enum class EChannelRefusal {
    None,
    NameEmpty,
    NameTaken,     // another channel has the name (in any letter case)
    NameReserved,  // a server section (WebSrv, ChatSrv, General in any case)
    NameControl,   // a control character: it would break the file's line
    NoSuchChannel,
};

// Whether name may be a channel's; pEdited is the channel being edited
// (its own name is always fine), null for a new one.
EChannelRefusal CheckChannelName(CMorvalenDoc& doc, const std::string& name,
                                 const CChannel* pEdited);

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

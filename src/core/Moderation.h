// The operator's moderation, shared by morvalenctl and the window: remove a
// member, ban a name or an address from a channel or from all for a time,
// lift a ban, speak to everyone. Texts are the server's bytes (Shift_JIS);
// each front end converts what its operator typed, words the result and
// writes the audit line (core/Audit.h).
#pragma once

#include <string>
#include <vector>

#include "chat/Bans.h"

class CMorvalenDoc;
class CChannel;
class CChatSocket;

enum class EModeration {
    None,
    NoSuchChannel,
    NoSuchMember,
    NoSuchBan,
    NotSaved,  // the ban file could not be written: nothing changed (why says)
};

// Reads the ban file beside the settings file (FILE.bans) and arms the
// expiry, at start and at each reload; a file that cannot be read is
// reported in the journal and left as it is.
void StartBans(CMorvalenDoc& doc);
std::string BanFilePath();

// Logs the logged-in member name off channel.
EModeration KickMember(CMorvalenDoc& doc, const std::string& channel, const std::string& name,
                       const std::string& reason);

// Sets ban (replacing one of the same kind, channel and target) and logs off
// the members it covers now; nRemoved says how many.
EModeration SetBan(CMorvalenDoc& doc, const chat::CBan& ban, int& nRemoved, std::string& why);
EModeration LiftBan(chat::CBan::EKind eKind, const std::string& channel, const std::string& target,
                    std::string& why);

// One message from the server's name to every logged-in member of channel
// (empty: of every channel); nMembers says how many heard it.
EModeration Announce(CMorvalenDoc& doc, const std::string& channel, const std::string& text,
                     int& nMembers);

// The members of a channel that match: a name, or (a ban on an address)
// every member from that address.
std::vector<CChatSocket*> MembersCovered(const CChannel& channel, const chat::CBan& ban);

// The chat service's own Japanese texts. ChatTexts.cpp holds each one once,
// in UTF-8 so that it reads as what it says; they become the Shift_JIS
// (CP932) bytes that the wire and the chat logs carry once, at first use.
#pragma once

#include <string>

namespace chat {

struct CChatTexts {
    std::string strWrongPassword;  // LOGIN refused for the password
    std::string strNameTaken;      // LOGIN refused: no free form of the name
    std::string strLoggedIn;       // log: after "name(peer)"
    std::string strLoginFailed;    // log: after "name(peer)"
    std::string strLoggedOff;      // log: after the name
    std::string strRename;         // log: before the old name
    std::string strRenameArrow;    // log: between old and new name
    std::string strKicked;         // log: after "name(peer)", an operator removed it
    std::string strKickNotice;     // to the member removed, before the reason
    std::string strFloodNotice;    // to a member past the flood bound
    std::string strFloodReason;    // the removal's reason after repeated floods
    std::string strBanned;         // LOGIN refused on the door: a ban
    std::string strBannedUntil;    // after strBanned: "until %s"
};

// The Shift_JIS forms; built on the first call (thread-safe), then shared.
const CChatTexts& Texts();

}  // namespace chat

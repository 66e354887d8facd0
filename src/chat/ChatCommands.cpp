// Every command of the chat, TCP port and door alike, in one table: the
// state a connection must be in, the transports that know the command, and
// its handler. A block that matches no row, or a row whose state or
// transport does not hold, is dropped without a reply and without any change
// of state; errors that do get an answer are the handler's, inside its own
// reply block (RES:ERR).
//
// A connection that is closing dispatches nothing: the line and frame
// readers stop before the next block.
#include <string_view>

#include "chat/Channel.h"
#include "chat/ChatSocket.h"
#include "chat/DoorSocket.h"
#include "chat/SearchWorkers.h"

namespace {

using EState = CChatSocket::EState;
using ETransport = CChatSocket::ETransport;

enum class ENeeds : unsigned char {
    kNoChannel,  // connected, no channel selected yet: a channel is selected once
    kChannel,    // a member of a channel, logged in or not
    kLogin,      // a logged-in member
    kAnyState,   // any of the three
};

constexpr unsigned kTcp = 1u << static_cast<unsigned>(ETransport::kTcp);
constexpr unsigned kDoor = 1u << static_cast<unsigned>(ETransport::kDoor);

struct CChatCommand {
    std::string_view strCommand;
    ENeeds needs;
    unsigned transports;
    // The answer may be long (a LOGIN's history, the channel list): refused
    // by closing while earlier answers still wait for the peer.
    bool bLongAnswer;
    void (*pHandler)(CChatSocket& socket);
};

constexpr CChatCommand kCommands[] = {
    {"SRV", ENeeds::kNoChannel, kTcp | kDoor, false, [](CChatSocket& s) { s.SelectChannel(); }},
    {"LOGIN", ENeeds::kChannel, kTcp | kDoor, true,
     [](CChatSocket& s) { s.Channel()->OnLogin(&s); }},
    {"LOGOFF", ENeeds::kChannel, kTcp | kDoor, false,
     [](CChatSocket& s) { s.Channel()->Leave(&s); }},
    {"MSG", ENeeds::kLogin, kTcp | kDoor, false, [](CChatSocket& s) { s.Channel()->OnMsg(&s); }},
    {"USR", ENeeds::kLogin, kTcp | kDoor, false, [](CChatSocket& s) { s.Channel()->OnUsr(&s); }},
    {"TEL", ENeeds::kLogin, kTcp | kDoor, false, [](CChatSocket& s) { s.Channel()->OnTel(&s); }},
    // The TCP protocol has no channel list: there LIST is an unknown command.
    {"LIST", ENeeds::kAnyState, kDoor, true,
     [](CChatSocket& s) { CDoorSocket::Of(s).SendChannelList(); }},
    // The channel's own logs, for its members on the page.
    {"SEARCH", ENeeds::kLogin, kDoor, true, [](CChatSocket& s) { chat::OnSearchRequest(s); }},
    // A file to share; the handler answers a member not logged in itself,
    // so that the page can say why.
    {"SHARE", ENeeds::kAnyState, kDoor, false,
     [](CChatSocket& s) { CDoorSocket::Of(s).OnShare(); }},
};

bool Holds(ENeeds needs, EState state) {
    switch (needs) {
        case ENeeds::kNoChannel:
            return state == EState::kConnected;
        case ENeeds::kChannel:
            return state != EState::kConnected;
        case ENeeds::kLogin:
            return state == EState::kLoggedIn;
        case ENeeds::kAnyState:
            return true;
    }
    return false;
}

}  // namespace

CChatSocket::EState CChatSocket::State() const {
    if (!m_pChannel) return EState::kConnected;
    return m_bLogin ? EState::kLoggedIn : EState::kMember;
}

void CChatSocket::Dispatch() {
    const std::string& cmd = GetValue("CMD");
    for (const CChatCommand& c : kCommands) {
        if (cmd != c.strCommand) continue;
        if (!(c.transports & (1u << static_cast<unsigned>(Transport())))) return;
        if (!Holds(c.needs, State())) return;
        // Asked again and again (a LOGIN answers with the whole history
        // each time), a long answer must not pile up unread.
        if (c.bLongAnswer && !MayAnswerLong()) return;
        c.pHandler(*this);
        return;
    }
}

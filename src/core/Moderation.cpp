/*
 * Carries out kicks, bans and announcements on the document's channels and reports each result as
 * an EModeration code. A new ban is stored first, then applied to the members it covers. One
 * event-loop timer ends timed bans: setting, lifting or loading bans calls ArmExpiry, and the
 * timer calls it again after each pass, so the wait follows the list as it then stands.
 */
#include "core/Moderation.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "chat/Channel.h"
#include "chat/ChatSocket.h"
#include "core/Audit.h"
#include "core/MorvalenDoc.h"
#include "core/Service.h"
#include "platform/CodePage.h"
#include "platform/EventLoop.h"

namespace {

// The one expiry timer that counts: an arming for an earlier end bumps the
// generation, and a timer of an older one does nothing when it comes.
uint64_t g_nExpiryGeneration = 0;
long long g_tArmedFor = 0;  // the end the counting timer serves; 0: none

std::string Utf8(const std::string& sjis) { return Cp932ToUtf8Refs(sjis); }

void ArmExpiry() {
    long long next = 0;
    // An end of 0 marks a ban without one, which never sets the timer.
    for (const chat::CBan& b : chat::Bans().List())
        if (b.tUntil && (!next || b.tUntil < next)) next = b.tUntil;
    // A timer due no later than the next end is kept, since it arms again when it fires. Armed for
    // 1000, a ban ending at 1500 returns here, while one ending at 600 takes a new generation and
    // its own timer.
    if (!next || (g_tArmedFor && g_tArmedFor <= next)) return;
    const uint64_t nGeneration = ++g_nExpiryGeneration;
    g_tArmedFor = next;
    // An end already past gives 0 and so a wait of only 50 ms. An end 200000 s away waits 86400 s
    // first, and the pass that follows arms for the remainder.
    const long long seconds = std::max(0LL, next - chat::CBanList::Now());
    // A day at most per wait: the wall clock may be set meanwhile.
    const auto delay = std::chrono::milliseconds(std::min(seconds, 86400LL) * 1000 + 50);
    platform::CEventLoop::Instance().RunAfter(delay, [nGeneration] {
        if (nGeneration != g_nExpiryGeneration) return;
        // Cleared before ArmExpiry runs below; otherwise the old end would still count as armed
        // and no further timer would start.
        g_tArmedFor = 0;
        for (const chat::CBan& b : chat::Bans().Expire())
            core::Audit(
                core::EAudit::kChange, "expiry",
                "ban of " +
                    std::string(b.eKind == chat::CBan::EKind::kName ? "name " : "address ") +
                    Utf8(b.strTarget) + " in " +
                    (b.strChannel.empty() ? "every channel" : Utf8(b.strChannel)) + " ended");
        ArmExpiry();
    });
}

}  // namespace

std::string BanFilePath() { return CMorvalenDoc::GetSettingsFile() + ".bans"; }

void StartBans(CMorvalenDoc&) {
    std::string why;
    if (!chat::Bans().Open(BanFilePath(), why)) {
        const std::string text = "the ban file " + BanFilePath() + " cannot be read (" + why +
                                 "): no bans are in force and none can be set until it is fixed";
        // The journal's line at err priority is the one report: a hand
        // edit of this file is an administrator's, who reads the journal.
        core::Audit(core::EAudit::kFailure, "start", text);
    }
    ArmExpiry();
}

// The result is a list of its own, so a caller can kick its members without walking the channel's
// list meanwhile.
std::vector<CChatSocket*> MembersCovered(const CChannel& channel, const chat::CBan& ban) {
    std::vector<CChatSocket*> out;
    if (!ban.Covers(channel.Name())) return out;
    for (CChatSocket* p : channel.Members()) {
        if (!p->IsLoggedIn()) continue;
        // Only the peer's address is normalized here, so an address ban must hold its target in
        // that form already.
        if (ban.eKind == chat::CBan::EKind::kName
                ? p->User() == ban.strTarget
                : chat::CBanList::NormalAddress(p->PeerAddr()) == ban.strTarget)
            out.push_back(p);
    }
    return out;
}

EModeration KickMember(CMorvalenDoc& doc, const std::string& channel, const std::string& name,
                       const std::string& reason) {
    CChannel* pChannel = doc.FindChannel(channel);
    if (!pChannel) return EModeration::NoSuchChannel;
    CChatSocket* p = pChannel->FindMember(name);
    if (!p) return EModeration::NoSuchMember;
    pChannel->Kick(p, reason);
    return EModeration::None;
}

EModeration SetBan(CMorvalenDoc& doc, const chat::CBan& ban, int& nRemoved, std::string& why) {
    nRemoved = 0;
    // Checked before the ban is stored, so an unknown channel leaves no entry behind.
    if (!ban.strChannel.empty() && !doc.FindChannel(ban.strChannel))
        return EModeration::NoSuchChannel;
    // A ban that could not be stored ends here, before anyone is logged off.
    if (!chat::Bans().Add(ban, why)) return EModeration::NotSaved;
    ArmExpiry();
    if (!doc.ChatService()) return EModeration::None;
    for (CChannel& c : doc.ChatService()->Channels()) {
        for (CChatSocket* p : MembersCovered(c, ban)) {
            c.Kick(p, ban.strReason);
            ++nRemoved;
        }
    }
    return EModeration::None;
}

EModeration LiftBan(chat::CBan::EKind eKind, const std::string& channel, const std::string& target,
                    std::string& why) {
    bool bFound = false;
    if (chat::Bans().Remove(eKind, channel, target, bFound, why)) {
        ArmExpiry();
        return EModeration::None;
    }
    // bFound tells a ban that exists but could not be removed from one that was never there.
    return bFound ? EModeration::NotSaved : EModeration::NoSuchBan;
}

EModeration Announce(CMorvalenDoc& doc, const std::string& channel, const std::string& text,
                     int& nMembers) {
    nMembers = 0;
    CChannel* pOnly = nullptr;
    if (!channel.empty() && !(pOnly = doc.FindChannel(channel))) return EModeration::NoSuchChannel;
    if (!doc.ChatService()) return EModeration::None;
    const std::string from = doc.ServerName();
    for (CChannel& c : doc.ChatService()->Channels()) {
        if (pOnly && &c != pOnly) continue;
        for (const CChatSocket* p : c.Members()) nMembers += p->IsLoggedIn() ? 1 : 0;
        c.Announce(from, text);
    }
    return EModeration::None;
}
